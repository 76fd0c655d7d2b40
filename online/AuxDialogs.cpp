#include "online/AuxDialogs.h"

#include "app/Messages.h"
#include "app/ResourceIndex.h"
#include "app/Settings.h"
#include "app/StoreFeedback.h"
#include "bridge/Bridge.h"

namespace online {
namespace {

using bridge::Compare;

platform::WindowSpec DialogSpec(const char* role, const char16_t* title, platform::WindowId owner) {
  platform::WindowSpec spec;
  spec.role = role;
  spec.title = title;
  spec.content = platform::WindowContent::kMovie;
  spec.taskbar = true;  // an application window: it has a taskbar button
  spec.decorated = false;
  spec.owner = owner;
  return spec;
}

std::string Attr(std::string_view value) { return bridge::EscapeXmlText(value); }

}  // namespace

platform::Rect AuxDialogRect(const platform::Rect& area, int width, int height) {
  if (area.width > width && area.height > height)
    return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
  return {0, 0, width, height};
}

// ---- shared ----

CAuxMovieDialog::CAuxMovieDialog(const app::AppServices& services, platform::WindowSpec spec,
                                 std::function<platform::WindowId()> mainWindow, std::uint32_t closeMessage)
    : bridge::FlashHost(*services.backend, std::move(spec)),
      services_(services),
      handshake_(*this, std::move(mainWindow), closeMessage, app::kCmdAbout) {}

bool CAuxMovieDialog::Open(const std::u16string& moviePath, int width, int height) {
  spec_.rect = AuxDialogRect(backend_.Desktop().WorkArea(), width, height);
  Create();
  auto* w = Wnd();
  if (!w) return false;
  w->SetIcon(services_.programDir + "res/Lexora.png");
  w->SetTitle(spec_.title);
  w->BringToFront();
  LoadMovie(moviePath);
  w->Move(spec_.rect);
  w->Show();
  return true;
}

std::intptr_t CAuxMovieDialog::OnMessage(platform::Message& msg) {
  // Answers of the feedback workers.
  if (msg.id == app::MSG_DELIVER_CALL) {
    if (auto* call = dynamic_cast<app::TextPayload*>(msg.payload.get())) DeliverCall(call->text);
    msg.payload.reset();
  } else if (msg.id == platform::kMsgClose) {
    OnClose();
  }
  return 0;
}

void CAuxMovieDialog::StartMove() {
  dragArmed_ = true;
  if (!dragActive_ && Wnd()) {
    dragActive_ = true;
    Wnd()->CaptureMouse();
  }
}

void CAuxMovieDialog::OnMouseMove(platform::Point p) {
  auto* w = Wnd();
  if (!dragArmed_ || !dragActive_ || !w) return;
  auto r = w->GetRect();
  if (grab_.x == -1 && grab_.y == -1) grab_ = platform::Point{p.x - r.x, p.y - r.y};
  w->Move(platform::Rect{p.x - grab_.x, p.y - grab_.y, r.width, r.height});
}

void CAuxMovieDialog::OnLeftButtonUp() {
  if (!dragArmed_) return;
  if (auto* w = Wnd()) w->ReleaseMouse();
  grab_ = platform::Point{-1, -1};
  dragArmed_ = false;
  dragActive_ = false;
}

// ---- search ----

CDLGSearch::CDLGSearch(const app::AppServices& services, std::function<platform::WindowId()> mainWindow,
                       SearchWindowTexts texts)
    : CAuxMovieDialog(services, DialogSpec("search", u"全文搜索窗口", mainWindow()), mainWindow,
                      app::MSG_SEARCH_CLOSED),
      texts_(std::move(texts)) {
  commands_.None("info", Compare::kAnyCase, [this] { DeliverPayload(u"getinfo", InfoPayload()); })
      .None("startMove", Compare::kExact, [this] { StartMove(); })
      .None("miniWindow", Compare::kExact, [this] { handshake_.MiniWindow(); })
      .None("closeWindow", Compare::kExact, [this] { handshake_.CloseWindow(); })
      .None("callvcmaxWindow", Compare::kExact, [this] { handshake_.CallMaxWindow(); })
      .None("callvcnormalWindow", Compare::kExact, [this] { handshake_.CallNormalWindow(); })
      .None("toabout", Compare::kExact, [this] { handshake_.ToAbout(); });
  if (services.feedback)
    services.feedback->AddCommands(
        commands_, [this] { return Id(); }, [this] { return texts_.bid; });
}

bool CDLGSearch::Open() { return CAuxMovieDialog::Open(services_.resources->searchswf, kWidth, kHeight); }

std::string CDLGSearch::InfoPayload() const {
  return "<getinfo k=\"" + Attr(texts_.k) + "\" v=\"" + Attr(texts_.v) + "\" key=\"" + Attr(texts_.key) + "\" bid=\"" +
         Attr(texts_.bid) + "\" host=\"" + Attr(texts_.host) + "\"/>";
}

// ---- trial reading ----

CDLGShidu::CDLGShidu(const app::AppServices& services, std::function<platform::WindowId()> mainWindow,
                     std::string bookId, std::string pageUrl)
    : CAuxMovieDialog(services, DialogSpec("shidu", u"试读窗口", mainWindow()), mainWindow, app::MSG_SHIDU_CLOSED),
      bookId_(std::move(bookId)),
      pageUrl_(std::move(pageUrl)) {
  commands_.None("getBookURL", Compare::kAnyCase, [this] { DeliverPayload(u"bookURLResult", BookUrlPayload()); })
      .None("config", Compare::kExact, [this] { DeliverPayload(u"configresult", ConfigPayload()); })
      .Plain("setcolor", Compare::kExact, [this](const std::string& c) { SetBackgroundColour(bridge::U16(c)); })
      .None("startMove", Compare::kExact, [this] { StartMove(); })
      .None("miniWindow", Compare::kExact, [this] { handshake_.MiniWindow(); })
      .None("closeWindow", Compare::kExact, [this] { handshake_.CloseWindow(); })
      .None("callvcmaxWindow", Compare::kExact, [this] { handshake_.CallMaxWindow({MaxWindowArgument()}); })
      .None("callvcnormalWindow", Compare::kExact, [this] { handshake_.CallNormalWindow(); })
      .None("toabout", Compare::kExact, [this] { handshake_.ToAbout(); });
}

bool CDLGShidu::Open() {
  if (pageUrl_.empty()) {
    Create();
    return Exists();
  }
  return CAuxMovieDialog::Open(services_.resources->shiduswf, kWidth, kHeight);
}

std::string CDLGShidu::BookUrlPayload() const {
  const auto& s = *services_.settings;
  return "<bookResult type=\"response\"> <book id=\"" + Attr(bookId_) + "\" url=\"" + Attr(pageUrl_) +
         "\" flipenabled=\"" + (s.showflip ? "true" : "false") + "\" colorid=\"" + std::to_string(s.colorid) +
         "\" customColor=\"" + Attr(s.setcolor) + "\"/> </bookResult>";
}

std::string CDLGShidu::ConfigPayload() const {
  const auto& r = *services_.resources;
  auto value = [](const std::u16string& text) { return Attr(bridge::Utf16ToUtf8(text)); };
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><config infopath=\"" + value(r.infopath) + "\" logopath=\"" +
         value(r.logopath) + "\" logourl=\"" + value(r.logourl) + "\" logotips=\"" + value(r.logotips) +
         "\" container=\"vcdemo\"/>";
}

std::string CDLGShidu::MaxWindowArgument() const {
  auto& desk = backend_.Desktop();
  return std::to_string(desk.ScreenSize().height - (desk.WorkArea().height - 1));
}

}  // namespace online
