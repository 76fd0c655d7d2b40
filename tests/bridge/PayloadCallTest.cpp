// The one-buffer build of a payload call gives exactly what the step-by-step build
// gives, across the pieces it works in, and refuses what cannot be converted.
#include <gtest/gtest.h>

#include "bridge/Bridge.h"

namespace {

std::u16string StepByStep(std::u16string_view callback, const std::string& payload, bool escape) {
  auto wide = bridge::Utf8ToUtf16(escape ? bridge::EscapePayload(payload) : payload);
  return bridge::BuildCall(callback, {*wide});
}

TEST(PayloadCall, MatchesTheStepByStepBuildAndHasNoSlack) {
  std::string big = "<bookResult>";
  for (int i = 0; i < 20000; ++i)
    big += "<book id =\"" + std::to_string(i) + "\" name=\"书名\xF0\xA0\x80\x80'&#x41;&x\t\" path=\"/a<b>/c\" />";
  big += "</bookResult>";
  ASSERT_GT(big.size(), 3u * 64 * 1024) << "the payload must span several pieces";
  for (bool escape : {true, false}) {
    for (const std::string& payload : {std::string(), std::string("plain"), big}) {
      auto call = bridge::BuildPayloadCall(u"bookResult", payload, escape);
      ASSERT_TRUE(call);
      EXPECT_EQ(*call, StepByStep(u"bookResult", payload, escape)) << payload.substr(0, 40);
      EXPECT_EQ(call->capacity(), call->size()) << "reserved to its final size";
    }
  }
}

TEST(PayloadCall, IllFormedBytesArriveAsReplacementCharactersAndNeverAsMarkup) {
  // An old row or an outside text with bytes that are not UTF-8 costs only those
  // characters, not the whole list; an overlong '<' is not a '<'.
  const std::string tail(70 * 1024, 'x');  // across pieces
  struct Case {
    std::string payload;
    std::u16string escaped;
  };
  const Case kCases[] = {
      {"<a t=\"\xC0\xBC\"/>", u"&lt;a t=&quot;\uFFFD\uFFFD&quot;/&gt;"},
      {"<a>\xE0\x80\xBC</a>", u"&lt;a&gt;\uFFFD\uFFFD\uFFFD&lt;/a&gt;"},
      {tail + "<a>\xE4\xB8", bridge::U16(tail) + u"&lt;a&gt;\uFFFD"},
      {tail + "<\xE4\x41\x41", bridge::U16(tail) + u"&lt;\uFFFDAA"},
  };
  for (const auto& c : kCases) {
    auto call = bridge::BuildPayloadCall(u"x", c.payload, true);
    ASSERT_TRUE(call);
    EXPECT_EQ(*call, bridge::BuildCall(u"x", {c.escaped}));
  }
}

}  // namespace
