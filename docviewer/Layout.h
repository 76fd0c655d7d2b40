// Where the document window puts its pages, apart from the toolkit: the scale that
// fits a page to the view, each page's place, the page under a point and the zoom
// steps. Used on the user-interface thread only.
//
// Content pixels run from the top left of the laid-out pages, a gap (kGap) around
// and between the pages included; the window scrolls over them. Page points run from
// the top left of a page. Pages lie one below another (continuous), or only the
// current page is shown; either way each page is centred across the view when it is
// narrower than the view, otherwise it starts one gap from the left.
#pragma once

#include <optional>
#include <vector>

#include "docviewer/Positions.h"

namespace docviewer {

struct PageSize {
  double width = 0, height = 0;  // points
};

// A point of the content on a page: the page and the point on it, in page points,
// held to the page's edges.
struct PagePoint {
  int page = 0;
  double x = 0, y = 0;
};

// A place that stays put when the scale changes: a page, and how far down it the top
// of the view is, as a share of the page's height (0 is the gap above the page).
struct Place {
  int page = 0;
  double within = 0;
};

class Layout {
 public:
  static constexpr double kGap = 10;  // pixels between pages and around them
  static constexpr double kMinZoom = 0.1;
  static constexpr double kMaxZoom = 8.0;
  static constexpr double kMaxPixels = 6000;  // a rendered page side never exceeds this

  // `sizes` as the document gives them, at least one page; a side of a point or less
  // (no usable size) counts as a Letter page's. Laid out at scale 1 until Arrange.
  explicit Layout(std::vector<PageSize> sizes);

  int PageCount() const { return static_cast<int>(sizes_.size()); }
  const PageSize& Size(int page) const { return sizes_[static_cast<std::size_t>(page)]; }

  bool Continuous() const { return continuous_; }
  void SetContinuous(bool continuous) { continuous_ = continuous; }
  // The page at the top of the view; in single-page mode the one shown. Held to the
  // pages there are.
  int Current() const { return current_; }
  void SetCurrent(int page);

  // The scale of `mode` in a view of `viewWidth` x `viewHeight` pixels (`zoom` is the
  // kFixed one), within the zoom limits and kMaxPixels. Fitting follows the current
  // page in single-page mode and the widest and tallest pages when pages scroll past,
  // so the scale does not jump while scrolling. A view too small to hold the gaps
  // gives 1.
  double ScaleFor(ZoomMode mode, double zoom, double viewWidth, double viewHeight) const;

  // Lays the pages out at `scale` (also after the current page or the mode changed:
  // the single-page height follows the current page).
  void Arrange(double scale);
  bool Arranged() const { return !tops_.empty(); }
  double Scale() const { return scale_; }
  // The content's size: the widest page and the gaps either side; all pages or the
  // current one with their gaps.
  double ContentWidth() const { return width_ + 2 * kGap; }
  double ContentHeight() const;

  // A page's top and left edge in content pixels (the left one for a view of
  // `viewWidth`).
  double Top(int page) const;
  double Left(int page, double viewWidth) const;

  // The page at content height `y`: the gap above a page belongs to it, above the
  // first page is the first, below the last the last. In single-page mode (or before
  // Arrange) the current page.
  int PageAt(double y) const;
  // With the view's top at content height `offset` and `viewHeight` high: the first
  // and last pages in view, and the one a reader is on (a third down the view, not
  // a sliver at its top).
  int FirstShown(double offset) const { return PageAt(offset); }
  int LastShown(double offset, double viewHeight) const;
  int Reading(double offset, double viewHeight) const;
  // The point of content pixels (`x`, `y`) on the page under it, for a view of
  // `viewWidth`.
  PagePoint PointAt(double x, double y, double viewWidth) const;

  // The place of the view's top at content height `offset` (the current page's top
  // before Arrange), and back: the offset that puts the view's top there.
  Place PlaceAt(double offset) const;
  double OffsetOf(const Place& place) const;

 private:
  std::vector<PageSize> sizes_;
  double widest_ = 1, tallest_ = 1;
  bool continuous_ = true;
  int current_ = 0;
  double scale_ = 1.0;
  std::vector<double> tops_;  // each page's top at scale_, as if continuous
  double width_ = 0;          // the widest page at scale_
  double bottom_ = 0;         // below the last page's gap, as if continuous
};

// The zoom limits applied to a fixed zoom.
double ClampZoom(double zoom);

// The zoom step after `now` going up (`direction` > 0) or down; `now` itself when no
// step lies that way. Steps within 1% of `now` are passed over.
double ZoomStep(double now, int direction);

// The offset that brings a box of content pixels [top, top + height) into the view
// at `offset`, `viewHeight` high, about a third down; nothing when it is in view.
std::optional<double> OffsetShowing(double top, double height, double offset, double viewHeight);

}  // namespace docviewer
