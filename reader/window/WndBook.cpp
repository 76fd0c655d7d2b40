#include "reader/window/WndBook.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "app/Messages.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/Settings.h"
#include "app/StoreFeedback.h"
#include "bookfile/BookInfo.h"
#include "bookfile/lxb/LxbWriter.h"
#include "library/LibraryDb.h"
#include "platform/AsciiCase.h"
#include "platform/System.h"
#include "platform/Thread.h"
#include "platform/Utf.h"
#include "reader/pageserver/PageServer.h"
#include "reader/window/BookLoad.h"
#include "reader/window/Screenshot.h"

namespace reader {
namespace {

using bridge::Compare;

// The fixed text of the application object that the description carries.
constexpr const char* kFixedClock = "12:00";

// Numbers of the movie's documents: the standard decimal conversion, of which the low
// 32 bits are used.
std::uint32_t Low32(const std::string& text) { return static_cast<std::uint32_t>(bridge::DecimalToLong(text)); }
// The same 32 bits read as signed: "-5" stays -5 here, where Low32 gives 4294967291. Use this one
// where a negative number has a meaning, as for coordinates.
std::int32_t Int32(const std::string& text) { return static_cast<std::int32_t>(bridge::DecimalToLong(text)); }

// Keeps the closing separator, so a file name can be appended directly: "/books/a/x.lxb" gives
// "/books/a/". A bare file name gives an empty text. Both kinds of slash count as separators.
std::string FolderOf(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

}  // namespace

CWndBook::CWndBook(const app::AppServices& services, ReaderHost& host, std::string bookId, std::string bookPath,
                   bool notInLibrary)
    : bridge::FlashHost(*services.backend, platform::WindowSpec{"reader",
                                                                u"阅读窗口",
                                                                {0, 0, kWidth, kHeight},
                                                                platform::WindowContent::kMovie,
                                                                true,
                                                                false,
                                                                platform::kNoWindow}),
      services_(services),
      host_(host),
      bookId_(std::move(bookId)),
      bookPath_(std::move(bookPath)),
      notInLibrary_(notInLibrary) {
  BuildCommands();
}

// What the reflow worker is handed and hands back: the request with the marks, the rows
// they came from, and the book opened again once it has been rewritten.
struct CWndBook::ReflowJob {
  lxb::ReflowRequest request;
  std::vector<library::LibraryDb::MarkRow> rows;  // marks[i] is rows[i]; the last-read page follows them
  lxb::ReflowResult result;
  std::shared_ptr<BookLoadJob> load;
  int loadResult = -1;
};

CWndBook::~CWndBook() {
  // The thread owns nothing of the window and never waits for the user-interface
  // thread, so waiting here is bounded by the file reads of one load.
  if (loadThread_.joinable()) loadThread_.join();
  // A layout stopped half-way leaves the book as it was.
  reflowStop_.store(true);
  if (reflowThread_.joinable()) reflowThread_.join();
  if (reflow_) ApplyReflowedMarks(*reflow_);
  if (contentThread_.joinable()) contentThread_.join();
  // Ends a running search before the book it reads goes.
  search_.reset();
  Destroy();
}

bool CWndBook::Create() {
  if (bookId_.empty() || bookPath_.empty()) return false;
  FlashHost::Create();
  window_->SetIcon(services_.programDir + "res/Lexora.png");
  window_->SetTitle(u"阅读窗口");

  job_ = std::make_shared<BookLoadJob>();
  job_->path = bookPath_;
  auto job = job_;
  auto& loop = backend_.Loop();
  platform::WindowId self = Id();
  self_ = self;
  try {
    loadThread_ = platform::StartThread("lx-book-load", [job, &loop, self] {
      int result = RunBookLoad(*job);
      platform::Message msg;
      msg.id = app::MSG_BOOK_LOADED;
      msg.wparam = result;
      loop.Post(self, std::move(msg));  // dropped when the window is gone
    });
  } catch (const std::system_error&) {
    backend_.Dialog().MessageBox(Id(), u"创建图书加载线程失败", u"");
    return false;
  }
  search_ = std::make_unique<TextSearch>(static_cast<SearchSink&>(*this));
  app::Log("初始化阅读窗口..\n");
  return true;
}

std::uint32_t CWndBook::IdNumber() const { return static_cast<std::uint32_t>(bridge::DecimalToLong(bookId_)); }

// Posts to the main window's queue instead of calling it, so the main window acts on the message
// later and not in the middle of the handler that sent it.
void CWndBook::PostToMain(std::uint32_t message, std::intptr_t wparam) {
  platform::Message msg;
  msg.id = message;
  msg.wparam = wparam;
  backend_.Loop().Post(host_.MainWindowId(), std::move(msg));
}

// ---- messages ----

std::intptr_t CWndBook::OnMessage(platform::Message& msg) {
  switch (msg.id) {
    case app::MSG_BOOK_LOADED:
      OnBookLoaded(static_cast<int>(msg.wparam));
      return 0;
    case app::MSG_BOOK_TEXT_LOADED:
      OnContentLoaded(static_cast<int>(msg.wparam));
      return 0;
    case app::MSG_BOOK_REFLOWED:
      OnReflowed();
      return 0;
    case app::MSG_DELIVER_CALL: {
      if (auto* call = dynamic_cast<app::TextPayload*>(msg.payload.get())) DeliverCall(call->text);
      msg.payload.reset();
      return 0;
    }
    case platform::kMsgClose:
      OnClose();
      return 0;
    default:
      return 0;
  }
}

void CWndBook::OnBookLoaded(int result) {
  if (loadThread_.joinable()) loadThread_.join();
  loadResult_ = result;
  loading_ = false;
  if (result != 0) {
    // Reported here rather than on the load thread: the report waits for the main
    // window's message box, and a thread that waits for the user-interface thread
    // could not be joined from it.
    app::ReportError(u"LXB文件数据不合法，请重试", result);
  }
  PostToMain(app::MSG_BOOK_LOADED, result);
  if (result == 0) {
    app::Log("book处理完成\n");
    // The library's page total is the one the reader counts pages against (the cover
    // included), so its progress figures agree with the pages the reader stores.
    if (auto* db = services_.library; db && !notInLibrary_ && job_) {
      library::BookRecord record;
      const auto total = static_cast<std::uint32_t>(BookPageTotal(*job_));
      if (db->GetBook(IdNumber(), &record) == 0 && total > 0 && record.totalpages != total)
        db->SetTotalPages(IdNumber(), total);
    }
    try {
      window_->BringToFront();
      // The window carries the book's title; a book that names none its file's name
      // (U+FFFD for any byte of it that is not UTF-8).
      std::string title = TitleAndAuthor().first;
      if (title.empty()) title = std::filesystem::path(bookPath_).stem().string();
      title_ = title;
      if (!title.empty()) window_->SetTitle(platform::Utf8ToUtf16Replacing(title));
      lxb::BookInfo info;
      if (lxb::ReadBookInfo(FolderOf(bookPath_), info) == 0) toc_ = std::move(info.toc);
      if (Movie()) {
        LoadMovie(services_.resources->bookswf);
        PlaceWindow();
      }
      window_->Show();
    } catch (...) {
    }
    // Every converted book is shown in the size the reader chose last.
    if (job_ && job_->textSize) {
      const auto& s = *services_.settings;
      const lxb::TextSize chosen = lxb::ClampTextSize({s.textSize, s.lineSpacing, s.margins});
      // A change cut short after the book was written left its marks in the layout
      // before: they are moved now.
      library::LibraryDb::TextAnchor a;
      auto* db = notInLibrary_ ? nullptr : services_.library;
      const bool marksElsewhere = db && db->GetCurPageAnchor(IdNumber(), a) == 0 &&
                                  lxb::ParseLayoutKey(a.place).value_or(*job_->textSize) != *job_->textSize;
      if (!(chosen == *job_->textSize) || marksElsewhere) StartReflow(chosen, 0);
    }
  } else {
    app::LogFormat("book处理失败: %d\n", result);
    PostToMain(app::MSG_READER_CLOSED);
  }
}

void CWndBook::Search(std::string words) {
  if (!search_ || !job_ || loading_ || loadResult_ != 0) return;
  switch (content_) {
    case Content::kReady:
      search_->Search(BookContentIndex(*job_), std::move(words));
      return;
    case Content::kFailed:
      return;
    case Content::kReading:
      pendingSearch_ = std::move(words);
      return;
    case Content::kUnread:
      break;
  }
  auto job = job_;
  auto& loop = backend_.Loop();
  platform::WindowId self = self_;
  try {
    contentThread_ = platform::StartThread("lx-book-text", [job, &loop, self] {
      platform::Message msg;
      msg.id = app::MSG_BOOK_TEXT_LOADED;
      msg.wparam = RunContentLoad(*job);
      loop.Post(self, std::move(msg));  // dropped when the window is gone
    });
  } catch (const std::system_error&) {
    return;  // the next search tries again
  }
  content_ = Content::kReading;
  pendingSearch_ = std::move(words);
}

void CWndBook::OnContentLoaded(int result) {
  if (contentThread_.joinable()) contentThread_.join();
  std::optional<std::string> words = std::move(pendingSearch_);
  pendingSearch_.reset();
  if (result != 0) {
    content_ = Content::kFailed;
    app::LogFormat("book处理失败: %d\n", result);
    app::ReportError(u"LXB文件数据不合法，请重试", result);
    return;
  }
  content_ = Content::kReady;
  if (words) Search(std::move(*words));
}

// Called from the search worker. It posts the text to this window instead of delivering it,
// because calls into the movie belong on the user-interface thread. The payload owns the text
// until OnMessage releases it.
void CWndBook::OnSearchCall(std::u16string call) {
  platform::Message msg;
  msg.id = app::MSG_DELIVER_CALL;
  msg.payload = std::make_unique<app::TextPayload>(std::move(call));
  backend_.Loop().Post(self_, std::move(msg));
}

// Delivered at once, without the detour through the message queue that OnSearchCall takes.
void CWndBook::OnHighlightCall(std::u16string call) { DeliverCall(call); }

// Closing from outside the movie, by the window system. No close document comes with it, so the
// window's place is kept but the current page is not stored, unlike in CloseWindow.
void CWndBook::OnClose() {
  RememberPlace();
  PostToMain(app::MSG_READER_CLOSED);
}

// Where the reader was last closed, when that place is still on the screen; otherwise
// centred in the work area (or at its corner when the area is not larger than the
// window).
void CWndBook::PlaceWindow() {
  auto area = backend_.Desktop().WorkArea();
  auto screen = backend_.Desktop().ScreenSize();
  platform::Rect r{0, 0, kWidth, kHeight};
  if (area.width > kWidth && area.height > kHeight) {
    r.x = (area.width - kWidth) / 2;
    r.y = (area.height - kHeight) / 2;
  }
  int x = 0, y = 0, w = 0, h = 0;
  char max[8] = {};
  const std::string& saved = services_.settings->readerWindow;
  int fields = std::sscanf(saved.c_str(), "%d,%d,%d,%d,%7s", &x, &y, &w, &h, max);
  if (fields >= 4 && w >= 400 && h >= 300 && w <= screen.width && h <= screen.height && x >= screen.x &&
      y >= screen.y && x + w <= screen.x + screen.width && y + h <= screen.y + screen.height) {
    r = platform::Rect{x, y, w, h};
    restoreMaximized_ = fields == 5 && std::string(max) == "max";
  }
  window_->Move(r);
}

void CWndBook::RememberPlace() {
  if (!window_ || loading_ || loadResult_ != 0) return;
  platform::Rect r = maximized_ ? savedRect_ : window_->GetRect();
  if (r.width <= 0 || r.height <= 0) return;
  services_.settings->readerWindow = std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) +
                                     "," + std::to_string(r.height) + (maximized_ ? ",max" : "");
}

bool CWndBook::OnActivate(bool active, platform::WindowId other) {
  // False in exactly one case: the reader loses activation and the window gaining it is the main
  // window. The test against kNoWindow keeps a missing main window from matching an unknown other
  // window.
  return !(!active && other != platform::kNoWindow && other == host_.MainWindowId());
}

void CWndBook::OnMouseMove(platform::Point screen) {
  if (!captured_ || !moving_ || !window_) return;
  auto r = window_->GetRect();
  // The first move after StartMove fixes where the pointer holds the window. With the window at
  // (100, 50) and the pointer at (130, 60) the grip is (30, 10); when the pointer reaches (150,
  // 80), the window goes to (120, 70).
  if (grab_.x == -1 && grab_.y == -1) grab_ = platform::Point{screen.x - r.x, screen.y - r.y};
  window_->Move(platform::Rect{screen.x - grab_.x, screen.y - grab_.y, r.width, r.height});
}

void CWndBook::OnLeftButtonUp() {
  if (!captured_) return;
  if (window_) window_->ReleaseMouse();
  // Back to the mark for "no grip yet", so the next drag measures its own. Left as it was, the
  // window would jump at the start of that drag.
  grab_ = platform::Point{-1, -1};
  captured_ = false;
  moving_ = false;
}

bool CWndBook::OnKey(platform::Key key) {
  // Enter goes on to the movie (its search box submits with it).
  if (key == platform::Key::kEscape) {
    // The movie first closes the tip, dialog, menu or panel on top; with nothing open
    // it answers escapeUnhandled and the window minimizes.
    if (Movie())
      Call("escape");
    else
      EscapeUnhandled();
    return true;
  }
  return false;
}

void CWndBook::EscapeUnhandled() {
  escMinimized_ = true;
  if (window_) window_->Minimize();
}

// ---- commands ----

void CWndBook::BuildCommands() {
  auto nothing = [](const std::string&) {};
  commands_.None("getBook", Compare::kAnyCase, [this] { GetBook(); })
      .None("shownexttips", Compare::kExact, [this] { services_.settings->shownexttips = false; })
      .Plain("loaderror", Compare::kExact, nothing)
      .Plain("getBookStream", Compare::kExact, [this](const std::string& n) { GetBookStream(n); })
      .Doc(
          "saveLabel", Compare::kExact, [this](const bridge::ArgumentDocument& d) { SaveLabel(d); }, "label")
      .Doc(
          "removeLabel", Compare::kExact, [this](const bridge::ArgumentDocument& d) { RemoveLabel(d); }, "label")
      .Doc(
          "saveRemark", Compare::kExact, [this](const bridge::ArgumentDocument& d) { SaveRemark(d); }, "addmark")
      .Doc(
          "removeRemark", Compare::kExact, [this](const bridge::ArgumentDocument& d) { RemoveRemark(d); }, "removemark")
      .None("getLabel", Compare::kExact, [this] { DeliverList("setLabel", LabelList()); })
      .None("getRemark", Compare::kExact, [this] { DeliverList("setRemark", RemarkList()); })
      .None("config", Compare::kExact, [this] { Config(); })
      .Plain("Search", Compare::kExact, [this](const std::string& words) { Search(words); })
      .Doc(
          "searchHightLight", Compare::kExact,
          [this](const bridge::ArgumentDocument& d) {
            if (search_) search_->SearchHightLight(Low32(d.Attr("pageNo")));
          },
          "hightlightRequest")
      .None("SearchCancel", Compare::kExact,
            [this] {
              pendingSearch_.reset();
              if (search_) search_->SearchCancel();
            })
      .None("Return", Compare::kExact, [this] { ReturnToMain(); })
      .None("startMove", Compare::kExact, [this] { StartMove(); })
      .None("miniWindow", Compare::kExact,
            [this] {
              if (window_) window_->Minimize();
            })
      // Closes with or without an argument; only a close document saves the page.
      .Raw("closeWindow", Compare::kExact,
           [this](const bridge::Request& r) { CloseWindow(r.argument.value_or(std::string())); })
      .Plain("setcolor", Compare::kExact, [this](const std::string& c) { SetBackgroundColour(bridge::U16(c)); })
      .None("callvcmaxWindow", Compare::kExact, [this] { CallMaxWindow(); })
      .None("callvcnormalWindow", Compare::kExact, [this] { CallNormalWindow(); })
      .None("toabout", Compare::kExact, [this] { PostToMain(platform::kMsgCommand, app::kCmdAbout); })
      .Doc(
          "printScreen", Compare::kExact, [this](const bridge::ArgumentDocument& d) { PrintScreen(d); }, "point")
      .None("getLine", Compare::kExact, [this] { DeliverList("lineResult", LineList()); })
      .None("getToc", Compare::kExact, [this] { SendToc(); })
      .Doc("setTextSize", Compare::kExact, [this](const bridge::ArgumentDocument& d) { SetTextSize(d); })
      .Plain("pageShown", Compare::kExact, [this](const std::string& page) { ShowPageTitle(page); })
      .Doc(
          "drawLine", Compare::kExact, [this](const bridge::ArgumentDocument& d) { DrawLine(d); }, "line")
      .Doc(
          "clearLine", Compare::kExact, [this](const bridge::ArgumentDocument& d) { ClearLine(d); }, "line")
      .Doc(
          "clearPageLines", Compare::kExact, [this](const bridge::ArgumentDocument& d) { ClearPageLines(d); }, "line")
      .None("escapeUnhandled", Compare::kExact, [this] { EscapeUnhandled(); })
      // A book opened from outside the library, added at the reader's request.
      .None("addToLibrary", Compare::kExact, [this] { AddToLibrary(); });
  // The store's feedback about this book: bookRequest, scoreRequest, addScore, addComment.
  if (auto* feedback = services_.feedback)
    feedback->AddCommands(
        commands_, [this] { return Id(); }, [this] { return bookId_; });
}

std::vector<std::string> CWndBook::BookDescription() {
  std::uint32_t id = IdNumber();
  std::uint32_t page = 0;
  library::BookRecord record;
  bool found = false;
  std::string isdouble;
  std::int32_t scale = 100;
  if (auto* db = services_.library) {
    if (db->GetCurPage(id, page) != 0) page = 0;
    if (shownPage_) page = *shownPage_;
    found = db->GetBook(id, &record) == 0;
    db->LoadReadHabit(isdouble, scale);
  }
  if (isdouble.empty()) {
    isdouble = "true";
    scale = 100;
  }
  // A book outside the library shows what its own description says.
  std::pair<std::string, std::string> described;
  if (!found) described = TitleAndAuthor();
  const auto& s = *services_.settings;
  std::string programDir = services_.programDir;
  while (!programDir.empty() && programDir.back() == '/') programDir.pop_back();
  return {
      std::to_string(id) + "-" + std::to_string(found ? record.resid : 0),
      FolderOf(bookPath_),
      std::to_string(page),
      found ? record.name : described.first,
      found ? record.author : described.second,
      std::to_string(s.colorid),
      bridge::AnsiToUtf8(s.setcolor),
      std::to_string(job_ ? BookPageTotal(*job_) : 0),
      isdouble,
      std::to_string(scale),
      kFixedClock,
      s.showflip ? "true" : "false",
      s.shownexttips ? "true" : "false",
      programDir + "/res",
      notInLibrary_ ? "true" : "false",
      // The text size of a converted book ("size,spacing,margins"); empty for a book
      // that keeps its pages (and its zoom).
      job_ && job_->textSize ? std::to_string(job_->textSize->size) + "," + std::to_string(job_->textSize->spacing) +
                                   "," + std::to_string(job_->textSize->margins)
                             : std::string(),
  };
}

std::pair<std::string, std::string> CWndBook::TitleAndAuthor() {
  library::BookRecord record;
  if (auto* db = services_.library; db && IdNumber() != 0 && db->GetBook(IdNumber(), &record) == 0) {
    return {record.name, record.author};
  }
  lxb::BookInfo info;
  if (lxb::ReadBookInfo(FolderOf(bookPath_), info) == 0) return {info.bookname, info.author};
  return {};
}

void CWndBook::GetBook() {
  // The description goes out before any maximizing, so the movie knows its book when
  // vcsetmaxWindow reaches it. The flag is cleared first, so a second getBook does not maximize
  // the window again.
  Call("bookInfo", BookDescription());
  if (restoreMaximized_) {
    restoreMaximized_ = false;
    CallMaxWindow();
  }
}

// The contents the converter kept with the book; a book without any gets an empty
// list, and the movie says so.
void CWndBook::SendToc() {
  lxb::BookInfo info;
  const bool read = lxb::ReadBookInfo(FolderOf(bookPath_), info) == 0;
  DeliverList("tocResult", read && !info.toc.empty() ? lxb::TocXml(info.toc) : std::string("<toc/>"));
  toc_ = read ? std::move(info.toc) : std::vector<lxb::TocItem>{};
}

// The chapter of a page is the last entry of the contents that starts on it or
// before it, as the movie's own title bar counts it.
void CWndBook::ShowPageTitle(const std::string& page) {
  if (!window_ || title_.empty()) return;
  const long shown = bridge::DecimalToLong(page);
  const lxb::TocItem* at = nullptr;
  for (const auto& item : toc_)
    if (item.page <= shown && (!at || item.page >= at->page)) at = &item;
  std::string title = title_;
  if (at && !at->title.empty()) title += " · " + at->title;
  window_->SetTitle(platform::Utf8ToUtf16Replacing(title));
}

void CWndBook::AddToLibrary() {
  auto* db = services_.library;
  if (!db || !notInLibrary_ || !job_ || loading_) return;
  library::BookRecord record;
  record.path = bookPath_;
  std::tie(record.name, record.author) = TitleAndAuthor();
  if (record.name.empty()) record.name = std::filesystem::path(bookPath_).stem().string();
  record.type = "lxb";
  std::error_code ec;
  auto size = std::filesystem::file_size(bookPath_, ec);
  record.size = ec ? 0 : static_cast<std::uint32_t>(std::min<std::uintmax_t>(size, UINT32_MAX));
  record.totalpages = static_cast<std::uint32_t>(BookPageTotal(*job_));
  record.md5sum = library::BookFingerprint(bookPath_);
  // A file already in the library (the same fingerprint) is not added twice.
  std::uint32_t id = 0;
  int result = 0;
  if (record.md5sum.empty() || db->FindBookByFingerprint(record.md5sum, id) != 0 || id == 0) {
    result = db->AddBook(record);
    id = record.id;
  }
  if (result != 0 || id == 0) {
    Call("addResult", {"-1", "0"});
    return;
  }
  bookId_ = std::to_string(id);
  notInLibrary_ = false;
  db->TouchReadTime(id);
  Call("addResult", {"0", bookId_});
  host_.SendBookList();
}

void CWndBook::GetBookStream(const std::string& block) {
  if (!job_ || loading_) return;
  // Without a page service the answer names no address and the block goes nowhere.
  auto* pages = services_.pageServer;
  std::u16string url = pages ? pages->NewPageUrl() : std::u16string();
  std::vector<std::uint8_t> bytes;
  if (ReadBookBlock(*job_, bridge::DecimalToLong(block), bytes) != 0) return;
  std::size_t length = bytes.size();
  if (pages) pages->SetPage(std::move(bytes));
  Call("bookStream", {bridge::Utf16ToUtf8(url), std::to_string(length)});
}

void CWndBook::SaveLabel(const bridge::ArgumentDocument& doc) {
  std::int32_t page = Int32(doc.Attr("pageno"));
  std::uint32_t id = IdNumber();
  if (page <= 0 || id == 0) return;
  if (auto* db = services_.library) db->AddLabel(id, static_cast<std::uint32_t>(page));
  Call("saveLabelOK");
}

void CWndBook::RemoveLabel(const bridge::ArgumentDocument& doc) {
  std::uint32_t page = Low32(doc.Attr("pageno"));
  std::uint32_t id = IdNumber();
  if (page == 0 || id == 0) return;
  if (auto* db = services_.library) db->DeleteLabel(id, page);
}

void CWndBook::SaveRemark(const bridge::ArgumentDocument& doc) {
  if (!doc.HasChild("remark")) return;
  library::RemarkRecord r;
  r.bookid = IdNumber();
  r.page = Low32(doc.ChildAttr("remark", "pageno"));
  r.markid = Low32(doc.ChildAttr("remark", "markid"));
  r.markx = Int32(doc.ChildAttr("remark", "markx"));
  r.marky = Int32(doc.ChildAttr("remark", "marky"));
  r.text = doc.ChildAttr("remark", "text");
  if (r.page == 0 || r.bookid == 0) return;
  if (auto* db = services_.library) db->SaveRemark(r);
  Call("saveRemarkOK");
}

void CWndBook::RemoveRemark(const bridge::ArgumentDocument& doc) {
  if (!doc.HasChild("remark")) return;
  std::uint32_t page = Low32(doc.ChildAttr("remark", "pageno"));
  std::uint32_t id = IdNumber();
  if (page == 0 || id == 0) return;
  if (auto* db = services_.library) db->DeleteRemark(id, page, Low32(doc.ChildAttr("remark", "markid")));
}

// The three lists: rows of the book's id in the order the database gives them. A
// failed read keeps the rows read so far.
namespace {
template <typename Record, typename Row>
std::string BuildList(library::LibraryDb* db, int (library::LibraryDb::*list)(std::uint32_t, std::vector<Record>&),
                      std::uint32_t id, const std::string& open, const char* close, Row row) {
  std::vector<Record> records;
  if (db) (void)(db->*list)(id, records);
  std::string rows;
  for (const Record& r : records) rows += row(r);
  return open + " count=\"" + std::to_string(records.size()) + "\">" + rows + close;
}
}  // namespace

std::string CWndBook::LabelList() {
  return BuildList(
      services_.library, &library::LibraryDb::ListLabels, IdNumber(), "<labels bookid=\"" + bookId_ + "\"", "</labels>",
      [](const library::LabelRecord& r) { return "<label  pageno=\"" + std::to_string(r.page) + "\" />"; });
}

std::string CWndBook::RemarkList() {
  return BuildList(services_.library, &library::LibraryDb::ListRemarks, IdNumber(),
                   "<remarks bookid=\"" + bookId_ + "\"", "</remarks>", [](const library::RemarkRecord& r) {
                     return "<remark text =\"" + bridge::EscapeXmlText(r.text) + "\" pageno=\"" +
                            std::to_string(r.page) + "\" id=\"" + std::to_string(r.markid) + "\" markx=\"" +
                            std::to_string(r.markx) + "\" marky=\"" + std::to_string(r.marky) + "\" />";
                   });
}

std::string CWndBook::LineList() {
  return BuildList(services_.library, &library::LibraryDb::ListLines, IdNumber(), "<lines bookid=\"" + bookId_ + "\"",
                   "</lines>", [](const library::LineRecord& r) {
                     return "<line page =\"" + std::to_string(r.pageno) + "\" id=\"" + std::to_string(r.lineid) +
                            "\" x=\"" + r.x + "\" y=\"" + r.y + "\" width=\"" + r.width + "\" type=\"" + r.type +
                            "\" style=\"" + r.style + "\" color=\"" + r.color + "\" />";
                   });
}

void CWndBook::DeliverList(const char* callback, const std::string& list) {
  // The list is finished markup whose texts were dealt with row by row; escaping it again would
  // turn its tags into plain text.
  DeliverPayload(bridge::U16(callback), list, /*escape=*/false);
}

void CWndBook::Config() {
  const auto& res = *services_.resources;
  std::u16string config = u"<?xml version=\"1.0\" encoding=\"utf-8\" ?><config infopath=\"" + res.infopath +
                          u"\" logopath=\"" + res.logopath + u"\" logourl=\"" + res.logourl + u"\" logotips=\"" +
                          res.logotips + u"\" container=\"vc\"/>";
  DeliverPayload(u"configresult", bridge::Utf16ToUtf8(config), /*escape=*/true);
}

void CWndBook::ReturnToMain() {
  auto* main = host_.MainWindow();
  if (!main) return;
  // A minimized window has to be restored; for one that is already open, raising it and giving it
  // the focus is enough.
  if (main->IsMinimized()) {
    main->Restore();
  } else {
    main->BringToFront();
    main->SetForeground();
  }
}

void CWndBook::StartMove() {
  // Only arms the drag. OnMouseMove does the moving and OnLeftButtonUp ends it. The mouse is
  // captured so that moves keep arriving when the pointer leaves the window.
  moving_ = true;
  if (!captured_) {
    captured_ = true;
    if (window_) window_->CaptureMouse();
  }
}

void CWndBook::CloseWindow(const std::string& arg) {
  if (auto doc = bridge::ParseArgumentDocument(arg, "close")) {
    if (auto* db = services_.library) {
      db->SetCurPage(IdNumber(), Low32(doc->Attr("pagenum")));
      db->SaveReadHabit(doc->Attr("isdouble"), Int32(doc->Attr("scale")));
    }
  }
  RememberPlace();
  PostToMain(app::MSG_READER_CLOSED);
}

void CWndBook::CallMaxWindow() {
  if (!window_) return;
  auto area = backend_.Desktop().WorkArea();
  // The rectangle is saved only on the way from normal to maximized. A second call would otherwise
  // save the maximized one, and CallNormalWindow would have nothing to go back to.
  if (!maximized_) {
    savedRect_ = window_->GetRect();
    window_->SetTopmost(false);
    window_->Move(platform::Rect{0, 0, area.width, area.height - 1});
    maximized_ = true;
  }
  // The height of the screen that the window leaves uncovered: with a screen of 1080 and a work
  // area of 1040 it is 1080 - 1039 = 41. It is sent even if the window was maximized already, so
  // the movie's state follows the window's.
  int d = backend_.Desktop().ScreenSize().height - (area.height - 1);
  Call("vcsetmaxWindow", {std::to_string(d)});
}

void CWndBook::CallNormalWindow() {
  if (!window_) return;
  if (maximized_) {
    window_->Move(savedRect_);
    window_->BringToFront();
    maximized_ = false;
  }
  Call("vcsetnormalWindow");
}

// The picture is taken before the dialog covers the screen and kept in memory until
// the user names the file, so nothing is left behind when the dialog is cancelled.
void CWndBook::PrintScreen(const bridge::ArgumentDocument& doc) {
  if (!window_) return;
  auto r = window_->GetRect();
  // Corners relative to the window; adding the window's position below turns them into screen
  // coordinates.
  int xmin = Int32(doc.Attr("xmin")), xmax = Int32(doc.Attr("xmax"));
  int ymin = Int32(doc.Attr("ymin")), ymax = Int32(doc.Attr("ymax"));
  // The movie's numbers are not trusted to stay on the screen: the rectangle is cut to
  // it, so a wild value cannot ask for a huge picture.
  auto screen = backend_.Desktop().ScreenSize();
  auto clamp = [](long v, long lo, long hi) { return v < lo ? lo : (v > hi ? hi : v); };
  // The sums are made in long, which on 64-bit Linux holds any sum of two ints. With the window at
  // x = 1000, xmin 100, xmax 5000 and a screen 1920 wide, left is 1100 and right is cut from 6000
  // to 1920, a picture 820 wide.
  long left = clamp(long{r.x} + xmin, screen.x, long{screen.x} + screen.width);
  long right = clamp(long{r.x} + xmax, screen.x, long{screen.x} + screen.width);
  long top = clamp(long{r.y} + ymin, screen.y, long{screen.y} + screen.height);
  long bottom = clamp(long{r.y} + ymax, screen.y, long{screen.y} + screen.height);

  std::optional<ScreenImage> image;
  // A rectangle that is reversed, or lies wholly off the screen, is empty after the cut and
  // nothing is captured.
  if (right > left && bottom > top) {
    image = CaptureScreen(backend_, platform::Rect{static_cast<int>(left), static_cast<int>(top),
                                                   static_cast<int>(right - left), static_cast<int>(bottom - top)});
    if (!image) backend_.Dialog().MessageBox(Id(), u"null", u"");
  }
  std::string title = TitleAndAuthor().first;
  if (title.empty()) title = std::filesystem::path(bookPath_).stem().string();
  auto chosen = backend_.Dialog().SaveFile(
      Id(), u"保存截图", ScreenshotSuggestion(platform::XdgPicturesDir(), title, std::time(nullptr)),
      {platform::FileFilter{u"PNG 图片(*.png)", "*.png"}, platform::FileFilter{u"BMP 图片(*.bmp)", "*.bmp"}});
  if (!chosen || chosen->empty() || !image) return;
  std::string target = *chosen;
  const std::string ext = std::filesystem::path(target).extension().string();
  const bool bmp = platform::EqualsNoCase(ext, ".bmp");
  // The extension chooses the format, in either case of letters. Any other one is kept and ".png"
  // added, so "page.jpg" is saved as "page.jpg.png" and the name agrees with the contents.
  if (!bmp && !platform::EqualsNoCase(ext, ".png")) target += ".png";
  auto bytes = bmp ? EncodeBmp(*image) : EncodePng(*image);
  // An empty result means the encoder refused the picture. It is reported like a failed write, and
  // no file is written for it.
  if (bytes.empty() || !platform::WriteFileAtomically(
                           target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    backend_.Dialog().MessageBox(Id(), u"截图未能保存到所选的位置", u"");
  }
}

void CWndBook::DrawLine(const bridge::ArgumentDocument& doc) {
  library::LineRecord line;
  line.bookid = Low32(doc.Attr("bookid"));
  line.pageno = Low32(doc.Attr("page"));
  line.lineid = Low32(doc.Attr("id"));
  line.x = doc.Attr("x");
  line.y = doc.Attr("y");
  line.width = doc.Attr("width");
  line.style = doc.Attr("style");
  line.color = doc.Attr("color");
  if (line.bookid == 0 || line.pageno == 0) return;
  if (auto* db = services_.library) db->SaveLine(line);
}

void CWndBook::ClearLine(const bridge::ArgumentDocument& doc) {
  std::uint32_t bookid = Low32(doc.Attr("bookid")), page = Low32(doc.Attr("page"));
  if (bookid == 0 || page == 0) return;
  if (auto* db = services_.library) db->DeleteLine(bookid, page, Low32(doc.Attr("id")));
}

void CWndBook::ClearPageLines(const bridge::ArgumentDocument& doc) {
  std::uint32_t bookid = Low32(doc.Attr("bookid")), page = Low32(doc.Attr("page"));
  if (bookid == 0 || page == 0) return;
  if (auto* db = services_.library) db->DeletePageLines(bookid, page);
}

}  // namespace reader

namespace reader {

namespace {

std::string Percent(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

std::string PlaceOf(const library::LibraryDb::MarkRow& r) {
  using Row = library::LibraryDb::MarkRow;
  if (r.kind == Row::kRemark) return r.x + "," + r.y;
  if (r.kind == Row::kLine) return r.x + "," + r.y + "," + r.width;
  return {};
}

}  // namespace

void CWndBook::SetTextSize(const bridge::ArgumentDocument& doc) {
  if (!job_ || loading_ || !job_->textSize || !services_.reflowBook) return;
  auto& s = *services_.settings;
  auto number = [&](const char* name, int current) {
    const std::string v = doc.Attr(name);
    return v.empty() ? current : Int32(v);
  };
  const lxb::TextSize size =
      lxb::ClampTextSize({number("size", s.textSize), number("spacing", s.lineSpacing), number("margins", s.margins)});
  s.textSize = size.size;
  s.lineSpacing = size.spacing;
  s.margins = size.margins;
  const std::uint32_t page = Low32(doc.Attr("page"));
  if (reflow_) {
    pendingSize_ = size;
    pendingPage_ = page;
    return;
  }
  if (size == *job_->textSize) {
    Call("bookInfo", BookDescription());
    return;
  }
  StartReflow(size, page);
}

// The marks are read here, on the user-interface thread (the database's connection is
// this thread's); the worker lays the book out and opens it again; OnReflowed writes the
// marks' new places.
void CWndBook::StartReflow(const lxb::TextSize& size, std::uint32_t page) {
  if (!services_.reflowBook || reflow_) return;
  auto job = std::make_shared<ReflowJob>();
  job->request.bookPath = bookPath_;
  job->request.size = size;
  auto* db = notInLibrary_ ? nullptr : services_.library;
  const std::uint32_t id = IdNumber();
  using Row = library::LibraryDb::MarkRow;
  if (db && id != 0) {
    (void)db->ListMarkRows(id, job->rows);
    std::vector<library::LibraryDb::TextAnchor> anchors[3];
    (void)db->ListLabelAnchors(id, anchors[0]);
    (void)db->ListRemarkAnchors(id, anchors[1]);
    (void)db->ListLineAnchors(id, anchors[2]);
    for (const Row& r : job->rows) {
      lxb::MarkPlace m;
      m.kind = r.kind == Row::kLabel    ? lxb::MarkPlace::kLabel
               : r.kind == Row::kRemark ? lxb::MarkPlace::kRemark
                                        : lxb::MarkPlace::kLine;
      m.page = r.page;
      m.id = r.id;
      m.x = std::strtod(r.x.c_str(), nullptr);
      m.y = std::strtod(r.y.c_str(), nullptr);
      m.width = std::strtod(r.width.c_str(), nullptr);
      // The anchor holds while the mark is where it was set (a note moved or a line
      // drawn since is anchored from its place).
      for (const auto& a : anchors[r.kind])
        if (a.page == r.page && a.id == r.id && a.place == PlaceOf(r)) {
          m.anchored = true;
          m.offset = a.offset;
          m.length = a.length;
          break;
        }
      job->request.marks.push_back(m);
    }
  }
  lxb::MarkPlace current;
  current.kind = lxb::MarkPlace::kCurPage;
  current.page = page;
  if (current.page == 0 && shownPage_) current.page = *shownPage_;
  if (current.page == 0 && db) (void)db->GetCurPage(id, current.page);
  if (db) {
    library::LibraryDb::TextAnchor a;
    if (db->GetCurPageAnchor(id, a) == 0) {
      if (a.page == current.page) {
        current.anchored = true;
        current.offset = a.offset;
      }
      // The marks were moved last for another layout than the book's.
      if (const auto in = lxb::ParseLayoutKey(a.place); in && job_->textSize && !(*in == *job_->textSize))
        job->request.marksIn = in;
    }
  }
  job->request.marks.push_back(current);
  job->load = std::make_shared<BookLoadJob>();
  job->load->path = bookPath_;

  auto reflow = services_.reflowBook;
  auto& loop = backend_.Loop();
  const platform::WindowId self = self_;
  std::atomic<bool>* stop = &reflowStop_;
  try {
    reflowThread_ = platform::StartThread("lx-reflow", [job, reflow, &loop, self, stop] {
      job->result = reflow(job->request, [stop](double) { return !stop->load(); });
      if (job->result.result == 0) job->loadResult = RunBookLoad(*job->load);
      platform::Message msg;
      msg.id = app::MSG_BOOK_REFLOWED;
      loop.Post(self, std::move(msg));  // dropped when the window is gone
    });
  } catch (const std::system_error&) {
    return;
  }
  reflow_ = std::move(job);
  app::LogFormat("重新排版: %d\n", size.size);
}

// Once the new layout is on disk its marks go to their new places, also when the window
// closes before it could show it.
void CWndBook::ApplyReflowedMarks(ReflowJob& reflow) {
  ReflowJob* job = &reflow;
  if (job->result.result != 0 || job->result.marks.size() != job->rows.size() + 1) return;
  {
    using Row = library::LibraryDb::MarkRow;
    auto& marks = job->result.marks;
    // Two notes (lines) that come to one page keep numbers of their own there.
    std::map<std::pair<int, std::uint32_t>, std::uint32_t> highest;
    std::set<std::tuple<int, std::uint32_t, std::uint32_t>> taken;
    for (std::size_t i = 0; i < job->rows.size(); ++i) {
      auto& key = highest[{job->rows[i].kind, marks[i].page}];
      key = std::max(key, job->rows[i].id);
    }
    std::vector<library::LibraryDb::KindAnchor> anchors;
    for (std::size_t i = 0; i < job->rows.size(); ++i) {
      Row& r = job->rows[i];
      const lxb::MarkPlace& m = marks[i];
      r.page = m.page;
      if (r.kind != Row::kLabel) {
        if (!taken.insert({r.kind, r.page, r.id}).second) {
          r.id = ++highest[{r.kind, r.page}];
          taken.insert({r.kind, r.page, r.id});
        }
      }
      if (r.kind == Row::kRemark) {
        r.x = std::to_string(std::lround(m.x));
        r.y = std::to_string(std::lround(m.y));
      } else if (r.kind == Row::kLine) {
        r.x = Percent(m.x);
        r.y = Percent(m.y);
        r.width = Percent(m.width);
      }
      anchors.push_back({r.kind, {r.page, r.kind == Row::kLabel ? 0 : r.id, PlaceOf(r), m.offset, m.length}});
    }
    const lxb::MarkPlace& current = marks.back();
    // The last-read page's anchor says which layout the marks are now placed in.
    anchors.push_back({3, {current.page, 0, lxb::LayoutKey(job->request.size), current.offset, 0}});
    auto* db = notInLibrary_ ? nullptr : services_.library;
    if (db && IdNumber() != 0) {
      (void)db->RewriteMarks(IdNumber(), job->rows, current.page, anchors);
      (void)db->SetTotalPages(IdNumber(), static_cast<std::uint32_t>(job->result.pageTotal));
    } else {
      shownPage_ = current.page;
    }
  }
}

void CWndBook::OnReflowed() {
  if (reflowThread_.joinable()) reflowThread_.join();
  std::shared_ptr<ReflowJob> job = std::move(reflow_);
  reflow_.reset();
  if (job) ApplyReflowedMarks(*job);
  if (job && job->result.result == 0 && job->loadResult == 0) {
    // The search and its text start again from the new file.
    pendingSearch_.reset();
    if (search_) search_->SearchCancel();
    if (contentThread_.joinable()) contentThread_.join();
    content_ = Content::kUnread;
    job->load->book.swap(job_->book);
    job_->textSize = job->load->textSize;
    Call("bookInfo", BookDescription());
  } else if (job) {
    app::LogFormat("重新排版失败: %d\n", job->result.result);
  }
  if (pendingSize_) {
    const lxb::TextSize size = *pendingSize_;
    pendingSize_.reset();
    if (job_ && job_->textSize && !(size == *job_->textSize))
      StartReflow(size, pendingPage_);
    else
      Call("bookInfo", BookDescription());
  }
}

}  // namespace reader
