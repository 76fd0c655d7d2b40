/*
 * Works out page positions and scales by arithmetic on the page sizes alone. The constructor
 * replaces unusable sizes and notes the largest sides, ScaleFor turns a zoom mode into a scale,
 * and Arrange stores a scale with the page tops that the look-ups read. ScaleFor changes nothing
 * itself, so its result takes effect only through Arrange. To keep the reader's place over a
 * change of scale, take PlaceAt, call Arrange, then ask OffsetOf.
 */
#include "docviewer/Layout.h"

#include <algorithm>
#include <iterator>

namespace docviewer {
namespace {

constexpr double kLetterWidth = 612, kLetterHeight = 792;

const double kZoomSteps[] = {0.25, 0.33, 0.5, 0.67, 0.75, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 6.0, 8.0};

}  // namespace

Layout::Layout(std::vector<PageSize> sizes) : sizes_(std::move(sizes)) {
  for (auto& size : sizes_) {
    // Also NaN: a broken page box must not spoil the scale of all the others.
    if (!(size.width > 1)) size.width = kLetterWidth;
    if (!(size.height > 1)) size.height = kLetterHeight;
    widest_ = std::max(widest_, size.width);
    tallest_ = std::max(tallest_, size.height);
  }
}

// Needs at least one page: with none the upper bound would be -1, below the lower one, which
// std::clamp does not allow.
void Layout::SetCurrent(int page) { current_ = std::clamp(page, 0, PageCount() - 1); }

double Layout::ScaleFor(ZoomMode mode, double zoom, double viewWidth, double viewHeight) const {
  if (viewWidth <= 2 * kGap || viewHeight <= 2 * kGap) return 1.0;
  double pw = continuous_ ? widest_ : Size(current_).width;
  double ph = continuous_ ? tallest_ : Size(current_).height;
  // A page 600 points wide in a view of 820 pixels gives (820 - 20) / 600, about 1.33.
  double fitWidth = (viewWidth - 2 * kGap) / pw;
  double scale = mode == ZoomMode::kFitWidth  ? fitWidth
                 : mode == ZoomMode::kFitPage ? std::min(fitWidth, (viewHeight - 2 * kGap) / ph)
                                              : zoom;
  // The pixel limit follows the longest side of all pages, in single-page mode too. With 792
  // points it is 6000 / 792, about 7.58, and so replaces the limit of 8.
  return std::clamp(scale, kMinZoom, std::min(kMaxZoom, kMaxPixels / std::max(widest_, tallest_)));
}

// Two pages 100 points high at scale 2 get tops 10 and 220, and bottom_ becomes 430.
void Layout::Arrange(double scale) {
  scale_ = scale;
  tops_.resize(sizes_.size());
  double y = kGap, width = 0;
  for (std::size_t i = 0; i < sizes_.size(); ++i) {
    tops_[i] = y;
    y += sizes_[i].height * scale + kGap;
    width = std::max(width, sizes_[i].width * scale);
  }
  width_ = width;
  bottom_ = y;
}

double Layout::ContentHeight() const { return continuous_ ? bottom_ : Size(current_).height * scale_ + 2 * kGap; }

double Layout::Top(int page) const {
  if (!continuous_ || tops_.empty()) return kGap;
  return tops_[static_cast<std::size_t>(page)];
}

double Layout::Left(int page, double viewWidth) const {
  double w = Size(page).width * scale_;
  return w + 2 * kGap < viewWidth ? (viewWidth - w) / 2 : kGap;
}

int Layout::PageAt(double y) const {
  if (!continuous_ || tops_.empty()) return current_;
  // Adding the gap gives the space above a page to that page. With tops 10 and 220, y = 209 is
  // still page 0 and y = 210 is page 1. Above the first page the index would be -1, hence the max.
  auto it = std::upper_bound(tops_.begin(), tops_.end(), y + kGap);
  return std::max(0, static_cast<int>(it - tops_.begin()) - 1);
}

int Layout::LastShown(double offset, double viewHeight) const {
  if (!continuous_) return current_;
  return PageAt(offset + viewHeight);
}

int Layout::Reading(double offset, double viewHeight) const {
  if (!continuous_) return current_;
  return PageAt(offset + viewHeight / 3);
}

PagePoint Layout::PointAt(double x, double y, double viewWidth) const {
  PagePoint point;
  point.page = continuous_ ? PageAt(y) : current_;
  const PageSize& size = Size(point.page);
  point.x = std::clamp((x - Left(point.page, viewWidth)) / scale_, 0.0, size.width);
  point.y = std::clamp((y - Top(point.page)) / scale_, 0.0, size.height);
  return point;
}

Place Layout::PlaceAt(double offset) const {
  if (tops_.empty()) return {current_, 0};
  Place place;
  place.page = PageAt(offset);
  double h = Size(place.page).height * scale_;
  // With tops 10 and 220 and pages 200 high, offset 310 is page 1 at 0.5. At half the scale that
  // page's top is 120, and OffsetOf gives 120 - 10 + 50 = 160.
  place.within = h > 0 ? (offset - (Top(place.page) - kGap)) / h : 0;
  return place;
}

double Layout::OffsetOf(const Place& place) const {
  return Top(place.page) - kGap + place.within * Size(place.page).height * scale_;
}

double ClampZoom(double zoom) { return std::clamp(zoom, Layout::kMinZoom, Layout::kMaxZoom); }

double ZoomStep(double now, int direction) {
  if (direction > 0) {
    // The margin keeps a fitted scale from making a barely visible step: from 0.895 upwards, 0.9
    // is skipped and 1.0 returned.
    for (double step : kZoomSteps)
      if (step > now + 0.01) return step;
  } else {
    for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
      if (*it < now - 0.01) return *it;
  }
  return now;
}

std::optional<double> OffsetShowing(double top, double height, double offset, double viewHeight) {
  if (top >= offset && top + height <= offset + viewHeight) return std::nullopt;
  // In a view 600 high a box at 1000 gives offset 800, and one at 100 gives 0, as the content
  // starts there.
  return std::max(0.0, top - viewHeight / 3);
}

}  // namespace docviewer
