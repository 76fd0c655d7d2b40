// The texts of the companion: the share groups the main program hands over, the
// panel's book-list page made from Res/sidlet.tmpl, the panel links in that page
// and the link token, the panel's layout and placement, the pasted text.
//
// Res/sidlet.tmpl is UTF-16LE text: a head, "<!--P2PFILE_BEGIN-->", an item block,
// "<!--P2PFILE_END-->" and ignored rest. The item block takes, in this order, the
// item's index three times (%d) and its panel link, cover and title (%s); "%%" is a
// percent sign. Nothing else is a conversion, so a template cannot read past what it
// is given; the texts are HTML-escaped.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidlet/SidletTypes.h"

namespace sidlet {

inline constexpr std::string_view kBeginMarker = "<!--P2PFILE_BEGIN-->";
inline constexpr std::string_view kEndMarker = "<!--P2PFILE_END-->";
inline constexpr size_t kMaxLayoutItems = 7;

// The first well-formed "<title><cover><link>" group of a ';'-separated list (a ';'
// inside the brackets belongs to the group), or nothing.
std::optional<SharedItem> ParseShareText(std::string_view text);

struct Publish {
  std::string label;
  std::string link;
};
// "<label>link"; nothing unless both parts are non-empty.
std::optional<Publish> ParsePublishText(std::string_view text);

// "qz:" + title + the link without its leading "http:"; "qz:" + title when the link
// does not begin with "http:". Characters of the title that would end it early in a
// link ('/', '%', '?', '#', blanks and controls) are percent-encoded.
std::string PanelLink(std::string_view title, std::string_view link);

enum class LinkAction { kNavigate, kCancel, kPublish };
struct FollowedLink {
  LinkAction action = LinkAction::kNavigate;
  std::string title;
  std::string storeLink;  // with "&u=" and the token
};
// What a view does with a navigation to `address`: an address that does not begin
// with "qz:" (any case) navigates; a qz: link is cancelled and, when it names a title
// and a link, published.
FollowedLink FollowPanelLink(std::string_view address, std::string_view token);

// The letter pattern with its first three '#' replaced by the local day of the
// month, hour and minute (decimal). A pattern with fewer '#' gets the missing
// numbers appended, so every token carries the time.
std::string LinkToken(std::string_view pattern, const std::tm& local);

// Every "%LANG%" replaced by the language code.
std::string ExpandLang(std::string_view address, std::string_view code);

// The book-list page (UTF-8) for the items, or nothing when the template (UTF-16LE
// bytes) is empty, lacks a marker or has an empty or unusable item block.
std::optional<std::string> GeneratePage(std::string_view templateBytes, const std::vector<SharedItem>& items);

struct PanelLayout {
  Rect list;  // empty when there are no items
  Rect store;
  int panelHeight = 0;
};
// For `count` items (all of them, hidden ones too) and a panel of width x height.
PanelLayout LayoutPanel(size_t count, int width, int height);

// Below the label when there is room, else above; from its left edge when there is
// room to the right, else ending at its right edge. Gives the panel's top-left.
struct Point {
  int x = 0;
  int y = 0;
};
Point PlacePanel(const Rect& label, Size panel, Size screen);

// Label, CR LF, link, LF.
std::string PasteText(std::string_view label, std::string_view link);

}  // namespace sidlet
