// The plain request helper of the usage reports and the book feedback: one GET to the
// statistics host, whose answer is read as one number that callers compare with 0.
//
// Answers the store gives: a text holding "SUCCESS", a leading 1, or two numbers
// "a,b". The answer is looked at in pieces of kPieceSize bytes (the last one shorter),
// each on its own, as text up to its first NUL byte; reading stops at the first piece
// that
//   - holds "SUCCESS", or
//   - holds "," and not "html" (an error page with commas is no ratio), or
//   - begins with the decimal number 1.
// The stopping piece gives 0, or a / b when it holds "a,b" and b is not zero.
//
// Threads: any but the user-interface thread; a call blocks until the answer is read
// or the request fails (connect time-out kConnectTimeoutMs).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace online {

inline constexpr long kConnectTimeoutMs = 500;
inline constexpr std::size_t kPieceSize = 8190;
// A body of this many UTF-8 bytes, its terminating NUL counted, is refused.
inline constexpr std::size_t kMaxBodyBytes = 1024;
inline constexpr const char16_t* kBodyTooLongText = u"cmd is too long!";

// Results besides 0 and a ratio.
inline constexpr float kNoAcknowledgement = -1;  // also: the body was too long
inline constexpr float kNotHttp = -401;
inline constexpr float kNoConnection = -402;
inline constexpr float kSendFailed = -404;

struct QueryOptions {
  // Shows "cmd is too long!" for the user (the caller posts it to the user-interface
  // thread); empty: not shown.
  std::function<void(const std::u16string&)> showMessage;
  // The whole request's limit in milliseconds; 0: none (the answer is read to its end).
  long totalTimeoutMs = 0;
  // Ends a running request early (the program is stopping); the result is then -404
  // or -1.
  const std::atomic<bool>* cancel = nullptr;
};

float HttpQuery(const std::string& address, std::u16string_view body = {}, const QueryOptions& options = {});

// The answer rules above applied to a whole answer body; the parser under HttpQuery,
// without the network. Returns 0, a ratio or -1.
float ReadAnswer(std::string_view body);

// Reads answer pieces as they arrive and applies the stop rules.
class AnswerReader {
 public:
  // Takes more of the answer; false once a piece has stopped the reading.
  bool Feed(std::string_view bytes);
  // The answer ended: the last, shorter piece is looked at. Returns the result.
  float Finish();
  bool Stopped() const { return stopped_; }

 private:
  bool Look(std::string_view piece);
  std::string pending_;
  bool stopped_ = false;
  float result_ = kNoAcknowledgement;
};

}  // namespace online
