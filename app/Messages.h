// Private window messages of the program and the payload types they carry. The
// numbers are part of the plug-in interface (0x8D9, 0x8DA) and stay fixed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/EventLoop.h"

namespace app {

// Main window.
inline constexpr std::uint32_t MSG_DOWNLOAD_DONE = 0x8D1;
inline constexpr std::uint32_t MSG_DOWNLOAD_PROGRESS = 0x8D2;
inline constexpr std::uint32_t MSG_DOWNLOAD_FAILED = 0x8D3;
inline constexpr std::uint32_t MSG_BOOK_LOADED = 0x8D4;  // wparam: result code
inline constexpr std::uint32_t MSG_SHOW_ERROR = 0x8D5;   // payload: TextPayload, lparam: code
inline constexpr std::uint32_t MSG_READER_CLOSED = 0x8D6;
inline constexpr std::uint32_t MSG_SHIDU_CLOSED = 0x8D7;
inline constexpr std::uint32_t MSG_SEARCH_CLOSED = 0x8D8;
inline constexpr std::uint32_t MSG_PLUGIN_CLOSED = 0x8D9;
inline constexpr std::uint32_t MSG_PLUGIN_RETURN = 0x8DA;
// Reader window: deliver a call built by a worker (shares its number with MSG_SHOW_ERROR).
inline constexpr std::uint32_t MSG_DELIVER_CALL = 0x8D5;
// Reader window: the content text has been read and indexed (wparam: result code).
inline constexpr std::uint32_t MSG_BOOK_TEXT_LOADED = 0x8DB;
// Reader window: a converted book has been laid out again at another text size.
inline constexpr std::uint32_t MSG_BOOK_REFLOWED = 0x8DC;
// Tray icon callback.
inline constexpr std::uint32_t MSG_TRAY = 0x4EE;

// Copy-data tags.
inline constexpr int kCopyDataShow = 1;
inline constexpr int kCopyDataStoreCommand = 2;
inline constexpr int kCopyDataOpenBook = 4;

// Menu commands.
inline constexpr int kCmdShowMain = 1001;
inline constexpr int kCmdAbout = 57664;
inline constexpr int kCmdCheckUpdate = 32776;
inline constexpr int kCmdQuit = 57665;

// A text carried by a message (MSG_SHOW_ERROR, MSG_DELIVER_CALL).
struct TextPayload : platform::MessagePayload {
  explicit TextPayload(std::u16string t) : text(std::move(t)) {}
  std::u16string text;
};

// The data of a copy-data message.
struct CopyDataPayload : platform::MessagePayload {
  CopyDataPayload(int t, std::string d) : tag(t), data(std::move(d)) {}
  int tag;
  std::string data;
};

}  // namespace app
