/*
 * Lists the active displays and converts between global points and physical pixels. Each display
 * multiplies point coordinates by its own scale, so conversion first finds the display a point
 * lies on, by first match in list order, falling back to primaryScale. intersection rejects empty
 * or inverted rectangles. visiblePart applies each clip in turn, then keeps the display showing
 * the largest area. roundHalfAway and downscale turn fractional sizes into bounded integers.
 */
#include "core/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessel::Geometry {

std::vector<DisplayInfo> displays(platform::WindowServer& windowServer) {
  std::vector<DisplayInfo> out;
  auto list = windowServer.activeDisplays();
  if (!list) return out;
  for (const auto& d : *list) {
    DisplayInfo info;
    info.displayId = d.id;
    info.pointBounds = Rect{d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height};
    info.scale = 1.0;
    // Scale is mode pixel width over point width, e.g. 2880/1440 = 2. It stays 1.0 if either is
    // missing or the point width is below 1.
    if (d.modePointWidth && d.modePixelWidth && *d.modePointWidth >= 1)
      info.scale = *d.modePixelWidth / *d.modePointWidth;
    out.push_back(info);
  }
  return out;
}

bool contains(const Rect& r, double x, double y) {
  // Empty or inverted rectangles contain nothing.
  if (!(r.width > 0) || !(r.height > 0)) return false;
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

std::optional<Rect> intersection(const Rect& a, const Rect& b) {
  // The negated tests reject zero, negative and NaN sizes alike.
  if (!(a.width > 0) || !(a.height > 0) || !(b.width > 0) || !(b.height > 0)) return std::nullopt;
  double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  double right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

std::optional<Rect> visiblePart(const Rect& frame, const std::vector<Rect>& clips,
                                const std::vector<DisplayInfo>& displays) {
  // Intersecting the frame with itself returns it only when it is non-empty, so an empty frame
  // yields nothing.
  std::optional<Rect> part = intersection(frame, frame);
  for (const auto& clip : clips) {
    if (!part) return std::nullopt;
    part = intersection(*part, clip);
  }
  if (!part) return std::nullopt;
  std::optional<Rect> best;
  for (const auto& d : displays) {
    auto shown = intersection(*part, d.pointBounds);
    // The display with the largest visible area wins; on a tie, the earlier display is kept.
    if (shown && (!best || shown->width * shown->height > best->width * best->height)) best = shown;
  }
  return best;
}

std::optional<DisplayInfo> displayContainingPhysicalPoint(double x, double y, const std::vector<DisplayInfo>& ds) {
  for (const auto& d : ds) {
    // Because each display is scaled about the global origin, physical rectangles can overlap or
    // leave gaps; the first match wins.
    if (contains(physicalBounds(d), x, y)) return d;
  }
  return std::nullopt;
}

std::optional<DisplayInfo> displayContainingPoint(double x, double y, const std::vector<DisplayInfo>& ds) {
  for (const auto& d : ds)
    if (contains(d.pointBounds, x, y)) return d;
  return std::nullopt;
}

double primaryScale(const std::vector<DisplayInfo>& ds) {
  if (ds.empty()) return 1.0;
  for (const auto& d : ds)
    if (d.pointBounds.x == 0 && d.pointBounds.y == 0) return d.scale;
  return ds.front().scale;
}

Rect physicalRect(const Rect& p, const std::vector<DisplayInfo>& ds) {
  double s;
  // Origin first, then centre. A rectangle starting off-screen can still take the scale of the
  // display under its middle.
  if (auto d = displayContainingPoint(p.x, p.y, ds))
    s = d->scale;
  else if (auto c = displayContainingPoint(p.x + p.width / 2, p.y + p.height / 2, ds))
    s = c->scale;
  else
    s = primaryScale(ds);
  return Rect{p.x * s, p.y * s, p.width * s, p.height * s};
}

Rect physicalBounds(const DisplayInfo& d) {
  const Rect& b = d.pointBounds;
  return Rect{b.x * d.scale, b.y * d.scale, b.width * d.scale, b.height * d.scale};
}

Point pointsFromPhysical(double x, double y, const std::vector<DisplayInfo>& ds) {
  auto d = displayContainingPhysicalPoint(x, y, ds);
  double s = d ? d->scale : primaryScale(ds);
  // A non-positive scale would divide wrongly, so the point is returned as given.
  if (s > 0) return Point{x / s, y / s};
  return Point{x, y};
}

Point physicalFromPoints(double x, double y, const std::vector<DisplayInfo>& ds) {
  auto d = displayContainingPoint(x, y, ds);
  double s = d ? d->scale : primaryScale(ds);
  return Point{x * s, y * s};
}

std::int64_t roundHalfAway(double value) {
  if (!std::isfinite(value)) return 0;
  double r = std::round(value);  // std::round rounds halves away from zero
  // Values beyond about ±9.2e18 saturate to the int64 limits instead of being cast out of range.
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

Downscaled downscale(std::int64_t width, std::int64_t height, std::int64_t maxLongEdge) {
  std::int64_t longEdge = std::max(width, height);
  // Sizes that already fit, or that are invalid, come back unchanged with scale 1. For example,
  // 3840x2160 with 1920 gives f 0.5 and 1920x1080.
  if (width <= 0 || height <= 0 || maxLongEdge <= 0 || maxLongEdge >= longEdge) return Downscaled{width, height, 1.0};
  double f = static_cast<double>(maxLongEdge) / static_cast<double>(longEdge);
  // Each edge is at least 1. For example, 4000x2 shrunk to 100 rounds the height of 0.05 to 0,
  // which becomes 1.
  auto w = std::max<std::int64_t>(1, roundHalfAway(static_cast<double>(width) * f));
  auto h = std::max<std::int64_t>(1, roundHalfAway(static_cast<double>(height) * f));
  return Downscaled{w, h, f};
}

}  // namespace tessel::Geometry
