#include "bridge/FlashHost.h"

#include "platform/AsciiCase.h"
#include "platform/MovieControl.h"
#include "platform/Utf.h"

namespace bridge {

CommandTable& CommandTable::None(const char* name, Compare compare, NoArg run) {
  rows_.push_back(Row{name, compare, std::move(run), {}, {}, {}, {}, {}});
  return *this;
}

CommandTable& CommandTable::Plain(const char* name, Compare compare, PlainArg run) {
  rows_.push_back(Row{name, compare, {}, std::move(run), {}, {}, {}, {}});
  return *this;
}

CommandTable& CommandTable::Doc(const char* name, Compare compare, DocArg run, const char* root) {
  rows_.push_back(Row{name, compare, {}, {}, std::move(run), root, {}, {}});
  return *this;
}

CommandTable& CommandTable::Doc(const char* name, Compare compare, OptionalDocArg run, const char* root) {
  rows_.push_back(Row{name, compare, {}, {}, {}, root, std::move(run), {}});
  return *this;
}

CommandTable& CommandTable::Raw(const char* name, Compare compare, RawArg run) {
  rows_.push_back(Row{name, compare, {}, {}, {}, {}, {}, std::move(run)});
  return *this;
}

bool CommandTable::Dispatch(const Request& request) const {
  for (const auto& row : rows_) {
    bool match =
        row.compare == Compare::kExact ? row.name == request.name : platform::EqualsNoCase(row.name, request.name);
    if (!match) continue;
    if (row.raw) {
      row.raw(request);
    } else if (row.none) {
      row.none();
    } else if (row.plain) {
      if (request.argument) row.plain(*request.argument);
    } else if (request.argument) {
      auto doc = ParseArgumentDocument(*request.argument, row.root.c_str());
      if (doc && row.doc) row.doc(*doc);
      if (doc && row.optionalDoc) row.optionalDoc(doc);
    }
    return true;
  }
  return false;
}

FlashHost::FlashHost(platform::Backend& backend, platform::WindowSpec spec)
    : backend_(backend), spec_(std::move(spec)) {}

FlashHost::~FlashHost() = default;

void FlashHost::Create() {
  if (window_) return;
  window_ = backend_.CreateHostWindow(spec_, this);
  if (!window_) return;
  if (auto* movie = window_->Movie())
    movie->SetFlashCallHandler([this](const std::u16string& request) { OnFlashCall(request); });
}

void FlashHost::Destroy() { window_.reset(); }

void FlashHost::LoadMovie(const std::u16string& path) {
  if (auto* movie = Movie()) movie->LoadMovie(path);
}

void FlashHost::SetBackgroundColour(const std::u16string& colour) {
  if (auto* movie = Movie()) movie->SetBGColor(colour);
}

void FlashHost::DeliverCall(const std::u16string& call) { bridge::DeliverCall(Movie(), call); }

void FlashHost::Call(std::string_view callback, const std::vector<std::string>& args) {
  std::vector<std::u16string> wide;
  wide.reserve(args.size());
  for (const auto& a : args) {
    // Each argument is the text of its string element: made well-formed, then escaped,
    // so that titles and folders with '<', '&' or quotes arrive as they are.
    auto w = Utf8ToUtf16(EscapeXmlText(platform::Utf8Replacing(a, /*keepSurrogates=*/true)));
    if (!w) return;  // not convertible: the answer is abandoned
    wide.push_back(std::move(*w));
  }
  auto name = Utf8ToUtf16(callback);
  if (!name) return;
  DeliverCall(BuildCall(*name, wide));
}

bool FlashHost::DeliverPayload(std::u16string_view callback, std::string_view payloadUtf8, bool escape) {
  return bridge::DeliverPayload(Movie(), callback, payloadUtf8, escape);
}

void FlashHost::OnFlashCall(const std::u16string& request) {
  auto req = ReadRequest(request);
  if (!req) return;
  Commands().Dispatch(*req);
}

AuxWindowHandshake::AuxWindowHandshake(FlashHost& host, std::function<platform::WindowId()> mainWindow,
                                       std::uint32_t closeMessage, int aboutCommand)
    : host_(host), mainWindow_(std::move(mainWindow)), closeMessage_(closeMessage), aboutCommand_(aboutCommand) {}

void AuxWindowHandshake::AddTo(CommandTable& table, Compare compare) {
  table.None("miniWindow", compare, [this] { MiniWindow(); })
      .None("closeWindow", compare, [this] { CloseWindow(); })
      .None("callvcmaxWindow", compare, [this] { CallMaxWindow(); })
      .None("callvcnormalWindow", compare, [this] { CallNormalWindow(); })
      .None("toabout", compare, [this] { ToAbout(); });
}

void AuxWindowHandshake::MiniWindow() {
  if (auto* w = host_.Wnd()) w->Minimize();
}

void AuxWindowHandshake::CloseWindow() {
  platform::Message msg;
  msg.id = closeMessage_;
  host_.Backend().Loop().Post(mainWindow_(), std::move(msg));
}

void AuxWindowHandshake::CallMaxWindow(const std::vector<std::string>& answer) {
  auto* w = host_.Wnd();
  if (!w) return;
  if (!maximized_) {
    saved_ = w->GetRect();
    auto area = host_.Backend().Desktop().WorkArea();
    w->SetTopmost(false);
    w->Move(platform::Rect{0, 0, area.width, area.height - 1});
    maximized_ = true;
  }
  host_.Call("vcsetmaxWindow", answer);
}

void AuxWindowHandshake::CallNormalWindow() {
  auto* w = host_.Wnd();
  if (!w) return;
  if (maximized_) {
    w->Move(saved_);
    w->SetTopmost(true);
    maximized_ = false;
  }
  host_.Call("vcsetnormalWindow");
}

void AuxWindowHandshake::ToAbout() {
  platform::Message msg;
  msg.id = platform::kMsgCommand;
  msg.wparam = aboutCommand_;
  host_.Backend().Loop().Post(mainWindow_(), std::move(msg));
}

}  // namespace bridge
