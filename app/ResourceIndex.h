// The movie index of the installation: conf/main.resc, a UTF-16 little-endian
// CIniFileW text. Section [res]: appswf, preloadbook, bookswf, shiduswf, searchswf,
// webbanner, promptswf, errorpage; section [bookswf]: infopath, logopath, logourl,
// logotips; sections [mybook], [weblib], [help]: x, y, width, height.
//
// Every path value (all but logourl and logotips) is made absolute against the program
// folder: a value without any '.' is appended to the folder; otherwise it is split at
// '/' and '\\', a "." segment is dropped, ".." removes the last folder of the result
// (both compared without regard to case), and every other segment, also an empty one,
// is appended as "/" + segment.
#pragma once

#include <optional>
#include <string>

#include "platform/Types.h"

namespace app {

struct ResourceIndex {
  std::u16string appswf;
  std::u16string preloadbook;
  std::u16string bookswf;
  std::u16string shiduswf;
  std::u16string searchswf;
  std::u16string webbanner;
  std::u16string promptswf;
  std::u16string errorpage;
  std::u16string infopath;
  std::u16string logopath;
  std::u16string logourl;   // used unchanged
  std::u16string logotips;  // used unchanged
  platform::Rect mybook;
  platform::Rect weblib;
  platform::Rect help;
};

// The message shown when conf/main.resc cannot be read.
inline constexpr const char* kResourceUnreadableMessage = "读取main.resc失败!";

// programDir ends with '/'. Nothing when the file cannot be read (then *userMessage, if
// given, receives kResourceUnreadableMessage for the caller to show) or when an entry is
// missing or empty (no message of its own).
std::optional<ResourceIndex> LoadResourceIndex(const std::string& path, const std::string& programDir,
                                               std::string* userMessage = nullptr);

// The path rule above; programDir ends with '/'.
std::u16string MakeProgramPath(std::u16string_view value, const std::string& programDir);

}  // namespace app
