// A stand-in for Sidlet.so that records the calls it gets. Built twice: whole, and
// with FAKE_PARTIAL only CreateSidlet and AddRes.
#include <cstdint>
#include <string>

#include "platform/Utf.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string calls;
}

FAKE_EXPORT const char* FakeSidletCalls() { return calls.c_str(); }

FAKE_EXPORT std::int32_t CreateSidlet() {
  calls += "CreateSidlet;";
  return 77;
}

FAKE_EXPORT std::int32_t AddRes(const char16_t* text, std::int32_t hidden) {
  calls += "AddRes(" + platform::Utf16ToUtf8Replacing(text) + "," + std::to_string(hidden) + ");";
  return 1;
}

#ifndef FAKE_PARTIAL
FAKE_EXPORT std::int32_t CloseSidlet() {
  calls += "CloseSidlet;";
  return 0;
}
FAKE_EXPORT std::int32_t PublishRes(const char16_t*) {
  calls += "PublishRes;";
  return 1;
}
FAKE_EXPORT std::int32_t RemoveRes() { return 0; }
FAKE_EXPORT std::int32_t ShowSidlet() { return 0; }
FAKE_EXPORT void Logout() {}
FAKE_EXPORT std::int32_t UnHook() {
  calls += "UnHook;";
  return 0;
}
#endif
