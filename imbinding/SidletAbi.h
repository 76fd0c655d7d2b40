// The C interface of the companion library Sidlet.so, shared by the library and the
// program that loads it (imbinding/CompanionBinding). Every export takes and gives
// 32-bit values; texts are NUL-terminated UTF-16 that stay the caller's (the library
// copies what it keeps). The label window's handle is its X11 window id.
//
// Thread: all calls on the host's user-interface thread, the one its GTK loop runs on.
#pragma once

#include <cstdint>

extern "C" {
using SidletCreateFn = std::int32_t (*)();
using SidletCloseFn = std::int32_t (*)();
using SidletAddResFn = std::int32_t (*)(const char16_t* text, std::int32_t hidden);
using SidletPublishResFn = std::int32_t (*)(const char16_t* text);
using SidletRemoveResFn = std::int32_t (*)();
using SidletShowFn = std::int32_t (*)();
using SidletLogoutFn = void (*)();
using SidletUnHookFn = std::int32_t (*)();
}

// The mouse-hook library Sidlet.so loads by name when it is present: the hook is set
// with the label's and the panel's window ids and cleared with the label's. The hook
// hides the panel by sending the label window an X11 ClientMessage whose type is the
// atom kMouseHideMessage.
extern "C" {
using MouseSetHookFn = std::int32_t (*)(std::uint32_t labelWindow, std::uint32_t panelWindow);
using MouseClearHookFn = std::int32_t (*)(std::uint32_t labelWindow);
}
inline constexpr const char* kMouseHookLibrary = "Mousling.so";
inline constexpr const char* kMouseShowMessage = "MOUSEPROGRESS-MOUSE-MESSAGE-SHOW";
inline constexpr const char* kMouseHideMessage = "MOUSEPROGRESS-MOUSE-MESSAGE-HIDE";
