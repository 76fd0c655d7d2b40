// A main window stand-in for the reading tests: a movie window of role "main" that
// implements ReaderHost and routes its messages to a BookOpener, the way the program's
// main window does. Also the book files the tests read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/Settings.h"
#include "bookfile/lxb/LxbWriter.h"
#include "bridge/FlashHost.h"
#include "library/LibraryDb.h"
#include "platform/headless/HeadlessBackend.h"
#include "reader/open/BookOpener.h"
#include "reader/pageserver/PageServer.h"
#include "reader/window/WndBook.h"
#include "support/Library.h"
#include "support/Sandbox.h"

namespace readertest {

class FakeMain : public bridge::FlashHost, public reader::ReaderHost {
 public:
  FakeMain(platform::headless::HeadlessBackend& backend, library::LibraryDb* db, std::string programDir);
  ~FakeMain() override;

  reader::BookOpener& opener() { return *opener_; }

  // ReaderHost
  platform::Window* MainWindow() override { return Wnd(); }
  bool Opening() override { return opening; }
  void SetOpening(bool on) override { opening = on; }
  std::string CurrentBookPath() override { return currentBookPath; }
  void SetCurrentBookPath(const std::string& path) override { currentBookPath = path; }
  void CallHasReader(bool open) override { Call("hasReader", {open ? "true" : "false"}); }
  void SendBookList() override { ++bookListsSent; }

  // WindowDelegate
  std::intptr_t OnMessage(platform::Message& msg) override;

  app::Settings settings;
  app::ResourceIndex resources;
  std::string programDir;
  bool opening = false;
  std::string currentBookPath;
  int bookListsSent = 0;
  bool restartRequested = false;
  bool closeReceived = false;
  int bookLoadedMessages = 0;
  // What the reader is lent; a test sets services.pageServer to a page service of its own.
  app::AppServices services;

 protected:
  const bridge::CommandTable& Commands() const override { return commands_; }

 private:
  library::LibraryDb* db_;
  bridge::CommandTable commands_;
  std::unique_ptr<reader::BookOpener> opener_;
};

// The escaped request text a movie sends.
std::u16string Request(const std::string& name, const std::optional<std::string>& arg = std::nullopt);

// A paged book with `contentPages` text pages (the cover makes one more), cut into
// blocks of `perBlock` reader pages.
lxb::PagedBookSpec BookSpec(int contentPages, int perBlock);

class ReaderTest : public testsupport::SandboxTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Polls the headless queue until `done` or 10 s have passed.
  bool WaitFor(const std::function<bool()>& done);
  // Writes the book under the sandbox and returns its path.
  std::string WriteBook(const std::string& name, const std::string& bytes);
  // Adds a library row for the book; returns its id.
  std::uint32_t Register(const std::string& path, const std::string& name, const std::string& author,
                         std::uint32_t resid);
  // Opens the book through toRead and waits for the load result.
  reader::CWndBook* OpenAndLoad(const std::string& id, const std::string& path);
  // Sends a request to the reader movie's host and runs the queue.
  void ToReader(const std::string& name, const std::optional<std::string>& arg = std::nullopt);

  std::vector<std::string> EventsWith(const std::string& part) const;
  std::vector<std::string> MainCalls() const;
  std::vector<std::string> ReaderCalls() const;
  // The first column of the first row, read through a connection of its own.
  std::string Sql(const std::string& sql) { return testsupport::RawDb(programDir + "Lexora.db").Scalar(sql); }

  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  library::LibraryDb library;
  app::RunLog log;
  std::unique_ptr<FakeMain> main;
  std::string programDir;
};

}  // namespace readertest
