#include "online/BookFeedback.h"

#include <charconv>

#include "app/Messages.h"
#include "bridge/Bridge.h"
#include "bridge/UrlEncode.h"
#include "online/HttpQuery.h"

namespace online {

std::string ScoreText(float result) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(result), std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";
  return std::string(text, end);
}

std::string ReturnResultPayload(FeedbackKind kind, float result) {
  return std::string("<resulttype><result type=\"") + std::to_string(static_cast<int>(kind)) + "\" ret=\"" +
         (result == 0 ? "1" : "0") + "\"/></resulttype>";
}

std::string ScoreResultPayload(const std::string& bookId, float result) {
  return "<resulttype><result bookid=\"" + bridge::EscapeXmlText(bookId) + "\" score=\"" + ScoreText(result) +
         "\"/></resulttype>";
}

BookFeedback::BookFeedback(platform::EventLoop& loop, std::function<std::string()> statHost)
    : loop_(loop), statHost_(std::move(statHost)) {}

BookFeedback::~BookFeedback() { Stop(); }

void BookFeedback::Stop() { workers_.Stop(); }

void BookFeedback::AddCommands(bridge::CommandTable& table, std::function<platform::WindowId()> window,
                               std::function<std::string()> bookId) {
  using bridge::Compare;
  using bridge::UnreservedEncode;
  table
      .Doc("bookRequest", Compare::kExact,
           [this, window](const bridge::ArgumentDocument& d) {
             Send(
                 window(),
                 statHost_() + "/common/sample_feedback.jsp?type=0&content=" + bridge::FormEncode(d.Attr("bookname")),
                 [](float r) { return ReturnResultPayload(FeedbackKind::kBookRequest, r); }, u"returnResult");
           })
      .Doc("scoreRequest", Compare::kExact,
           [this, window, bookId](const bridge::ArgumentDocument&) {
             std::string id = bookId();
             Send(
                 window(), statHost_() + "/common/sampledig.jsp?resid=" + UnreservedEncode(id),
                 [id](float r) { return ScoreResultPayload(id, r); }, u"scoreResult");
           })
      .Doc("addScore", Compare::kExact,
           [this, window, bookId](const bridge::ArgumentDocument& d) {
             Send(
                 window(),
                 statHost_() + "/common/sampledig.jsp?resid=" + UnreservedEncode(bookId()) +
                     "&score=" + UnreservedEncode(d.Attr("score")),
                 [](float r) { return ReturnResultPayload(FeedbackKind::kAddScore, r); }, u"returnResult");
           })
      .Doc("addComment", Compare::kExact, [this, window, bookId](const bridge::ArgumentDocument& d) {
        Send(
            window(),
            statHost_() + "/comment.do?id=" + UnreservedEncode(bookId()) +
                "&comment=" + bridge::FormEncode(d.Attr("comment")),
            [](float r) { return ReturnResultPayload(FeedbackKind::kAddComment, r); }, u"returnResult");
      });
}

void BookFeedback::Send(platform::WindowId window, std::string address, std::function<std::string(float)> payload,
                        std::u16string callback) {
  auto* loop = &loop_;
  workers_.Start([loop, window, address = std::move(address), payload = std::move(payload),
                  callback = std::move(callback)](const std::atomic<bool>& cancel) {
    QueryOptions options;
    options.cancel = &cancel;
    const float result = HttpQuery(address, {}, options);
    if (cancel.load()) return;
    auto call = bridge::BuildPayloadCall(callback, payload(result), /*escape=*/false);
    if (!call) return;
    platform::Message msg;
    msg.id = app::MSG_DELIVER_CALL;
    msg.payload = std::make_unique<app::TextPayload>(std::move(*call));
    loop->Post(window, std::move(msg));
  });
}

}  // namespace online
