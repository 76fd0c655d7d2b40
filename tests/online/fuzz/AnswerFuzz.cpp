// The store's answers as the request helper reads them: the whole input as one answer,
// and the same bytes fed in the uneven pieces the network may deliver, which must read
// the same; the number then goes through the score's text as the movies get it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "online/BookFeedback.h"
#include "online/HttpQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const float whole = online::ReadAnswer(data);
  if (!std::isfinite(whole)) std::abort();

  online::AnswerReader reader;
  size_t at = 0;
  size_t step = size > 0 ? 1 + bytes[0] % 97 : 1;
  while (at < size && reader.Feed(data.substr(at, step))) {
    at += step;
    step = step * 7 % 8191 + 1;
  }
  const float pieces = reader.Finish();
  if (pieces != whole) std::abort();

  (void)online::ScoreText(whole);
  (void)online::ScoreResultPayload(std::string(data.substr(0, 64)), whole);
  return 0;
}
