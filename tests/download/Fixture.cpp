/*
 * Builds the archives and the running environment that the download tests share. Archives are made
 * in a temporary file and returned as bytes for the test server. FakeHost wires services, library
 * views, a headless window and the download manager together; workers post to that window, and
 * OnMessage sorts error reports from download messages and passes the latter to the manager.
 * Nothing is handled until the test pumps the loop, which WaitFor does. Teardown runs the other
 * way round: workers first, server last.
 */
#include "download/Fixture.h"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>
#include <thread>

#include "bookfile/lxb/LxbWriter.h"
#include "bridge/Bridge.h"
#include "library/LibraryFixture.h"

namespace downloadtest {

void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) throw std::runtime_error("cannot create " + path);
  for (const auto& e : entries) {
    zip_fileinfo info{};
    // A fixed time keeps archives of equal entries identical, whenever they are made.
    info.tmz_date = tm_zip{0, 30, 12, 15, 5, 2021};
    int madeBy = 0;
    if (e.symlink) {
      // The upper byte 3 names Unix as the system the entry was made on, the lower 20 is format
      // version 2.0. Only with Unix there do readers take the upper half of external_fa as a file
      // mode, which marks the link.
      madeBy = (3 << 8) | 20;
      info.external_fa = static_cast<uLong>(S_IFLNK | 0777) << 16;
    }
    // The negative window size selects raw deflate without a zlib header, the form a zip entry
    // holds.
    if (zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                madeBy, 0, 0) != ZIP_OK) {
      throw std::runtime_error("cannot add " + e.name);
    }
    if (!e.data.empty()) zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
}

// The bytes are read back before the temporary folder goes out of scope.
std::string ZipBytes(const std::vector<ZipEntry>& entries) {
  testsupport::TempDir dir;
  const std::string path = (dir / "a.zip").string();
  MakeZip(path, entries);
  return testsupport::ReadFile(path);
}

std::string PagedBookBytes(std::size_t size) {
  // One block of `size` bytes right after the table, and the page index naming it.
  const std::string index = "<body page=\"1\"><block startpage=\"1\" pages=\"1\" datalen=\"" + std::to_string(size) +
                            "\" offset=\"" + std::to_string(lxb::PayloadOffset(1)) + "\"/></body>";
  // PayloadOffset(1) above counts the single table entry passed here. Another entry would move the
  // payload, and the offset in the index would have to follow.
  return lxb::BuildContainer({{lxb::kPageIndexEntry, index}}, PatternBytes(size, 7));
}

// The title goes into the XML unescaped, so callers must pass plain text. The bytes attribute is
// the content size, not the length of the .lxb file.
std::vector<ZipEntry> BookArchive(const std::string& id, const std::string& title, std::size_t bookSize) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<book><info bookname=\"" + title +
                          "\" author=\"作者\" publish=\"出版社\" year=\"2020\" bytes=\"" + std::to_string(bookSize) +
                          "\" chapter=\"3\" pagenum=\"120\" price=\"5\"/></book>\n";
  return {{id + "/", ""}, {id + "/" + id + ".lxb", PagedBookBytes(bookSize)}, {id + "/swfbook.xml", xml}};
}

// Eight bytes, lowest first, then "s": 153600 becomes 00 58 02, five zero bytes and the mark, 9
// bytes in all.
std::string Record(std::int64_t length) {
  std::string r;
  for (int i = 0; i < 8; ++i) r += static_cast<char>(static_cast<std::uint64_t>(length) >> (8 * i));
  return r + "s";
}

void RecordingLibraryHost::Deliver(std::u16string_view callback, std::string_view payload, bool) {
  calls.push_back({bridge::Utf16ToUtf8(callback), std::string(payload)});
}

// The order matters: the services must be filled before the views and the manager receive them,
// and the window must exist before the log is pointed at it.
FakeHost::FakeHost(const std::string& dir, const std::string& dbFile) : programDir(dir) {
  settings.bookpath = dir + "books/";
  settings.maxcondown = 5;
  dbOpen = db.Open(dbFile) == 0;
  services.backend = &backend;
  services.settings = &settings;
  services.library = dbOpen ? &db : nullptr;
  services.log = &runLog.log;
  services.programDir = programDir;
  views = std::make_unique<library::LibraryViews>(db, services, libraryHost);
  platform::WindowSpec spec;
  spec.role = "main";
  window = backend.CreateHostWindow(spec, this);
  runLog.log.SetMainWindow(&backend.Loop(), window->Id());
  manager = std::make_unique<download::DownloadManager>(services, *this, views.get(), *this);
}

FakeHost::~FakeHost() {
  manager.reset();  // joins the workers while the loop still exists
  // Delivers what the workers posted last. The manager is already null, so OnMessage only records
  // these messages.
  backend.RunUntilIdle();
}

void FakeHost::Deliver(std::u16string_view callback, std::string_view payload, bool) {
  calls.push_back({bridge::Utf16ToUtf8(callback), std::string(payload)});
}

void FakeHost::ShowPrompt(const std::u16string& text) { prompts.push_back(bridge::Utf16ToUtf8(text)); }

// Opening notices and error reports return early, so the messages list holds neither. The manager
// check matters before construction is complete and during destruction.
std::intptr_t FakeHost::OnMessage(platform::Message& msg) {
  // The error report: MSG_BOOK_LOADED (the main window ends an opening), then the box.
  if (msg.id == app::MSG_BOOK_LOADED) return 0;
  if (auto error = testsupport::ErrorReportOf(msg)) {
    errors.push_back({error->Utf8(), error->code});
    if (whileErrorShown) whileErrorShown();
    return 0;
  }
  messages.push_back(msg.id);
  if (manager) manager->OnMessage(msg);
  return 0;
}

// The condition is tested after each pump and before the time, so it is checked at least once,
// even with a timeout of zero.
bool FakeHost::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    backend.RunUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::string> FakeHost::Tips() const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.callback == "tipResult") out.push_back(c.payload);
  }
  return out;
}

void DownloadTest::SetUp() {
  server = std::make_unique<TestServer>();
  const std::string dir = sandbox.str() + "/";
  host = std::make_unique<FakeHost>(dir, librarytest::MakeLibraryFile(sandbox));
  // A fatal failure in SetUp keeps the test body from running with a host that has no library.
  ASSERT_TRUE(host->dbOpen);
  std::filesystem::create_directories(host->settings.bookpath);
}

void DownloadTest::TearDown() {
  // The host goes first, because its destructor joins the workers, which may still be talking to
  // the server.
  host.reset();
  server.reset();
}

bool DownloadTest::WaitGone(const std::string& id) {
  return host->WaitFor([&] { return !List().HasDownload(id); });
}

// A task that has left the list does not match, so the wait then runs to its timeout and returns
// false.
bool DownloadTest::WaitStatus(const std::string& id, int status) {
  return host->WaitFor([&] {
    auto t = List().GetDownload(id);
    return t && t->status == status;
  });
}

}  // namespace downloadtest
