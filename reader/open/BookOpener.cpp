#include "reader/open/BookOpener.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>

#include "app/Messages.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "bookfile/BookFile.h"
#include "bookfile/Formats.h"
#include "library/LibraryDb.h"
#include "platform/AsciiCase.h"
#include "platform/Utf.h"
#include "reader/window/WndBook.h"
#include "reader/window/WndLoading.h"

namespace reader {
namespace {

// True when another process holds a lock on the open file: what the system reports
// as a sharing violation elsewhere.
bool LockedByOther(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd, F_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// Where the plug-in's posts go. The module stays loaded for the whole process and may
// post after the main window has gone, so the target outlives every BookOpener.
struct PostTarget {
  std::mutex mutex;
  platform::EventLoop* loop = nullptr;
  platform::WindowId window = platform::kNoWindow;
};

PostTarget& ThePostTarget() {
  static PostTarget target;
  return target;
}

// The title the document's window carries: a document book's own title, otherwise
// the file's name without its extension (what the library shows for a PDF). A name
// that is not UTF-8 shows U+FFFD for its stray bytes rather than no title.
std::u16string DocumentTitle(const std::string& path, bool isLxb) {
  if (isLxb) {
    if (auto book = bookfile::BookFile::Open(path.c_str());
        book && book->IsDocument() && !book->Metadata().title.empty())
      return platform::Utf8ToUtf16Replacing(book->Metadata().title);
  }
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return platform::Utf8ToUtf16Replacing(name);
}

}  // namespace

class DocumentStandIn final : public platform::WindowDelegate {
 public:
  DocumentStandIn(platform::Backend& backend, const std::u16string& title, int pages, std::function<void()> onClose)
      : onClose_(std::move(onClose)) {
    platform::WindowSpec spec;
    spec.role = "document";
    spec.title = title;
    spec.content = platform::WindowContent::kNone;
    spec.pageCount = pages;
    window_ = backend.CreateHostWindow(spec, this);
    window_->SetTitle(title);
    window_->Show();
  }
  // Closing ends the document as the plug-in's own window does: with its message.
  void OnClose() override { onClose_(); }

 private:
  std::function<void()> onClose_;
  std::unique_ptr<platform::Window> window_;
};

BookOpener::BookOpener(const app::AppServices& services, ReaderHost& host)
    : services_(services), backend_(*services.backend), host_(host) {}

BookOpener::~BookOpener() {
  Shutdown();
  auto& target = ThePostTarget();
  std::lock_guard<std::mutex> lock(target.mutex);
  if (target.loop == &backend_.Loop()) target.loop = nullptr;
}

void BookOpener::ClearOpening(bool clearPath) {
  host_.SetOpening(false);
  if (clearPath) host_.SetCurrentBookPath(std::string());
}

int BookOpener::ToRead(const bridge::ArgumentDocument& args) {
  if (host_.Opening()) return -2;
  std::string id = args.TokenAttr("id"), path = args.Attr("path");
  if (id.empty() || path.empty()) return 0;
  return OpenBook(id, path);
}

int BookOpener::OpenBook(const std::string& id, const std::string& path) {
  if (path == host_.CurrentBookPath()) {
    ShowReader();
    return 0;
  }
  host_.SetOpening(true);
  host_.SetCurrentBookPath(path);
  long idNumber = bridge::DecimalToLong(id);
  if (auto* db = services_.library) db->TouchReadTime(static_cast<std::uint32_t>(idNumber));
  bool notInLibrary = idNumber == 0;

  bookfile::BookKind kind;
  if (!bookfile::KindOfFile(path, bookfile::Match::kAnyCase, kind) ||
      bookfile::FormatOf(kind).open == bookfile::OpenRoute::kAsConverted) {
    ClearOpening(true);
    return 0;
  }
  if (kind == bookfile::BookKind::kPagedLxb) {
    if (CreateReader(id, path, notInLibrary) != 0) {
      ClearOpening(true);
      app::ReportError(u"创建Reader窗口失败", 2);
      return 0;
    }
    ShowOpeningProgress();
    host_.CallHasReader(true);
    return 0;  // the opening ends when the load result arrives
  }
  return kind == bookfile::BookKind::kDocumentLxb ? OpenLxbDocument(id, path) : OpenPdf(id, path);
}

int BookOpener::OpenLxbDocument(const std::string& id, const std::string& path) {
  char title[bookfile::kTitleSize], author[bookfile::kAuthorSize], publisher[bookfile::kPublisherSize];
  std::int32_t pages = 0, size = 0, extra = 0;
  auto file = bookfile::BookFile::Open(path.c_str());
  int read = !file ? bookfile::kReadCannotOpen : !file->HasContent() ? bookfile::kReadNoContent : 0;
  std::unique_ptr<DocumentMapping> mapping;
  if (read == 0) {
    bookfile::BookMetadata(*file, title, author, publisher, &pages, &size, &extra);
    int error = 0;
    mapping = DocumentMapping::Map(path, file->ContentOffset(), file->ContentLength(), error);
    if (!mapping) read = error == ENOMEM ? -1 : bookfile::kReadIoError;
  }
  file.reset();
  if (read != 0) {
    host_.SetCurrentBookPath(std::string());
    KeepDocument(nullptr);
    host_.SetOpening(false);
    // Without a message the click on the book would seem to do nothing.
    app::ReportError(u"LXB文件数据不合法，请重试", read);
    return read;
  }
  const DocumentMapping& bytes = *mapping;
  KeepDocument(std::move(mapping));
  if (OpenWithPlugin(path, id, bytes.data(), static_cast<std::int32_t>(bytes.size()), extra, true) != 0)
    host_.SetCurrentBookPath(std::string());
  bytes.Release();
  host_.SetOpening(false);
  return 0;
}

int BookOpener::OpenPdf(const std::string& id, const std::string& path) {
  // Read-only: a document the user may read but not write (shared, on read-only media,
  // a system manual) opens all the same; another program's lock still counts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return RefuseDocument(errno);
  if (LockedByOther(fd)) {
    ::close(fd);
    ClearOpening(true);
    app::ReportError(u"另一个程序正在使用此文件，无法访问，请关闭该程序后重试", -12000);
    host_.SendBookList();
    return -1;
  }
  struct stat st {};
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = ENODEV;
  } else if (st.st_size > 0x7FFFFFFF) {
    error = EFBIG;
  }
  ::close(fd);
  if (error != 0) return RefuseDocument(error);
  auto mapping = DocumentMapping::Map(path, 0, static_cast<std::uint64_t>(st.st_size), error);
  if (!mapping) return RefuseDocument(error);
  const DocumentMapping& bytes = *mapping;
  KeepDocument(std::move(mapping));
  if (OpenWithPlugin(path, id, bytes.data(), static_cast<std::int32_t>(bytes.size()), 0, false) != 0)
    host_.SetCurrentBookPath(std::string());
  // The plug-in has what it needs (its own copy, or the file itself for its helper):
  // the pages it read to get there need not stay in this process.
  bytes.Release();
  host_.SetOpening(false);
  return 0;
}

int BookOpener::RefuseDocument(int error) {
  ClearOpening(true);
  std::u16string why;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      why = u"文件不存在";
      break;
    case EACCES:
    case EPERM:
      why = u"没有读取此文件的权限";
      break;
    case EISDIR:
      why = u"这是一个文件夹";
      break;
    case ENODEV:
      why = u"这不是普通文件";
      break;
    case EFBIG:
    case ENOMEM:
      why = u"文件太大";
      break;
    default:
      why = u"读取文件失败";
      break;
  }
  // Without a message the click on the book would seem to do nothing.
  app::ReportError(u"无法打开此文档：" + why, error);
  return -1;
}

std::unique_ptr<DocumentMapping> DocumentMapping::Map(const std::string& path, std::uint64_t offset,
                                                      std::uint64_t length, int& error) {
  error = 0;
  std::unique_ptr<DocumentMapping> m(new (std::nothrow) DocumentMapping);
  if (!m) {
    error = ENOMEM;
    return nullptr;
  }
  if (length == 0) return m;
  if (length > SIZE_MAX / 2 || offset > UINT64_MAX - length) {
    error = EFBIG;
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // Mappings start at a page boundary; the content is found inside.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset - offset % page;
  const auto mapped = static_cast<std::size_t>(length + (offset - start));
  void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  error = base == MAP_FAILED ? errno : 0;
  ::close(fd);  // the mapping stays without it
  if (base == MAP_FAILED) return nullptr;
  m->base_ = base;
  m->mapped_ = mapped;
  m->data_ = static_cast<const std::uint8_t*>(base) + (offset - start);
  m->size_ = static_cast<std::size_t>(length);
  return m;
}

DocumentMapping::~DocumentMapping() {
  if (base_) ::munmap(base_, mapped_);
}

void DocumentMapping::Release() const {
  if (base_) ::madvise(base_, mapped_, MADV_DONTNEED);
}

void BookOpener::KeepDocument(std::unique_ptr<DocumentMapping> buffer) {
  // The plug-in may still show the previous document: its bytes are given up only
  // when the new ones take their place.
  documentBuffer_ = std::move(buffer);
}

void BookOpener::OpenBookFile(const std::u16string& path) { OpenBookFile(bridge::Utf16ToUtf8(path)); }

void BookOpener::OpenBookFile(const std::string& pathUtf8) {
  if (OpenBook("0", pathUtf8) < 0) host_.SetOpening(false);
}

void BookOpener::ShowReader() {
  if (!reader_ || !reader_->Exists()) return;
  auto* w = reader_->Wnd();
  if (w->IsMinimized()) {
    w->Restore();
  } else {
    w->BringToFront();
    w->SetForeground();
  }
}

int BookOpener::CreateReader(const std::string& id, const std::string& path, bool notInLibrary) {
  reader_.reset();
  reader_ = std::make_unique<CWndBook>(services_, host_, id, path, notInLibrary);
  if (reader_->Create()) return 0;
  // A window whose load could not start is of no use; it is dropped at once, so the
  // opening ends with the error report of the caller.
  reader_.reset();
  return -1;
}

void BookOpener::ShowOpeningProgress() {
  app::Log("创建等待打开进度窗口...\n");
  if (progress_) CloseOpeningProgress();
  progress_ = std::make_unique<CWndLoading>(backend_, services_.resources->preloadbook);
  auto* main = host_.MainWindow();
  progress_->Open(main ? main->GetRect() : platform::Rect{});
}

void BookOpener::CloseOpeningProgress() {
  if (!progress_) return;
  app::Log("等待打开进度窗口 Close ...\n");
  progress_.reset();
}

void BookOpener::PostFromPlugin(void* target, std::uint32_t message) {
  auto* t = static_cast<PostTarget*>(target);
  if (t != &ThePostTarget() || (message != LEXORA_MSG_PLUGIN_CLOSED && message != LEXORA_MSG_PLUGIN_RETURN)) return;
  std::lock_guard<std::mutex> lock(t->mutex);
  if (!t->loop) return;
  platform::Message msg;
  msg.id = message;
  t->loop->Post(t->window, std::move(msg));
}

int BookOpener::LoadPlugin() {
  // The module is loaded once; a missing export leaves it loaded and later openings
  // fail without trying again.
  if (!plugin_.IsOpen()) {
    if (!plugin_.Open(services_.programDir + LEXORA_PLUGIN_FILE)) {
      app::LogFormat("lexora.so加载失败: %s (errno %d)\n", plugin_.Error().c_str(), plugin_.ErrorNumber());
      char text[96];
      std::snprintf(text, sizeof text, "lexora.so加载失败,ErrorCode(%d)", plugin_.ErrorNumber());
      backend_.Dialog().MessageBox(host_.MainWindowId(), bridge::U16(text), u"");
      return -1;
    }
    // The plug-in may post from its own threads for as long as the process runs.
    plugin_.KeepLoaded();
    entry_ = plugin_.Function<LexoraDocTemplateFn>(LEXORA_PLUGIN_ENTRY);
    if (!entry_) {
      backend_.Dialog().MessageBox(host_.MainWindowId(), u"DLL寻找函数DLLDocTemplate失败", u"");
      return -1;
    }
  }
  return entry_ ? 0 : -1;
}

int BookOpener::OpenWithPlugin(const std::string& path, const std::string& id, const std::uint8_t* buffer,
                               std::int32_t length, std::int32_t extra, bool isLxb) {
  // No desktop composition tool exists here, so nothing runs before the call.
  if (!plugin_.IsOpen() && LoadPlugin() != 0) return -1;
  if (!entry_) return -1;
  auto& target = ThePostTarget();
  {
    std::lock_guard<std::mutex> lock(target.mutex);
    target.loop = &backend_.Loop();
    target.window = host_.MainWindowId();
  }
  // The plug-in reads the document from the buffer; the path gives it the title (and
  // a document book's own). A path that is not UTF-8 still opens the document, under
  // its name with U+FFFD for the stray bytes.
  std::string error;
  std::u16string widePath;
  if (auto wide = bridge::Utf8ToUtf16(path, &error)) {
    widePath = std::move(*wide);
  } else {
    app::LogFormat("document path is not UTF-8 (%s): %s\n", error.c_str(), path.c_str());
    widePath = platform::Utf8ToUtf16Replacing(path);
  }
  std::int32_t result = 0;
  try {
    result = entry_(reinterpret_cast<const std::uint16_t*>(widePath.data()), widePath.size(), id.data(), id.size(),
                    buffer, length, extra, &target, &BookOpener::PostFromPlugin);
  } catch (...) {
    app::Log("document plug-in raised an exception; restarting\n");
    if (services_.restartRequested) *services_.restartRequested = true;
    if (auto* main = host_.MainWindow()) {
      main->Hide();
      platform::Message close;
      close.id = platform::kMsgClose;
      backend_.Loop().Send(main->Id(), std::move(close));
    }
    return -1;
  }
  if (result == 0) {
    // The plug-in shows nothing for a document it cannot open; without a word the
    // click on the book would seem to do nothing.
    backend_.Dialog().MessageBox(host_.MainWindowId(), u"无法打开此文档：文件已损坏、不完整、不是PDF文档，或需要密码。",
                                 u"");
    return -1;
  }
  if (!backend_.HasDisplay()) {
    documentWindow_.reset();  // the old document's window goes before the new one shows
    documentWindow_ = std::make_unique<DocumentStandIn>(backend_, DocumentTitle(path, isLxb), result, [] {
      PostFromPlugin(&ThePostTarget(), LEXORA_MSG_PLUGIN_CLOSED);
    });
  }
  if (auto* db = services_.library) {
    const auto row = static_cast<std::uint32_t>(bridge::DecimalToLong(id));
    if (!isLxb && result > 0) db->SetTotalPages(row, static_cast<std::uint32_t>(result));
    // The viewer keeps its place itself and tells nothing of it on close: the row says
    // at least that the document has been read from its first page, as the reader's
    // rows do once a book has been opened.
    std::uint32_t page = 0;
    if (row != 0 && db->GetCurPage(row, page) == 0 && page == 0) db->SetCurPage(row, 1);
  }
  return 0;
}

bool BookOpener::OnMessage(platform::Message& msg) {
  switch (msg.id) {
    case app::MSG_BOOK_LOADED:
      host_.SetOpening(false);
      CloseOpeningProgress();
      return true;
    case app::MSG_READER_CLOSED:
      OnReaderClosed();
      return true;
    case app::MSG_PLUGIN_CLOSED:
      host_.SetCurrentBookPath(std::string());
      documentBuffer_.reset();
      documentWindow_.reset();
      // The card shows the reading time and page stored at the opening.
      if (host_.MainWindow()) host_.SendBookList();
      return true;
    case app::MSG_PLUGIN_RETURN:
      if (auto* main = host_.MainWindow()) {
        if (main->IsMinimized()) {
          main->Restore();
        } else {
          main->BringToFront();
          main->SetForeground();
        }
      }
      return true;
    default:
      return false;
  }
}

void BookOpener::OnReaderClosed() {
  host_.SetCurrentBookPath(std::string());
  if (host_.MainWindow()) host_.CallHasReader(false);
  reader_.reset();
  // The reader has stored the page it closed on: the list shows the new progress.
  if (host_.MainWindow()) host_.SendBookList();
}

void BookOpener::OnSysCommand(platform::SysCommand command) {
  if (!progress_ || !progress_->Wnd()) return;
  if (command == platform::SysCommand::kMinimize) progress_->Wnd()->Hide();
  if (command == platform::SysCommand::kRestore) progress_->Wnd()->Show();
}

bool BookOpener::AbsorbEscape() {
  if (!reader_ || !reader_->Wnd() || !reader_->Wnd()->IsVisible() || !reader_->escMinimized()) return false;
  reader_->clearEscMinimized();
  return true;
}

void BookOpener::Shutdown() {
  reader_.reset();
  documentWindow_.reset();
  CloseOpeningProgress();
}

}  // namespace reader
