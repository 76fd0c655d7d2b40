// The document window's page layout and zoom, without a window: fitting, where the
// pages lie, the page under a point, the place kept across a zoom, the zoom steps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "docviewer/Layout.h"

namespace {

using docviewer::Layout;
using docviewer::PageSize;
using docviewer::ZoomMode;

constexpr double kGap = Layout::kGap;

// A portrait page, a narrower and taller one, and the first again. At scale 0.5 the
// tops are 10, 420 and 930, each page's gap above it at 0, 410 and 920.
Layout ThreePages(double scale = 0.5, bool continuous = true, int current = 0) {
  Layout layout({{600, 800}, {400, 1000}, {600, 800}});
  layout.SetContinuous(continuous);
  layout.SetCurrent(current);
  layout.Arrange(scale);
  return layout;
}

TEST(Layout, FitsTheWidestPageScrollingAndTheCurrentOneAlone) {
  struct Case {
    const char* name;
    bool continuous;
    int current;
    ZoomMode mode;
    double zoom, viewWidth, viewHeight;
    double scale;
  } cases[] = {
      {"fit width follows the widest page", true, 1, ZoomMode::kFitWidth, 1, 1220, 800, 2.0},
      {"fit page follows the tallest page", true, 0, ZoomMode::kFitPage, 1, 1220, 800, 0.78},
      {"fit page in a tall view is fit width", true, 0, ZoomMode::kFitPage, 1, 320, 5000, 0.5},
      {"alone, fit width follows the page shown", false, 1, ZoomMode::kFitWidth, 1, 1220, 800, 3.0},
      {"alone, fit page follows the page shown", false, 0, ZoomMode::kFitPage, 1, 1220, 820, 1.0},
      {"a fixed zoom stays", true, 0, ZoomMode::kFixed, 1.5, 1220, 800, 1.5},
      {"the tallest page at most kMaxPixels high", true, 0, ZoomMode::kFixed, 7, 1220, 800, 6.0},
      {"a fixed zoom below the limit", true, 0, ZoomMode::kFixed, 0.01, 1220, 800, Layout::kMinZoom},
      {"fitting a narrow view stops at the least zoom", true, 0, ZoomMode::kFitWidth, 1, 30, 800, Layout::kMinZoom},
      {"no room for the gaps", true, 0, ZoomMode::kFitWidth, 3, 2 * kGap, 800, 1.0},
      {"no room for the gaps, in height", true, 0, ZoomMode::kFixed, 3, 800, 2 * kGap, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout = ThreePages(1, c.continuous, c.current);
    EXPECT_DOUBLE_EQ(layout.ScaleFor(c.mode, c.zoom, c.viewWidth, c.viewHeight), c.scale);
  }

  Layout small({{300, 400}});
  EXPECT_DOUBLE_EQ(small.ScaleFor(ZoomMode::kFixed, 20, 1220, 800), Layout::kMaxZoom);
  EXPECT_DOUBLE_EQ(small.ScaleFor(ZoomMode::kFitWidth, 1, 6020, 800), Layout::kMaxZoom);
  // A rendered page side stays within kMaxPixels, whatever the zoom or fit asks.
  Layout tall({{600, 1500}});
  EXPECT_DOUBLE_EQ(tall.ScaleFor(ZoomMode::kFixed, 6, 1000, 800), Layout::kMaxPixels / 1500);
  EXPECT_DOUBLE_EQ(tall.ScaleFor(ZoomMode::kFitWidth, 1, 60000, 800), Layout::kMaxPixels / 1500);
}

TEST(Layout, PagesWithoutAUsableSizeCountAsLetterPages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Layout layout({{0, -5}, {nan, 792}, {300, 1}});
  for (int page = 0; page < 2; ++page) {
    EXPECT_EQ(layout.Size(page).width, 612) << page;
    EXPECT_EQ(layout.Size(page).height, 792) << page;
  }
  EXPECT_EQ(layout.Size(2).width, 300);
  EXPECT_EQ(layout.Size(2).height, 792);
  EXPECT_DOUBLE_EQ(layout.ScaleFor(ZoomMode::kFitWidth, 1, 612 + 2 * kGap, 800), 1.0) << "the widest is a Letter page";
}

TEST(Layout, PlacesPagesBelowEachOtherOrTheCurrentOneAlone) {
  Layout layout = ThreePages();
  EXPECT_EQ(layout.Top(0), 10);
  EXPECT_EQ(layout.Top(1), 420);
  EXPECT_EQ(layout.Top(2), 930);
  EXPECT_EQ(layout.ContentHeight(), 1340);
  EXPECT_EQ(layout.ContentWidth(), 320);
  // Across: centred while a page and its gaps fit, otherwise one gap from the left.
  EXPECT_EQ(layout.Left(1, 1000), 400);
  EXPECT_EQ(layout.Left(0, 1000), 350);
  EXPECT_EQ(layout.Left(0, 200), kGap);
  EXPECT_EQ(layout.Left(1, 221), 10.5);

  // One page at a time: the page shown starts one gap down; the content is that page.
  Layout alone = ThreePages(0.5, false, 1);
  EXPECT_EQ(alone.Top(1), kGap);
  EXPECT_EQ(alone.ContentHeight(), 520);
  alone.SetCurrent(0);
  EXPECT_EQ(alone.ContentHeight(), 420) << "the height follows the page shown";

  // Before the first Arrange nothing is laid out; pages still have a top.
  Layout fresh({{600, 800}, {600, 800}});
  EXPECT_FALSE(fresh.Arranged());
  EXPECT_EQ(fresh.Top(1), kGap);
  EXPECT_EQ(fresh.Scale(), 1.0);

  // The current page is held to the pages there are.
  alone.SetCurrent(7);
  EXPECT_EQ(alone.Current(), 2);
  alone.SetCurrent(-1);
  EXPECT_EQ(alone.Current(), 0);
}

TEST(Layout, FindsThePageUnderAPoint) {
  Layout layout = ThreePages();
  struct Case {
    double y;
    int page;
  } heights[] = {
      {-50, 0},    // above all pages
      {0, 0},      // the gap above the first
      {409.9, 0},  // the first page's last line
      {410, 1},    // the gap between: the page below it
      {419.9, 1},  //
      {420, 1},    // the second page's top
      {919.9, 1},  //
      {920, 2},    //
      {1335, 2},   // the gap below the last
      {5000, 2},   // below all pages
  };
  for (const auto& c : heights) EXPECT_EQ(layout.PageAt(c.y), c.page) << c.y;

  // The point on the page, in page points, held to its edges.
  struct PointCase {
    const char* name;
    double x, y;
    int page;
    double px, py;
  } points[] = {
      {"inside the second page", 500, 670, 1, 200, 500},
      {"left of it", 0, 670, 1, 0, 500},
      {"right of it", 999, 670, 1, 400, 500},
      {"in the gap above it", 500, 415, 1, 200, 0},
      {"below all pages", 450, 5000, 2, 200, 800},
      {"above all pages", 450, -50, 0, 200, 0},
  };
  for (const auto& c : points) {
    SCOPED_TRACE(c.name);
    auto at = layout.PointAt(c.x, c.y, 1000);
    EXPECT_EQ(at.page, c.page);
    EXPECT_DOUBLE_EQ(at.x, c.px);
    EXPECT_DOUBLE_EQ(at.y, c.py);
  }

  // One page at a time: always the page shown, one gap down.
  Layout alone = ThreePages(0.5, false, 1);
  EXPECT_EQ(alone.PageAt(5000), 1);
  auto at = alone.PointAt(500, kGap + 250, 1000);
  EXPECT_EQ(at.page, 1);
  EXPECT_DOUBLE_EQ(at.y, 500);
}

TEST(Layout, TellsWhichPagesAreInView) {
  Layout layout = ThreePages();
  struct Case {
    double offset, viewHeight;
    int first, reading, last;
  } cases[] = {
      {0, 600, 0, 0, 1},     // the second page's top shows, the reader is on the first
      {300, 600, 0, 1, 1},   // a third down the view is the second page
      {1000, 600, 2, 2, 2},  // the last page
      {0, 2000, 0, 1, 2},    // all of them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(layout.FirstShown(c.offset), c.first);
    EXPECT_EQ(layout.Reading(c.offset, c.viewHeight), c.reading);
    EXPECT_EQ(layout.LastShown(c.offset, c.viewHeight), c.last);
  }
  Layout alone = ThreePages(0.5, false, 2);
  EXPECT_EQ(alone.FirstShown(0), 2);
  EXPECT_EQ(alone.Reading(0, 2000), 2);
  EXPECT_EQ(alone.LastShown(0, 2000), 2);
}

TEST(Layout, KeepsThePlaceAcrossAZoom) {
  Layout layout = ThreePages(0.5);
  // Half way down the second page (its gap above it counts as its start).
  auto place = layout.PlaceAt(660);
  EXPECT_EQ(place.page, 1);
  EXPECT_DOUBLE_EQ(place.within, 0.5);
  EXPECT_DOUBLE_EQ(layout.OffsetOf(place), 660);

  layout.Arrange(1);  // the tops are now 10, 820 and 1830
  EXPECT_DOUBLE_EQ(layout.OffsetOf(place), 810 + 500);
  auto again = layout.PlaceAt(layout.OffsetOf(place));
  EXPECT_EQ(again.page, 1);
  EXPECT_DOUBLE_EQ(again.within, 0.5);

  // One page at a time the page shown starts the content.
  Layout alone = ThreePages(0.5, false, 1);
  EXPECT_DOUBLE_EQ(alone.OffsetOf({1, 0.5}), 250);
  EXPECT_DOUBLE_EQ(alone.PlaceAt(250).within, 0.5);

  // Not laid out yet: the current page's start.
  Layout fresh({{600, 800}, {600, 800}});
  fresh.SetCurrent(1);
  auto start = fresh.PlaceAt(300);
  EXPECT_EQ(start.page, 1);
  EXPECT_EQ(start.within, 0);
}

TEST(Layout, ZoomStepsGoToTheNextStepAndStopAtTheEnds) {
  struct Case {
    double now;
    int direction;
    double next;
  } cases[] = {
      {1.0, 1, 1.1},    {1.0, -1, 0.9},    // from a step
      {1.3, 1, 1.5},    {1.3, -1, 1.25},   // from between two steps (a fitted scale)
      {1.005, -1, 0.9}, {0.995, 1, 1.1},   // a step within 1% is passed over
      {8.0, 1, 8.0},    {0.25, -1, 0.25},  // the ends stay
      {0.1, 1, 0.25},   {9.0, -1, 8.0},    // from outside the steps
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(docviewer::ZoomStep(c.now, c.direction), c.next) << c.now << " " << c.direction;
  EXPECT_EQ(docviewer::ClampZoom(0.01), Layout::kMinZoom);
  EXPECT_EQ(docviewer::ClampZoom(20), Layout::kMaxZoom);
  EXPECT_EQ(docviewer::ClampZoom(1.5), 1.5);
}

TEST(Layout, BringsABoxIntoViewAThirdDown) {
  // The view shows 1000..1600.
  EXPECT_FALSE(docviewer::OffsetShowing(1100, 50, 1000, 600)) << "in view";
  EXPECT_FALSE(docviewer::OffsetShowing(1000, 600, 1000, 600)) << "filling the view exactly";
  EXPECT_EQ(docviewer::OffsetShowing(1580, 50, 1000, 600), 1380) << "cut off at the bottom";
  EXPECT_EQ(docviewer::OffsetShowing(900, 50, 1000, 600), 700) << "above";
  EXPECT_EQ(docviewer::OffsetShowing(100, 50, 1000, 600), 0) << "near the top of the content";
}

}  // namespace
