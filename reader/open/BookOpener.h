// Opening a book: the main window's side of reading. Decides the kind of a book file,
// opens a paged book in the reader window (with the opening-progress window while it
// loads) and hands a document book to the document reader plug-in (PluginAbi.h).
// Owns the reader window, the progress window, the plug-in module and the document
// buffer. The main window owns one BookOpener and routes to it: toRead, toReader,
// copy-data tag 4, its private messages 0x8D4, 0x8D6, 0x8D9, 0x8DA, system commands
// and Esc.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/AppServices.h"
#include "bridge/Bridge.h"
#include "platform/EventLoop.h"
#include "platform/SharedLibrary.h"
#include "platform/Window.h"
#include "reader/open/PluginAbi.h"
#include "reader/open/ReaderHost.h"

namespace reader {

// A document's bytes as the plug-in gets them: the file's content mapped read-only
// (private, so nothing the program does can change the file), not a copy.
class DocumentMapping {
 public:
  // `length` bytes of the file at `path` from `offset`; errno's value in `error` when
  // the file cannot be opened or mapped. An empty content maps nothing.
  static std::unique_ptr<DocumentMapping> Map(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                              int& error);
  ~DocumentMapping();
  DocumentMapping(const DocumentMapping&) = delete;
  DocumentMapping& operator=(const DocumentMapping&) = delete;
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Lets the pages read so far go from this process (they come back from the file
  // when touched again).
  void Release() const;

 private:
  DocumentMapping() = default;
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class CWndBook;
class CWndLoading;
class DocumentStandIn;

class BookOpener {
 public:
  // The services and the host outlive the opener.
  BookOpener(const app::AppServices& services, ReaderHost& host);
  ~BookOpener();
  BookOpener(const BookOpener&) = delete;
  BookOpener& operator=(const BookOpener&) = delete;

  // toRead with its argument document: -2 without effect while an opening is in
  // progress, nothing (0) unless both `id` and `path` are given, else OpenBook.
  int ToRead(const bridge::ArgumentDocument& args);
  // id: library id in decimal; path: the book file (UTF-8). 0, or a negative number
  // when a document book could not be read.
  int OpenBook(const std::string& id, const std::string& path);
  // A book file named at start or handed over by another instance (id "0").
  void OpenBookFile(const std::u16string& path);
  void OpenBookFile(const std::string& pathUtf8);
  // toReader: brings the reader window back.
  void ShowReader();
  // 0, or -1 when the window could not be created.
  int CreateReader(const std::string& id, const std::string& path, bool notInLibrary);
  void ShowOpeningProgress();
  void CloseOpeningProgress();
  int OpenWithPlugin(const std::string& path, const std::string& id, const std::uint8_t* buffer, std::int32_t length,
                     std::int32_t extra, bool isLxb);
  int LoadPlugin();

  // The main window's messages that belong to reading (MSG_BOOK_LOADED,
  // MSG_READER_CLOSED, MSG_PLUGIN_CLOSED, MSG_PLUGIN_RETURN). True when handled.
  bool OnMessage(platform::Message& msg);
  // Minimizing the main window hides the progress window; restoring shows it again.
  void OnSysCommand(platform::SysCommand command);
  // Esc in the main window: true (and the request cleared) when the visible reader
  // asked to absorb one Esc; the main window minimizes itself otherwise.
  bool AbsorbEscape();
  // Shutdown: destroys the reader window and closes the progress window.
  void Shutdown();

  CWndBook* Reader() const { return reader_.get(); }
  CWndLoading* Progress() const { return progress_.get(); }
  bool PluginLoaded() const { return plugin_.IsOpen(); }
  const DocumentMapping* DocumentBuffer() const { return documentBuffer_.get(); }

 private:
  void OnReaderClosed();
  int OpenLxbDocument(const std::string& id, const std::string& path);
  int OpenPdf(const std::string& id, const std::string& path);
  void KeepDocument(std::unique_ptr<DocumentMapping> buffer);
  // Ends an opening whose document cannot be read (`error` an errno value), saying why.
  int RefuseDocument(int error);
  void ClearOpening(bool clearPath);

  // The plug-in's post function: any thread, as long as the process runs. It reaches
  // the main window through a process-wide target that the destructor empties.
  static void PostFromPlugin(void* target, std::uint32_t message);

  const app::AppServices& services_;
  platform::Backend& backend_;
  ReaderHost& host_;
  std::unique_ptr<CWndBook> reader_;
  std::unique_ptr<CWndLoading> progress_;
  platform::SharedLibrary plugin_;  // kept loaded until the process ends
  LexoraDocTemplateFn entry_ = nullptr;
  std::unique_ptr<DocumentMapping> documentBuffer_;
  // Without a display the plug-in shows nothing; this window stands for its
  // document window, so that closing it ends the document as the plug-in would.
  std::unique_ptr<DocumentStandIn> documentWindow_;
};

}  // namespace reader
