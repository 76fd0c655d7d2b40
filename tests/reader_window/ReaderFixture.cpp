/*
 * Sets up the program around a reader window without a screen: a main window on the headless
 * backend, a library database in the sandbox, and a BookOpener that works with both. SetUp builds
 * them in order of dependence; a test then opens a book through the opener and plays the part of
 * the reader movie by raising requests on its window. Work passes through the backend's queue, so
 * effects are looked for after the queue has run, once in ToReader and repeatedly in WaitFor.
 * Outcomes are read from the calls recorded by the windows, the backend's events and the database.
 */
#include "reader_window/ReaderFixture.h"

#include <filesystem>
#include <thread>

#include "app/Messages.h"
#include "support/Library.h"
#include "support/Request.h"

namespace readertest {

FakeMain::FakeMain(platform::headless::HeadlessBackend& backend, library::LibraryDb* db, std::string dir)
    : bridge::FlashHost(backend, platform::WindowSpec{"main",
                                                      u"main",
                                                      {100, 100, 975, 696},
                                                      platform::WindowContent::kMovie,
                                                      true,
                                                      false,
                                                      platform::kNoWindow}),
      programDir(std::move(dir)),
      db_(db) {
  resources.bookswf = bridge::U16(programDir + "res/movies/book.html");
  resources.preloadbook = bridge::U16(programDir + "res/movies/preloadbook.html");
  resources.infopath = u"/i/info.html";
  resources.logopath = u"/i/logo.png";
  resources.logourl = u"http://127.0.0.1:8180/index.html?a=1&b=2";
  resources.logotips = u"书库";
  settings.colorid = 3;
  settings.setcolor = "0x336699";
  // These handlers reach opener_ through `this` when a command arrives, not when they are
  // registered, so the table can be filled before the opener exists.
  commands_
      .Doc("toRead", bridge::Compare::kAnyCase, [this](const bridge::ArgumentDocument& d) { (void)opener_->ToRead(d); })
      .None("toReader", bridge::Compare::kAnyCase, [this] { opener_->ShowReader(); });
  Create();
  Wnd()->Show();
  // The services point at this object's own members, so a test that changes a setting between two
  // openings needs no new BookOpener.
  services.backend = &backend;
  services.settings = &settings;
  services.resources = &resources;
  services.library = db_;
  services.programDir = programDir;
  services.restartRequested = &restartRequested;
  opener_ = std::make_unique<reader::BookOpener>(services, *this);
}

FakeMain::~FakeMain() {
  // The opener holds this object as its host, so it goes first, while the window it may still call
  // on exists.
  opener_.reset();
  Destroy();
}

std::intptr_t FakeMain::OnMessage(platform::Message& msg) {
  // Counted only; the message still goes on to the opener below, unlike errors and closing, which
  // end here.
  if (msg.id == app::MSG_BOOK_LOADED) ++bookLoadedMessages;
  if (msg.id == app::MSG_SHOW_ERROR) {
    // A payload of another type shows no box. The number follows the text, as in "... : -20010",
    // and tests look for exactly that form.
    if (auto* text = dynamic_cast<app::TextPayload*>(msg.payload.get()))
      backend_.Dialog().MessageBox(Id(), text->text + u" : " + bridge::U16(std::to_string(msg.lparam)), u"");
    return 0;
  }
  if (msg.id == platform::kMsgClose) {
    // The request is recorded and the window stays, so a test can go on using it.
    closeReceived = true;
    return 0;
  }
  opener_->OnMessage(msg);
  return 0;
}

std::u16string Request(const std::string& name, const std::optional<std::string>& arg) {
  return bridge::U16(testsupport::InvokeText(name, arg));
}

lxb::PagedBookSpec BookSpec(int contentPages, int perBlock) {
  lxb::PagedBookSpec spec;
  spec.resid = "1203";
  spec.title = "测试之书";
  spec.author = "作者";
  spec.pagesPerBlock = perBlock;
  for (int i = 1; i <= contentPages; ++i)
    spec.pages.push_back(lxb::PageFromText("第" + std::to_string(i) + "页 river text " + std::to_string(i)));
  return spec;
}

// The database file must exist before Open, and the library must be open before FakeMain lends it
// to the opener. Events of building the main window are cleared at the end, so a test sees only
// what it causes.
void ReaderTest::SetUp() {
  programDir = sandbox.str() + "/";
  testsupport::MakeLibraryFile(programDir + "Lexora.db");
  ASSERT_EQ(library.Open(programDir + "Lexora.db"), 0);
  main = std::make_unique<FakeMain>(backend, &library, programDir);
  log.SetMainWindow(&backend.Loop(), main->Id());
  app::RunLog::Install(&log);
  backend.RunUntilIdle();
  backend.ClearEvents();
}

void ReaderTest::TearDown() {
  // The window goes before the queue is run, which lets messages left by its closing drain. The
  // log is detached last, before the members it refers to are destroyed.
  main.reset();
  backend.RunUntilIdle();
  app::RunLog::Install(nullptr);
  log.SetMainWindow(nullptr, platform::kNoWindow);
}

// The queue runs before each check, so a condition that already holds returns without sleeping.
// The pause is real time, which gives loading and searching outside this thread a chance to
// finish.
bool ReaderTest::WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    backend.RunUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ReaderTest::WriteBook(const std::string& name, const std::string& bytes) {
  auto path = sandbox / name;
  testsupport::WriteFile(path, bytes);
  return path.string();
}

std::uint32_t ReaderTest::Register(const std::string& path, const std::string& name, const std::string& author,
                                   std::uint32_t resid) {
  library::BookRecord r;
  r.path = path;
  r.name = name;
  r.author = author;
  r.resid = resid;
  EXPECT_EQ(library.AddBook(r), 0);
  return r.id;
}

reader::CWndBook* ReaderTest::OpenAndLoad(const std::string& id, const std::string& path) {
  main->opener().OpenBook(id, path);
  reader::CWndBook* reader = main->opener().Reader();
  if (!reader) return nullptr;
  // A failed load removes the reader during the wait, so the pointer is fetched anew at each check
  // and again for the result, which is then null.
  EXPECT_TRUE(WaitFor([&] { return !main->opener().Reader() || !main->opener().Reader()->loading(); }));
  return main->opener().Reader();
}

void ReaderTest::ToReader(const std::string& name, const std::optional<std::string>& arg) {
  auto* w = backend.FindWindow("reader");
  ASSERT_NE(w, nullptr);
  w->RaiseFlashCall(Request(name, arg));
  backend.RunUntilIdle();
}

std::vector<std::string> ReaderTest::EventsWith(const std::string& part) const {
  std::vector<std::string> out;
  for (const auto& e : backend.Events())
    if (e.find(part) != std::string::npos) out.push_back(e);
  return out;
}

namespace {
// No window gives an empty list, the same as a window without calls.
std::vector<std::string> CallsOf(platform::headless::HeadlessWindow* w) {
  std::vector<std::string> out;
  if (w)
    for (const auto& c : w->Calls()) out.push_back(bridge::Utf16ToUtf8(c));
  return out;
}
}  // namespace

std::vector<std::string> ReaderTest::MainCalls() const { return CallsOf(backend.FindWindow("main")); }
std::vector<std::string> ReaderTest::ReaderCalls() const { return CallsOf(backend.FindWindow("reader")); }

}  // namespace readertest
