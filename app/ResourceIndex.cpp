/*
 * Builds the ResourceIndex from a UTF-16 section/key file by walking two tables, one of texts and
 * one of rectangles, whose rows tie a section to a member. Loading is all or nothing: the first
 * missing or empty value discards the result. Only a file that fails to load sets the user's
 * message; an incomplete one returns nothing and leaves the message alone.
 */
#include "app/ResourceIndex.h"

#include "app/IniFile.h"
#include "bridge/Bridge.h"

namespace app {

// Settings.cpp: the one implementation of the path rule, in UTF-16.
std::u16string ResolveProgramPathW(std::u16string_view value, const std::string& programDir);

std::u16string MakeProgramPath(std::u16string_view value, const std::string& programDir) {
  return ResolveProgramPathW(value, programDir);
}

namespace {

struct TextEntry {
  const char16_t* section;
  const char16_t* key;
  std::u16string ResourceIndex::*field;
  // True for values resolved against the program folder; the others are stored as read.
  bool isPath;
};

constexpr TextEntry kTexts[] = {
    {u"res", u"appswf", &ResourceIndex::appswf, true},
    {u"res", u"preloadbook", &ResourceIndex::preloadbook, true},
    {u"res", u"bookswf", &ResourceIndex::bookswf, true},
    {u"res", u"shiduswf", &ResourceIndex::shiduswf, true},
    {u"res", u"searchswf", &ResourceIndex::searchswf, true},
    {u"res", u"webbanner", &ResourceIndex::webbanner, true},
    {u"res", u"promptswf", &ResourceIndex::promptswf, true},
    {u"res", u"errorpage", &ResourceIndex::errorpage, true},
    {u"bookswf", u"infopath", &ResourceIndex::infopath, true},
    {u"bookswf", u"logopath", &ResourceIndex::logopath, true},
    {u"bookswf", u"logourl", &ResourceIndex::logourl, false},
    {u"bookswf", u"logotips", &ResourceIndex::logotips, false},
};

struct RectEntry {
  const char16_t* section;
  platform::Rect ResourceIndex::*field;
};

constexpr RectEntry kRects[] = {
    {u"mybook", &ResourceIndex::mybook},
    {u"weblib", &ResourceIndex::weblib},
    {u"help", &ResourceIndex::help},
};

}  // namespace

std::optional<ResourceIndex> LoadResourceIndex(const std::string& path, const std::string& programDir,
                                               std::string* userMessage) {
  CIniFileW ini;
  if (!ini.Load(path)) {
    if (userMessage) *userMessage = kResourceUnreadableMessage;
    return std::nullopt;
  }
  ResourceIndex index;
  for (const TextEntry& entry : kTexts) {
    std::u16string value;
    if (!ini.GetString(entry.section, entry.key, value) || value.empty()) return std::nullopt;
    index.*entry.field = entry.isPath ? MakeProgramPath(value, programDir) : std::move(value);
  }
  for (const RectEntry& entry : kRects) {
    platform::Rect& rect = index.*entry.field;
    // Must stay in the same order as `keys`, since one index serves both.
    int* parts[] = {&rect.x, &rect.y, &rect.width, &rect.height};
    const char16_t* keys[] = {u"x", u"y", u"width", u"height"};
    for (size_t i = 0; i < 4; ++i) {
      std::u16string text;
      // Checked as text first because GetInt would also return true for an empty value; its own
      // result can then be ignored, as the key is known to exist.
      if (!ini.GetString(entry.section, keys[i], text) || text.empty()) return std::nullopt;
      ini.GetInt(entry.section, keys[i], *parts[i]);
    }
  }
  return index;
}

}  // namespace app
