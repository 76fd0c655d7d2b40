// The reader window: hosts the reader movie (bookswf) of one paged book, loads the
// book on a thread of its own while it stays hidden, and answers the movie's
// commands (description, page blocks through the page service, bookmarks, notes,
// lines, search, window handling, screenshots, closing).
//
// Threads: the object lives on the user-interface thread. The load thread fills a
// job object it shares with the window and only posts MSG_BOOK_LOADED; the window
// takes the book over when that message arrives. The first search starts the content
// worker, which reads and indexes the content text and posts MSG_BOOK_TEXT_LOADED; the
// search runs when that arrives. The destructor waits for both threads, which never
// wait for the user-interface thread, so this cannot hang.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppServices.h"
#include "bookfile/BookInfo.h"
#include "bookfile/lxb/Reflow.h"
#include "bridge/FlashHost.h"
#include "platform/Types.h"
#include "reader/open/ReaderHost.h"
#include "reader/search/TextSearch.h"

namespace reader {

struct BookLoadJob;

class CWndBook : public bridge::FlashHost, private SearchSink {
 public:
  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 768;

  // id: the library id in decimal ("0" for a book opened from a file); path: UTF-8.
  // The services and the host outlive the window.
  CWndBook(const app::AppServices& services, ReaderHost& host, std::string bookId, std::string bookPath,
           bool notInLibrary);
  ~CWndBook() override;

  // Creates the hidden window and starts the load. False when the id or the path is
  // empty or the load thread cannot be started (a message box has said so then).
  bool Create();

  bool loading() const { return loading_; }
  int loadResult() const { return loadResult_; }
  bool notInLibrary() const { return notInLibrary_; }
  bool maximized() const { return maximized_; }
  const std::string& bookId() const { return bookId_; }
  const std::string& bookPath() const { return bookPath_; }
  // Set when Esc minimized the window; the main window reads and clears it.
  bool escMinimized() const { return escMinimized_; }
  void clearEscMinimized() { escMinimized_ = false; }

  // The book description arguments of bookInfo, in order (UTF-8).
  std::vector<std::string> BookDescription();
  // The book's title and author: the library's record, else the swfbook.xml beside a
  // book opened from outside the library (empty texts when neither says).
  std::pair<std::string, std::string> TitleAndAuthor();
  // The three list payloads, as sent (UTF-8).
  std::string LabelList();
  std::string RemarkList();
  std::string LineList();

  // Activation: false when the usual activation handling is to be skipped (the
  // reader is being deactivated in favour of the main window).
  bool OnActivate(bool active, platform::WindowId other);

  // WindowDelegate
  std::intptr_t OnMessage(platform::Message& msg) override;
  void OnClose() override;
  void OnMouseMove(platform::Point screen) override;
  void OnLeftButtonUp() override;
  bool OnKey(platform::Key key) override;

 protected:
  const bridge::CommandTable& Commands() const override { return commands_; }

 private:
  void BuildCommands();
  // Escape that closed nothing in the movie.
  void EscapeUnhandled();
  void OnBookLoaded(int result);
  void PostToMain(std::uint32_t message, std::intptr_t wparam = 0);
  std::uint32_t IdNumber() const;

  // Commands.
  void GetBook();
  void GetBookStream(const std::string& block);
  void SaveLabel(const bridge::ArgumentDocument& doc);
  void RemoveLabel(const bridge::ArgumentDocument& doc);
  void SaveRemark(const bridge::ArgumentDocument& doc);
  void RemoveRemark(const bridge::ArgumentDocument& doc);
  void Config();
  void ReturnToMain();
  void StartMove();
  void CloseWindow(const std::string& arg);
  void SendToc();
  // The window's title for the page the movie shows: "书名 · 章名" in a book with
  // contents, the book's title alone otherwise.
  void ShowPageTitle(const std::string& page);
  void CallMaxWindow();
  void CallNormalWindow();
  void PrintScreen(const bridge::ArgumentDocument& doc);
  void AddToLibrary();
  // The window's place for next time, in the settings (written at exit).
  void RememberPlace();
  void PlaceWindow();
  void DrawLine(const bridge::ArgumentDocument& doc);
  void ClearLine(const bridge::ArgumentDocument& doc);
  void ClearPageLines(const bridge::ArgumentDocument& doc);
  void DeliverList(const char* callback, const std::string& list);
  // Text size of a converted book: the choice goes to the settings, the book is laid
  // out again on the reflow worker, and the movie gets bookInfo for the new layout.
  void SetTextSize(const bridge::ArgumentDocument& doc);
  void StartReflow(const lxb::TextSize& size, std::uint32_t page);
  void OnReflowed();
  struct ReflowJob;
  void ApplyReflowedMarks(ReflowJob& job);

  // SearchSink
  void OnSearchCall(std::u16string call) override;
  void OnHighlightCall(std::u16string call) override;

  const app::AppServices& services_;
  ReaderHost& host_;
  std::string bookId_;
  std::string bookPath_;
  bool notInLibrary_;
  std::string title_;              // the book's title, as the window first shows it
  std::vector<lxb::TocItem> toc_;  // the contents, as last read from swfbook.xml
  bool restoreMaximized_ = false;  // the window filled the work area when it last closed
  bool captured_ = false;
  bool moving_ = false;
  bool maximized_ = false;
  platform::Point grab_{-1, -1};
  platform::Rect savedRect_{-1, -1, -1, -1};
  bool escMinimized_ = false;
  bool loading_ = true;
  int loadResult_ = 0;

  std::shared_ptr<BookLoadJob> job_;  // shared with the load thread until it posts
  std::thread loadThread_;
  // The content text: not read until a search asks, then read on contentThread_.
  enum class Content { kUnread, kReading, kReady, kFailed };
  Content content_ = Content::kUnread;
  std::thread contentThread_;
  std::optional<std::string> pendingSearch_;  // words asked for while the text is read
  void Search(std::string words);
  void OnContentLoaded(int result);
  platform::WindowId self_ = platform::kNoWindow;  // read by the search worker
  // Declared after job_ so that it goes first: the worker reads the job's index.
  std::unique_ptr<TextSearch> search_;
  // The reflow worker (one at a time; a size chosen meanwhile waits in pendingSize_).
  std::shared_ptr<ReflowJob> reflow_;
  std::thread reflowThread_;
  std::atomic<bool> reflowStop_{false};
  std::optional<lxb::TextSize> pendingSize_;
  std::uint32_t pendingPage_ = 0;
  std::optional<std::uint32_t> shownPage_;  // the page a reflow moved a book outside the library to
  bridge::CommandTable commands_;
};

}  // namespace reader
