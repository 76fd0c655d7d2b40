// Small content text documents for the search tests.
#pragma once

#include <string>
#include <vector>

namespace searchtest {

// Attribute values are written as given, so callers escape what needs escaping.
struct TagSpec {
  std::string content;
  std::string matrix = "0,100,0,10";
  std::string fontsize = "10";
  std::string fontcount = "10";
};

inline std::string Tag(const TagSpec& t) {
  return "<tag content=\"" + t.content + "\" matrix=\"" + t.matrix + "\" fontsize=\"" + t.fontsize + "\" fontcount=\"" +
         t.fontcount + "\"/>";
}

// One page per entry, each page one run holding the text.
inline std::string Content(const std::string& pages, const std::vector<std::string>& pageTexts) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<content pages=\"" + pages + "\">\n";
  for (const std::string& text : pageTexts) doc += "  <page>" + Tag({text}) + "</page>\n";
  return doc + "</content>\n";
}

// Pages made of several runs each.
inline std::string ContentOfRuns(const std::string& pages, const std::vector<std::vector<TagSpec>>& pageRuns) {
  std::string doc = "<content pages=\"" + pages + "\">";
  for (const auto& runs : pageRuns) {
    doc += "<page>";
    for (const TagSpec& t : runs) doc += Tag(t);
    doc += "</page>";
  }
  return doc + "</content>";
}

}  // namespace searchtest
