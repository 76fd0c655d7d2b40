#include "online/HttpQuery.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "bridge/Bridge.h"
#include "net/Http.h"
#include "platform/AsciiCase.h"

namespace online {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number at the start of the text (leading white space, sign,
// digits, fraction, exponent); 0 when there is none. Only decimal forms are read: no
// "inf", "nan" or hexadecimal, whatever the C library would take.
double ReadDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      i = j;
      while (i < text.size() && IsDigit(text[i])) ++i;
    }
  }
  std::string number(text.substr(start, i - start));
  return std::strtod(number.c_str(), nullptr);  // only the checked form reaches it
}

// The stopping piece's number: 0, or a / b for "a,b". A b that reads as zero gives 0
// (not an infinity or a NaN), and so does a ratio a float cannot hold.
float Ratio(std::string_view piece) {
  const size_t comma = piece.find(',');
  if (comma == std::string_view::npos) return 0;
  const std::string_view after = piece.substr(comma + 1);
  if (after == "0") return 0;
  const double b = ReadDecimal(after);
  if (b == 0) return 0;
  const double ratio = ReadDecimal(piece.substr(0, comma)) / b;
  if (!std::isfinite(ratio) || std::fabs(ratio) > FLT_MAX) return kNoAcknowledgement;
  return static_cast<float>(ratio);
}

}  // namespace

bool AnswerReader::Look(std::string_view piece) {
  // As text: a NUL ends it.
  piece = piece.substr(0, piece.find('\0'));
  const bool stop = piece.find("SUCCESS") != std::string_view::npos ||
                    (piece.find(',') != std::string_view::npos && piece.find("html") == std::string_view::npos) ||
                    bridge::DecimalToLong(piece) == 1;
  if (!stop) return false;
  stopped_ = true;
  result_ = Ratio(piece);
  return true;
}

bool AnswerReader::Feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    const size_t take = std::min(bytes.size(), kPieceSize - pending_.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() == kPieceSize) {
      Look(pending_);
      pending_.clear();
    }
  }
  return !stopped_;
}

float AnswerReader::Finish() {
  if (!stopped_ && !pending_.empty()) Look(pending_);
  pending_.clear();
  return result_;
}

float ReadAnswer(std::string_view body) {
  AnswerReader reader;
  reader.Feed(body);
  return reader.Finish();
}

float HttpQuery(const std::string& address, std::u16string_view body, const QueryOptions& options) {
  // Only an http address with a host is sent (https too: the statistics host may be
  // served that way).
  const bool http = platform::HasNoCaseAt(address, 0, "http://");
  const bool https = platform::HasNoCaseAt(address, 0, "https://");
  if (!http && !https) return kNotHttp;
  const std::string_view rest = std::string_view(address).substr(http ? 7 : 8);
  const size_t hostEnd = rest.find_first_of("/?#");
  if (rest.substr(0, hostEnd).empty() || rest.find_first_of(" \t\r\n") != std::string_view::npos) return kNotHttp;

  net::HttpRequest request;
  request.method = "GET";
  request.url = address;
  if (!body.empty()) {
    std::string utf8 = bridge::Utf16ToUtf8(body);
    if (utf8.size() + 1 >= kMaxBodyBytes) {
      if (options.showMessage) options.showMessage(kBodyTooLongText);
      return kNoAcknowledgement;
    }
    request.body = std::move(utf8);
  }
  request.connectTimeoutMs = kConnectTimeoutMs;
  // Reading has no limit of its own unless the caller sets one (0 is none to libcurl).
  request.timeoutMs = options.totalTimeoutMs;
  request.timeoutSeconds = 0;
  request.followRedirects = false;
  request.cancel = options.cancel;
  AnswerReader reader;
  request.onBody = [&reader](std::string_view bytes) { return reader.Feed(bytes); };

  net::HttpResult result = net::Perform(request);
  if (!result.answered && !result.headersSeen && !reader.Stopped()) {
    // Only a handle that could not be made counts as no connection: libcurl opens the
    // connection while it sends, so a server out of reach fails the sending.
    return result.error == "Failed initialization" ? kNoConnection : kSendFailed;
  }
  // An answer that broke off is read as far as it came.
  return reader.Finish();
}

}  // namespace online
