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

TEST(PayloadCall, RefusesUnconvertiblePayloads) {
  std::string tail(70 * 1024, 'x');
  // An overlong form never turns into the markup character it spells.
  for (const std::string& bad : {std::string("<a t=\"\xC0\xBC\"/>"), tail + "<a>\xE4\xB8", tail + "<\xE4\x41\x41"}) {
    EXPECT_FALSE(bridge::BuildPayloadCall(u"x", bad, true));
    EXPECT_FALSE(bridge::BuildPayloadCall(u"x", bad, false));
  }
}

}  // namespace
