/*
 * Maps an application's accessible extents to root pixels by matching its top-levels and popups
 * against the window server's client surfaces. scaleFrom derives the toolkit's scale from size
 * ratios. placeOf then uses fitOf to pick the surface the scaled anchor fits best and turns that
 * surface's content origin into a Placement, whose apply() converts any extents of that window.
 */
#include "platform/atspi/atspi_placement.h"

#include <algorithm>
#include <cmath>

namespace tessel::atspi::placement {
namespace {

// How many pixels a window may differ from its top-level element's size and
// still be its window.
constexpr int kSurfaceSlack = 200;
// A popup's surface has its element's size, give or take rounding.
constexpr int kPopupSlack = 2;
// How far the ratios of width and of height may differ, how close to a
// quarter step a ratio is taken as that step, and the range believed.
constexpr double kScaleSpread = 0.06;
constexpr double kScaleSnap = 0.06;
constexpr double kSmallestScale = 0.5, kLargestScale = 8;

}  // namespace

Extents Placement::apply(const Extents& r) const {
  // The identity placement returns the extents as given, with no rounding.
  if (scale == 1 && x == 0 && y == 0) return r;
  return {static_cast<int>(std::lround(x + scale * r[0])), static_cast<int>(std::lround(y + scale * r[1])),
          static_cast<int>(std::lround(scale * r[2])), static_cast<int>(std::lround(scale * r[3]))};
}

std::optional<Fit> fitOf(const ClientSurface& s, bool popup, double w, double h) {
  const double bx = s.bounds.x, by = s.bounds.y, bw = s.bounds.width, bh = s.bounds.height;
  if (popup) {
    // The summed absolute difference in width and height; a popup fits only within 2 pixels in
    // all.
    double mismatch = std::fabs(bw - w) + std::fabs(bh - h);
    if (mismatch > kPopupSlack) return std::nullopt;
    return Fit{bx, by, mismatch};
  }
  std::optional<Fit> best;
  auto consider = [&](Fit f) {
    // Within the slack the smallest mismatch wins; on a tie the earlier candidate stays.
    if (f.mismatch <= kSurfaceSlack && (!best || f.mismatch < best->mismatch)) best = f;
  };
  if (s.frameExtents) {
    const auto& m = *s.frameExtents;
    // Margins are read as left, right, top, bottom: the content starts inside the left and top
    // ones and must fill what remains.
    consider({bx + m[0], by + m[2], std::fabs(bw - m[0] - m[1] - w) + std::fabs(bh - m[2] - m[3] - h)});
  } else if (bw >= w && bh >= h) {
    // Without declared margins the surface must be at least as large, and the excess is split
    // evenly. For example, a 400×300 anchor in an 800×600 surface at (100,50) starts at (300,200)
    // with mismatch 700.
    consider({bx + std::floor((bw - w) / 2), by + std::floor((bh - h) / 2), (bw - w) + (bh - h)});
  }
  if (s.frame.width > 0 && s.frame.height > 0)
    consider({s.frame.x, s.frame.y, std::fabs(s.frame.width - w) + std::fabs(s.frame.height - h)});
  return best;
}

std::optional<Placement> placeOf(const Extents& r, const std::string& title, bool popup,
                                 const std::vector<ClientSurface>& surfaces, double scale) {
  if (r[2] <= 0 || r[3] <= 0) return std::nullopt;
  const double w = scale * r[2], h = scale * r[3];
  std::optional<Placement> best;
  bool bestTitled = false;
  double bestMismatch = 0;
  for (const auto& s : surfaces) {
    if (s.popup != popup) continue;
    auto fit = fitOf(s, popup, w, h);
    if (!fit) continue;
    bool titled = !popup && s.title == title;
    // A title match beats any untitled fit whatever its mismatch; popups never count as titled.
    if (!best || (titled && !bestTitled) || (titled == bestTitled && fit->mismatch < bestMismatch)) {
      // Chosen so that apply() lands the anchor's own origin on the fit: with scale 2 and r[0] =
      // 10, a fit at x 300 gives x = 280.
      best = Placement{scale, fit->x - scale * r[0], fit->y - scale * r[1]};
      bestTitled = titled;
      bestMismatch = fit->mismatch;
    }
  }
  return best;
}

bool fitsASurface(const Extents& r, const std::vector<ClientSurface>& surfaces, double scale) {
  return std::any_of(surfaces.begin(), surfaces.end(), [&](const ClientSurface& s) {
    return !s.popup &&
           std::fabs(s.bounds.width - scale * r[2]) + std::fabs(s.bounds.height - scale * r[3]) <= kPopupSlack;
  });
}

double scaleFrom(const std::vector<std::pair<std::string, Extents>>& windows,
                 const std::vector<ClientSurface>& surfaces) {
  std::optional<double> best;
  bool bestTitled = false;
  double bestSpread = 0;
  for (const auto& [title, r] : windows) {
    if (r[2] <= 0 || r[3] <= 0) continue;
    for (const auto& s : surfaces) {
      if (s.popup) continue;
      std::vector<std::array<double, 2>> sizes;
      if (s.frameExtents) {
        const auto& m = *s.frameExtents;
        sizes.push_back({s.bounds.width - m[0] - m[1], s.bounds.height - m[2] - m[3]});
      }
      sizes.push_back({s.bounds.width, s.bounds.height});
      if (s.frame.width > 0) sizes.push_back({s.frame.width, s.frame.height});
      for (const auto& [sw, sh] : sizes) {
        double rw = sw / r[2], rh = sh / r[3];
        // Spread is the relative gap between the two ratios: 2.0 and 1.9 give 0.05, within 0.06,
        // and a candidate scale of 1.95.
        double spread = std::fabs(rw - rh) / std::max(rw, rh);
        if (spread > kScaleSpread) continue;
        bool titled = s.title == title;
        if (!best || (titled && !bestTitled) || (titled == bestTitled && spread < bestSpread)) {
          best = (rw + rh) / 2;
          bestTitled = titled;
          bestSpread = spread;
        }
      }
    }
  }
  // When nothing matches, or the scale lies outside 0.5 to 8, the scale falls back to 1.
  if (!best || *best < kSmallestScale || *best > kLargestScale) return 1;
  double quarter = std::round(*best * 4) / 4;
  // Within 0.06 of a quarter step, the step is taken: 1.95 becomes 2 and 1.23 becomes 1.25, while
  // 1.4, which is 0.1 from 1.5, is kept to hundredths.
  if (std::fabs(*best - quarter) <= kScaleSnap) return quarter;
  return std::round(*best * 100) / 100;
}

}  // namespace tessel::atspi::placement
