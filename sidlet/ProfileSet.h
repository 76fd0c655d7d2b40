// The companion's settings file conf/sidlet.ini and the window profiles in it.
//
// The file is a plain section/key text (UTF-8; a byte-order mark is skipped):
//   [default] label=..., url=..., token=...   [kiss] num=N, 1=..., 2=..., ...
//   [coupon] sidleturl=...
// Section and key names compare without regard to ASCII case, the first key of a
// name wins, values are trimmed and lose one pair of surrounding quotes, and a value
// keeps at most kMaxValueChars characters (the rest of a longer line is ignored).
//
// A profile line holds up to seven '$'-separated fields: windowClass, childClass,
// descendantClass, extra, ansiPaste, offsets ("l,t,r,b"), anchor. A run of '$' is one
// separator, so an empty field is written as a blank. See conf/sidlet.ini.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidlet/SidletTypes.h"

namespace sidlet {

inline constexpr size_t kMaxValueChars = 1024;
inline constexpr size_t kMaxClassChars = 128;
inline constexpr size_t kMaxExtraChars = 260;
// A settings file past this size is read only this far: the label follows nothing
// that far down, and a runaway file cannot take the host's memory.
inline constexpr size_t kMaxIniBytes = 1 << 20;

// Read-only view of one settings text.
class IniText {
 public:
  IniText() = default;
  explicit IniText(std::string_view text);
  // Nothing when the section or key is absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string GetString(std::string_view section, std::string_view key, const std::string& fallback) const;
  // Leading decimal digits (an optional sign); the fallback when absent or not a number.
  long long GetInt(std::string_view section, std::string_view key, long long fallback) const;

 private:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries_;
};

enum Anchor : std::int16_t { kTopLeft = 0, kTopRight = 1, kBottomRight = 2, kBottomLeft = 3 };

struct WindowProfile {
  std::uint16_t number = 0;
  std::int16_t anchor = 0;
  std::uint8_t ansiPaste = 0;
  std::int32_t offsets[4] = {0, 0, 0, 0};  // left, top, right, bottom from the anchor corner
  std::string windowClass;
  std::string childClass;
  std::string descendantClass;
  std::string extra;  // kept, no effect
};

// Fills `profile` from one line; fields the line does not give keep their values.
void ParseProfileLine(std::string_view line, WindowProfile& profile);

// The label's rectangle on a chat window whose screen rectangle is `chat`; empty
// for an anchor outside 0..3.
Rect AnchorRect(const WindowProfile& profile, const Rect& chat);

struct ProfileSet {
  std::string label = "Quillora";
  std::string url;
  std::string token;    // the link token's letter pattern, '#' where the numbers go
  std::string iniPath;  // full path of conf/sidlet.ini
  std::int64_t num = 0;
  std::vector<WindowProfile> profiles;
  int matchIndex = -1;
  WindowId matchWindow = 0;
};

// Builds the set from the settings text (the store page address is not part of it:
// it is read again whenever the panel is made). `defaultUrl` is the store root.
ProfileSet BuildProfileSet(const IniText& ini, const std::string& iniPath, const std::string& defaultUrl);

// Reads at most kMaxIniBytes of the file; empty text when it cannot be read.
std::string ReadIniFile(const std::string& path);

// What matching needs of the window system.
struct WindowTree {
  std::function<std::string(WindowId)> className;
  std::function<std::vector<WindowId>(WindowId)> children;
};

// The first profile that matches `window`, or -1. Class names compare without regard
// to ASCII case; a profile without a window class never matches.
int MatchProfiles(const std::vector<WindowProfile>& profiles, WindowId window, const WindowTree& tree);

}  // namespace sidlet
