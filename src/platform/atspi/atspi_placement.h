#pragma once
// Where an application's accessible extents go on screen: pure functions of
// what the application said (its top-level's or popup's extents and name)
// and what the window server shows (the application's client surfaces).
//
// Toolkits that draw at a scale of their own (GDK_SCALE, QT_SCALE_FACTOR, a
// settings daemon's scaling) answer extents in their own logical pixels,
// and GTK 4 answers them relative to the top-level window or popup that
// shows the element, whatever coordinate type is asked for. Every frame,
// hit test and synthesized event is in root pixels: root = origin + scale ×
// extent.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/atspi/atspi_surface_locator.h"

namespace tessel::atspi::placement {

// Extents as AT-SPI answers them: x, y, width, height.
using Extents = std::array<int, 4>;

// How an anchor's extents map to root pixels.
struct Placement {
  double scale = 1;
  double x = 0, y = 0;
  Extents apply(const Extents& r) const;
  bool operator==(const Placement&) const = default;
};

// How an anchor (a top-level window's or a popup's extents, already at the
// application's scale: w × h root pixels) fits one surface: where its
// content starts and by how many pixels the sizes differ. A popup must have
// its surface's size (give or take rounding); a top-level window is tried as
// the content inside the toolkit's declared margins, as the client window
// (decorations even around the content when undeclared) and as the window
// manager's frame, which is what GTK 3 reports. Nullopt when it does not fit.
struct Fit {
  double x = 0, y = 0;
  double mismatch = 0;
};
std::optional<Fit> fitOf(const ClientSurface& surface, bool popup, double w, double h);

// Where an anchor's content is on screen: a popup by its size among the
// popups, a top-level window by the surface its size fits best (a title
// match first). Nullopt when none fits: it is not on screen.
std::optional<Placement> placeOf(const Extents& anchor, const std::string& title, bool popup,
                                 const std::vector<ClientSurface>& surfaces, double scale);

// Whether a top-level's extents (at the application's scale) have the size
// of one of the top-level surfaces, give or take rounding.
bool fitsASurface(const Extents& r, const std::vector<ClientSurface>& surfaces, double scale);

// The application's scale from its top-levels (name, extents) against its
// surfaces: the ratio of a surface's size to a top-level's, alike in both
// directions (a title match first). Steps of a quarter are what toolkits
// and desktops offer, so a ratio near one is taken as that step; 1 when no
// window tells or the ratio is beyond belief.
double scaleFrom(const std::vector<std::pair<std::string, Extents>>& windows,
                 const std::vector<ClientSurface>& surfaces);

}  // namespace tessel::atspi::placement
