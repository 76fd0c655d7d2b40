/*
 * Offers a library book to the IM companion, a shared library bound at run time, and brings an IM
 * client forward. ImCompanion::Start loads the library and creates its window; a paste command
 * then runs Paste, which looks up the book's resource id, has BuildShareText build the text and
 * passes it on through CompanionBinding. The function pointers filled by LoadCompanion are the
 * shared state: each wrapper tests its own, so Paste and Stop also run through when nothing was
 * loaded.
 */
#include "imbinding/CompanionBinding.h"

#include "app/RunLog.h"
#include "app/ServerUrls.h"
#include "app/Settings.h"
#include "bridge/Bridge.h"
#include "bridge/UrlEncode.h"
#include "library/LibraryDb.h"
#include "platform/Backend.h"

namespace imbinding {
namespace {

// A local path as a file address: every byte outside the unreserved set and '/'
// percent-encoded, so blanks, '#' and brackets stay inside the address.
std::string FileAddress(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  if (path.empty() || path.front() != '/') out += '/';
  // Unsigned, because a UTF-8 byte above 0x7F in a signed char would be negative and index outside
  // kHex. Byte 0xE4 gives c >> 4 = 14 and c & 15 = 4, so "%E4".
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::u16string> BuildShareText(std::string_view titleUtf8, const std::string& bookpath,
                                             std::uint32_t resid, std::string_view homePage,
                                             std::string_view borrowid) {
  size_t slash = homePage.find_last_of('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string id = std::to_string(resid);
  // The cut keeps the slash itself: "shop/index.do" with resid 7 gives
  // "shop/detail.do?id=7&borrowid=" and the encoded borrowid.
  std::string link = std::string(homePage.substr(0, slash + 1)) + "detail.do?id=" + id +
                     "&borrowid=" + bridge::UnreservedEncode(borrowid);
  std::string folder = bookpath;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // A title that fails to convert becomes empty; the text still has its three fields.
  std::u16string title = bridge::Utf8ToUtf16(titleUtf8).value_or(std::u16string());
  // Only the title needs this: in the cover address FileAddress has already turned these two
  // characters into %3C and %3E.
  for (char16_t& c : title) {
    if (c == u'<') c = u'\uFF1C';
    if (c == u'>') c = u'\uFF1E';
  }
  return u"<" + title + u"><" + bridge::AnsiToUtf16(FileAddress(folder + id + "/cover.jpg")) + u"><" +
         bridge::AnsiToUtf16(link) + u">";
}

// The reset comes first, so a failed load leaves no pointer from an earlier library. True means
// only that the library opened; a name it lacks shows up later, in that function's wrapper.
bool CompanionBinding::LoadCompanion(const std::string& programDir) {
  *this = CompanionBinding();
  // The two parts are joined as they are, so programDir must end with '/'.
  if (!module_.Open(programDir + kCompanionLibrary)) return false;
  create_ = module_.Function<SidletCreateFn>("CreateSidlet");
  close_ = module_.Function<SidletCloseFn>("CloseSidlet");
  addRes_ = module_.Function<SidletAddResFn>("AddRes");
  publishRes_ = module_.Function<SidletPublishResFn>("PublishRes");
  removeRes_ = module_.Function<SidletRemoveResFn>("RemoveRes");
  show_ = module_.Function<SidletShowFn>("ShowSidlet");
  logout_ = module_.Function<SidletLogoutFn>("Logout");
  unhook_ = module_.Function<SidletUnHookFn>("UnHook");
  return true;
}

std::int32_t CompanionBinding::CreateSidlet() { return create_ ? create_() : 0; }

std::int32_t CompanionBinding::CloseSidlet() {
  std::int32_t result = close_ ? close_() : 0;
  // A second close therefore returns 0 without entering the library, and creating again needs a
  // new LoadCompanion. The other six pointers stay set.
  create_ = nullptr;
  close_ = nullptr;
  return result;
}

std::int32_t CompanionBinding::AddRes(const std::u16string& text, std::int32_t hidden) {
  return addRes_ ? addRes_(text.c_str(), hidden) : 0;
}
std::int32_t CompanionBinding::PublishRes(const std::u16string& text) {
  return publishRes_ ? publishRes_(text.c_str()) : 0;
}
std::int32_t CompanionBinding::RemoveRes() { return removeRes_ ? removeRes_() : 0; }
std::int32_t CompanionBinding::ShowSidlet() { return show_ ? show_() : 0; }
void CompanionBinding::Logout() {
  if (logout_) logout_();
}
std::int32_t CompanionBinding::UnHook() { return unhook_ ? unhook_() : 0; }

// Keeps a reference to services, which must outlive this object.
ImCompanion::ImCompanion(const app::AppServices& services, ImClients clients)
    : services_(services), clients_(std::move(clients)) {}

void ImCompanion::AddCommands(bridge::CommandTable& table) {
  // The handler captures this, so the object must stay in place as long as the table can call it.
  // Paste's result is dropped here.
  table.Doc("paste", bridge::Compare::kExact, [this](const bridge::ArgumentDocument& d) { (void)Paste(d); });
}

void ImCompanion::Start() {
  if (!binding_.LoadCompanion(services_.programDir)) {
    app::LogFormat("IM伴侣库未加载: %s\n", binding_.LoadError().c_str());
    return;
  }
  // Always made once loaded, so that the UnHook and CloseSidlet of the stop have a
  // companion behind them. The library itself stays off where its windows cannot
  // live (no display of ours, or none with X11 windows to sit on); the log says why.
  if (binding_.CreateSidlet() != 0) {
    app::Log("IM伴侣窗口已创建\n");
    return;
  }
  // These checks only choose the log text. The null test must come first, since the later branches
  // call through backend.
  platform::Backend* backend = services_.backend;
  if (!backend || !backend->HasDisplay()) {
    app::Log("IM伴侣窗口未启动: 没有显示\n");
  } else if (!backend->Windows()) {
    app::Log("IM伴侣窗口未启动: 桌面没有X11窗口 (Wayland会话需要XWayland)\n");
  } else {
    app::Log("IM伴侣窗口创建失败\n");
  }
}

// UnHook stays bound after CloseSidlet, so only this order keeps it from being called on a closed
// companion.
void ImCompanion::Stop() {
  (void)binding_.UnHook();
  (void)binding_.CloseSidlet();
}

int ImCompanion::Paste(const bridge::ArgumentDocument& doc) {
  if (!doc.HasChild("cmd")) return -1;
  auto word = [&](const char* name) { return bridge::FirstToken(doc.ChildAttr("cmd", name)); };
  std::string type = word("type"), title = word("title"), id = word("id"), borrowid = word("borrowid");
  if (!services_.settings || !services_.urls) return -1;
  library::BookRecord book;
  long bookId = bridge::DecimalToLong(id);
  // A book that is not in the library is still handed over, with resource id 0, and
  // the IM client still comes forward.
  std::uint32_t resid = 0;
  // The sign is tested before the cast, as -1 would otherwise become id 4294967295.
  if (bookId > 0 && services_.library && services_.library->GetBook(static_cast<std::uint32_t>(bookId), &book) == 0) {
    resid = book.resid;
  } else {
    app::LogFormat("paste: 书 %s 不在书库中\n", id.c_str());
  }
  auto text =
      BuildShareText(title, services_.settings->bookpath, resid, bridge::Utf16ToAnsi(services_.urls->weblib), borrowid);
  // Leaves before the IM client is activated, so nothing comes forward without a text.
  if (!text) return -1;
  (void)binding_.AddRes(*text, 0);
  (void)clients_.ActivateImClient(ImClientCode(type));
  // Both results above are ignored: 0 says that the text was built, even if no library took it.
  return 0;
}

}  // namespace imbinding
