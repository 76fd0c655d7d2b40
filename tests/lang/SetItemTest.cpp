// Control settings applied to a dialog's controls.
#include <gtest/gtest.h>

#include "lang/LangRC.h"
#include "platform/headless/HeadlessControl.h"

namespace {

// The defaults describe a control nothing was done to, so a row names just the values its settings
// change.
struct Case {
  const char* name;
  lang::StringMap settings;
  platform::Rect rect;  // expected after SetItem; controls start at {10, 20, 100, 30}
  bool moved;
  std::u16string text = u"old";
  bool enabled = true;
  bool visible = true;
  bool readOnly = false;
  // 0 is what an untouched control reports.
  int limit = 0;
};

}  // namespace

TEST(LangSetItem, AppliesTheSettings) {
  const platform::Rect start{10, 20, 100, 30};
  // The four rect numbers are offsets for left, top, right and bottom. Left and top move the
  // control, and the width grows by right minus left: "widen" gives 100 + 20 - 0 = 120. "inverted"
  // gives 100 + 0 - 200, which is held at 0. In "huge" the left edge stops at the largest int
  // instead of wrapping, while the width stays 100 because both offsets cancel out.
  const Case cases[] = {
      {"widen", {{u"rect", u"0,0,20,0"}}, {10, 20, 120, 30}, true},
      {"three numbers", {{u"rect", u"1,2,3"}}, start, false},
      {"shift", {{u"rect", u"-5,5,-5,5"}}, {5, 25, 100, 30}, true},
      {"bad rect", {{u"rect", u"a,b,c,d"}}, start, false},
      {"inverted", {{u"rect", u"200,0,0,0"}}, {210, 20, 0, 30}, true},
      {"huge", {{u"rect", u"2147483647,0,2147483647,0"}}, {2147483647, 20, 100, 30}, true},
      {"text", {{u"text", u"新"}}, start, false, u"新"},
      {"empty text", {{u"text", u""}}, start, false, u""},
      {"disable, hide", {{u"enable", u"false"}, {u"visible", u"false"}}, start, false, u"old", false, false},
      {"case matters", {{u"enable", u"False"}, {u"visible", u"FALSE"}}, start, false},
      {"edit",
       {{u"type", u"CEdit"}, {u"readonly", u"true"}, {u"maxlen", u"12"}},
       start,
       false,
       u"old",
       true,
       true,
       true,
       12},
      {"rich edit", {{u"type", u"CRichEditCtrl"}, {u"maxlen", u"7x"}}, start, false, u"old", true, true, false, 7},
      {"no edit type", {{u"readonly", u"true"}, {u"maxlen", u"12"}}, start, false},
      {"other type", {{u"type", u"cedit"}, {u"readonly", u"true"}}, start, false},
      {"limit not positive", {{u"type", u"CEdit"}, {u"maxlen", u"-4"}, {u"readonly", u"True"}}, start, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HeadlessControlParent dialog;
    auto& control = dialog.Add(1001, start);
    control.SetText(u"old");
    CLangRCDlg entry(u"dlg");
    // The map is passed as a raw pointer and not deleted here, which relies on the entry taking it
    // over.
    ASSERT_EQ(entry.SetDlgItemMap(u"ctl", new lang::StringMap(c.settings), 0), 1);
    SetItem(1001, u"ctl", &dialog, &entry);
    EXPECT_EQ(control.GetRect(), c.rect);
    // A rect that cannot be used must cause no move at all, not a move to the same place.
    EXPECT_EQ(control.MoveCount(), c.moved ? 1 : 0);
    EXPECT_EQ(control.GetText(), c.text);
    EXPECT_EQ(control.IsEnabled(), c.enabled);
    EXPECT_EQ(control.IsVisible(), c.visible);
    EXPECT_EQ(control.IsReadOnly(), c.readOnly);
    EXPECT_EQ(control.GetTextLimit(), c.limit);
  }
}

TEST(LangSetItem, DoesNothingWithoutEntryControlOrSettings) {
  platform::HeadlessControlParent dialog;
  auto& control = dialog.Add(1, {1, 2, 3, 4});
  CLangRCDlg entry(u"dlg");
  ASSERT_EQ(entry.SetDlgItemMap(u"ctl", new lang::StringMap{{u"text", u"x"}, {u"rect", u"1,1,1,1"}}, 0), 1);
  // In turn: no entry, a name the entry lacks, an id the dialog lacks, and no dialog. Each call
  // must return without touching the one control.
  SetItem(1, u"ctl", &dialog, nullptr);
  SetItem(1, u"other", &dialog, &entry);
  SetItem(2, u"ctl", &dialog, &entry);
  SetItem(1, u"ctl", nullptr, &entry);
  EXPECT_EQ(control.GetText(), u"");
  EXPECT_EQ(control.MoveCount(), 0);
  // The same call with everything present does take effect, which proves that the four calls
  // before it failed for the intended reason and not because of the setup.
  SetItem(1, u"ctl", &dialog, &entry);
  EXPECT_EQ(control.GetText(), u"x");
  // All four offsets are 1, so the position moves by one and the size stays: 3 + 1 - 1 = 3.
  EXPECT_EQ(control.GetRect(), (platform::Rect{2, 3, 3, 4}));
}
