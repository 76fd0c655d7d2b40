#include "reader/window/WndBook.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/Messages.h"
#include "app/ResourceIndex.h"
#include "app/RunLog.h"
#include "app/Settings.h"
#include "app/StoreFeedback.h"
#include "library/LibraryDb.h"
#include "platform/Thread.h"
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
std::int32_t Int32(const std::string& text) { return static_cast<std::int32_t>(bridge::DecimalToLong(text)); }

std::string FolderOf(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

}  // namespace

CWndBook::CWndBook(ReaderHost& host, std::string bookId, std::string bookPath, bool notInLibrary)
    : bridge::FlashHost(host.Backend(), platform::WindowSpec{"reader",
                                                             u"阅读窗口",
                                                             {0, 0, kWidth, kHeight},
                                                             platform::WindowContent::kMovie,
                                                             true,
                                                             false,
                                                             platform::kNoWindow}),
      host_(host),
      bookId_(std::move(bookId)),
      bookPath_(std::move(bookPath)),
      notInLibrary_(notInLibrary) {
  BuildCommands();
}

CWndBook::~CWndBook() {
  // The thread owns nothing of the window and never waits for the user-interface
  // thread, so waiting here is bounded by the file reads of one load.
  if (loadThread_.joinable()) loadThread_.join();
  // Ends a running search before the book it reads goes.
  search_.reset();
  Destroy();
}

bool CWndBook::Create() {
  if (bookId_.empty() || bookPath_.empty()) return false;
  FlashHost::Create();
  window_->SetIcon(host_.ProgramDirectory() + "res/Lexora.png");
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
    try {
      window_->BringToFront();
      if (Movie()) {
        LoadMovie(host_.Resources().bookswf);
        auto area = backend_.Desktop().WorkArea();
        platform::Rect r{0, 0, kWidth, kHeight};
        if (area.width > kWidth && area.height > kHeight) {
          r.x = (area.width - kWidth) / 2;
          r.y = (area.height - kHeight) / 2;
        }
        window_->Move(r);
      }
      window_->Show();
    } catch (...) {
    }
  } else {
    app::LogFormat("book处理失败: %d\n", result);
    PostToMain(app::MSG_READER_CLOSED);
  }
}

void CWndBook::OnSearchCall(std::u16string call) {
  platform::Message msg;
  msg.id = app::MSG_DELIVER_CALL;
  msg.payload = std::make_unique<app::TextPayload>(std::move(call));
  backend_.Loop().Post(self_, std::move(msg));
}

void CWndBook::OnHighlightCall(std::u16string call) { DeliverCall(call); }

void CWndBook::OnClose() { PostToMain(app::MSG_READER_CLOSED); }

bool CWndBook::OnActivate(bool active, platform::WindowId other) {
  return !(!active && other != platform::kNoWindow && other == host_.MainWindowId());
}

void CWndBook::OnMouseMove(platform::Point screen) {
  if (!captured_ || !moving_ || !window_) return;
  auto r = window_->GetRect();
  if (grab_.x == -1 && grab_.y == -1) grab_ = platform::Point{screen.x - r.x, screen.y - r.y};
  window_->Move(platform::Rect{screen.x - grab_.x, screen.y - grab_.y, r.width, r.height});
}

void CWndBook::OnLeftButtonUp() {
  if (!captured_) return;
  if (window_) window_->ReleaseMouse();
  grab_ = platform::Point{-1, -1};
  captured_ = false;
  moving_ = false;
}

bool CWndBook::OnKey(platform::Key key) {
  // Enter goes on to the movie (its search box submits with it).
  if (key == platform::Key::kEscape) {
    escMinimized_ = true;
    if (window_) window_->Minimize();
    return true;
  }
  return false;
}

// ---- commands ----

void CWndBook::BuildCommands() {
  auto nothing = [](const std::string&) {};
  commands_.None("getBook", Compare::kAnyCase, [this] { GetBook(); })
      .None("shownexttips", Compare::kExact, [this] { host_.Settings().shownexttips = false; })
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
      .Plain("Search", Compare::kExact,
             [this](const std::string& words) {
               if (search_ && job_ && !loading_) search_->Search(BookContentIndex(*job_), words);
             })
      .Doc(
          "searchHightLight", Compare::kExact,
          [this](const bridge::ArgumentDocument& d) {
            if (search_) search_->SearchHightLight(Low32(d.Attr("pageNo")));
          },
          "hightlightRequest")
      .None("SearchCancel", Compare::kExact,
            [this] {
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
      .Doc(
          "drawLine", Compare::kExact, [this](const bridge::ArgumentDocument& d) { DrawLine(d); }, "line")
      .Doc(
          "clearLine", Compare::kExact, [this](const bridge::ArgumentDocument& d) { ClearLine(d); }, "line")
      .Doc(
          "clearPageLines", Compare::kExact, [this](const bridge::ArgumentDocument& d) { ClearPageLines(d); }, "line");
  // The store's feedback about this book: bookRequest, scoreRequest, addScore, addComment.
  if (auto* feedback = host_.Services().feedback)
    feedback->AddCommands(
        commands_, [this] { return Id(); }, [this] { return bookId_; });
}

std::vector<std::string> CWndBook::BookDescription() {
  std::uint32_t id = IdNumber();
  std::uint32_t page = 0;
  BookRecord record;
  bool found = false;
  std::string isdouble;
  std::int32_t scale = 100;
  if (auto* db = host_.Library()) {
    if (db->GetCurPage(id, page) != 0) page = 0;
    found = db->GetBook(id, &record) == 0;
    db->LoadReadHabit(isdouble, scale);
  }
  if (isdouble.empty()) {
    isdouble = "true";
    scale = 100;
  }
  const auto& s = host_.Settings();
  std::string programDir = host_.ProgramDirectory();
  while (!programDir.empty() && programDir.back() == '/') programDir.pop_back();
  return {
      std::to_string(id) + "-" + std::to_string(found ? record.resid : 0),
      FolderOf(bookPath_),
      std::to_string(page),
      found ? record.name : std::string(),
      found ? record.author : std::string(),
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
  };
}

void CWndBook::GetBook() { Call("bookInfo", BookDescription()); }

void CWndBook::GetBookStream(const std::string& block) {
  if (!job_ || loading_) return;
  // Without a page service the answer names no address and the block goes nowhere.
  auto* pages = host_.Services().pageServer;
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
  if (auto* db = host_.Library()) db->AddLabel(id, static_cast<std::uint32_t>(page));
  Call("saveLabelOK");
}

void CWndBook::RemoveLabel(const bridge::ArgumentDocument& doc) {
  std::uint32_t page = Low32(doc.Attr("pageno"));
  std::uint32_t id = IdNumber();
  if (page == 0 || id == 0) return;
  if (auto* db = host_.Library()) db->DeleteLabel(id, page);
}

void CWndBook::SaveRemark(const bridge::ArgumentDocument& doc) {
  if (!doc.HasChild("remark")) return;
  RemarkRecord r;
  r.bookid = IdNumber();
  r.page = Low32(doc.ChildAttr("remark", "pageno"));
  r.markid = Low32(doc.ChildAttr("remark", "markid"));
  r.markx = Int32(doc.ChildAttr("remark", "markx"));
  r.marky = Int32(doc.ChildAttr("remark", "marky"));
  r.text = doc.ChildAttr("remark", "text");
  if (r.page == 0 || r.bookid == 0) return;
  if (auto* db = host_.Library()) db->SaveRemark(r);
  Call("saveRemarkOK");
}

void CWndBook::RemoveRemark(const bridge::ArgumentDocument& doc) {
  if (!doc.HasChild("remark")) return;
  std::uint32_t page = Low32(doc.ChildAttr("remark", "pageno"));
  std::uint32_t id = IdNumber();
  if (page == 0 || id == 0) return;
  if (auto* db = host_.Library()) db->DeleteRemark(id, page, Low32(doc.ChildAttr("remark", "markid")));
}

// The three lists: rows of the book's id in the order the database gives them. A
// failed read keeps the rows read so far.
namespace {
template <typename Record, typename Row>
std::string BuildList(LibraryDb* db, int (LibraryDb::*list)(std::uint32_t, std::vector<Record>&), std::uint32_t id,
                      const std::string& open, const char* close, Row row) {
  std::vector<Record> records;
  if (db) (void)(db->*list)(id, records);
  std::string rows;
  for (const Record& r : records) rows += row(r);
  return open + " count=\"" + std::to_string(records.size()) + "\">" + rows + close;
}
}  // namespace

std::string CWndBook::LabelList() {
  return BuildList(host_.Library(), &LibraryDb::ListLabels, IdNumber(), "<labels bookid=\"" + bookId_ + "\"",
                   "</labels>",
                   [](const LabelRecord& r) { return "<label  pageno=\"" + std::to_string(r.page) + "\" />"; });
}

std::string CWndBook::RemarkList() {
  return BuildList(host_.Library(), &LibraryDb::ListRemarks, IdNumber(), "<remarks bookid=\"" + bookId_ + "\"",
                   "</remarks>", [](const RemarkRecord& r) {
                     return "<remark text =\"" + bridge::EscapeXmlText(r.text) + "\" pageno=\"" +
                            std::to_string(r.page) + "\" id=\"" + std::to_string(r.markid) + "\" markx=\"" +
                            std::to_string(r.markx) + "\" marky=\"" + std::to_string(r.marky) + "\" />";
                   });
}

std::string CWndBook::LineList() {
  return BuildList(host_.Library(), &LibraryDb::ListLines, IdNumber(), "<lines bookid=\"" + bookId_ + "\"", "</lines>",
                   [](const LineRecord& r) {
                     return "<line page =\"" + std::to_string(r.pageno) + "\" id=\"" + std::to_string(r.lineid) +
                            "\" x=\"" + r.x + "\" y=\"" + r.y + "\" width=\"" + r.width + "\" type=\"" + r.type +
                            "\" style=\"" + r.style + "\" color=\"" + r.color + "\" />";
                   });
}

void CWndBook::DeliverList(const char* callback, const std::string& list) {
  DeliverPayload(bridge::U16(callback), list, /*escape=*/false);
}

void CWndBook::Config() {
  const auto& res = host_.Resources();
  std::u16string config = u"<?xml version=\"1.0\" encoding=\"utf-8\" ?><config infopath=\"" + res.infopath +
                          u"\" logopath=\"" + res.logopath + u"\" logourl=\"" + res.logourl + u"\" logotips=\"" +
                          res.logotips + u"\" container=\"vc\"/>";
  DeliverPayload(u"configresult", bridge::Utf16ToUtf8(config), /*escape=*/true);
}

void CWndBook::ReturnToMain() {
  auto* main = host_.MainWindow();
  if (!main) return;
  if (main->IsMinimized()) {
    main->Restore();
  } else {
    main->BringToFront();
    main->SetForeground();
  }
}

void CWndBook::StartMove() {
  moving_ = true;
  if (!captured_) {
    captured_ = true;
    if (window_) window_->CaptureMouse();
  }
}

void CWndBook::CloseWindow(const std::string& arg) {
  if (auto doc = bridge::ParseArgumentDocument(arg, "close")) {
    if (auto* db = host_.Library()) {
      db->SetCurPage(IdNumber(), Low32(doc->Attr("pagenum")));
      db->SaveReadHabit(doc->Attr("isdouble"), Int32(doc->Attr("scale")));
    }
  }
  PostToMain(app::MSG_READER_CLOSED);
}

void CWndBook::CallMaxWindow() {
  if (!window_) return;
  auto area = backend_.Desktop().WorkArea();
  if (!maximized_) {
    savedRect_ = window_->GetRect();
    window_->SetTopmost(false);
    window_->Move(platform::Rect{0, 0, area.width, area.height - 1});
    maximized_ = true;
  }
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

void CWndBook::PrintScreen(const bridge::ArgumentDocument& doc) {
  if (!window_) return;
  auto r = window_->GetRect();
  int xmin = Int32(doc.Attr("xmin")), xmax = Int32(doc.Attr("xmax"));
  int ymin = Int32(doc.Attr("ymin")), ymax = Int32(doc.Attr("ymax"));
  // The movie's numbers are not trusted to stay on the screen: the rectangle is cut to
  // it, so a wild value cannot ask for a huge picture.
  auto screen = backend_.Desktop().ScreenSize();
  auto clamp = [](long v, long lo, long hi) { return v < lo ? lo : (v > hi ? hi : v); };
  long left = clamp(long{r.x} + xmin, screen.x, long{screen.x} + screen.width);
  long right = clamp(long{r.x} + xmax, screen.x, long{screen.x} + screen.width);
  long top = clamp(long{r.y} + ymin, screen.y, long{screen.y} + screen.height);
  long bottom = clamp(long{r.y} + ymax, screen.y, long{screen.y} + screen.height);

  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  std::string temp = (ec ? std::string(".") : cwd.string()) + "/ps.bmp";
  if (right > left && bottom > top) {
    auto image =
        CaptureScreen(backend_, platform::Rect{static_cast<int>(left), static_cast<int>(top),
                                               static_cast<int>(right - left), static_cast<int>(bottom - top)});
    if (!image) {
      backend_.Dialog().MessageBox(Id(), u"null", u"");
    } else {
      WriteBmpFile(temp, *image);
    }
  }
  auto chosen = backend_.Dialog().SaveFile(Id(), u"", "", {platform::FileFilter{u"支持的图像文件(*.bmp)", "*.bmp"}});
  if (chosen && !chosen->empty()) {
    std::string target = *chosen;
    auto name = std::filesystem::path(target).filename().string();
    if (name.find('.') == std::string::npos) target += ".bmp";
    std::error_code copyError;
    std::filesystem::copy_file(temp, target, std::filesystem::copy_options::overwrite_existing, copyError);
    std::filesystem::remove(temp, copyError);
  }
  if (!ec) std::filesystem::current_path(cwd, ec);
}

void CWndBook::DrawLine(const bridge::ArgumentDocument& doc) {
  LineRecord line;
  line.bookid = Low32(doc.Attr("bookid"));
  line.pageno = Low32(doc.Attr("page"));
  line.lineid = Low32(doc.Attr("id"));
  line.x = doc.Attr("x");
  line.y = doc.Attr("y");
  line.width = doc.Attr("width");
  line.style = doc.Attr("style");
  line.color = doc.Attr("color");
  if (line.bookid == 0 || line.pageno == 0) return;
  if (auto* db = host_.Library()) db->SaveLine(line);
}

void CWndBook::ClearLine(const bridge::ArgumentDocument& doc) {
  std::uint32_t bookid = Low32(doc.Attr("bookid")), page = Low32(doc.Attr("page"));
  if (bookid == 0 || page == 0) return;
  if (auto* db = host_.Library()) db->DeleteLine(bookid, page, Low32(doc.Attr("id")));
}

void CWndBook::ClearPageLines(const bridge::ArgumentDocument& doc) {
  std::uint32_t bookid = Low32(doc.Attr("bookid")), page = Low32(doc.Attr("page"));
  if (bookid == 0 || page == 0) return;
  if (auto* db = host_.Library()) db->DeletePageLines(bookid, page);
}

}  // namespace reader
