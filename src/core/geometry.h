#pragma once
// Display geometry and the physical-pixel convention. The wire speaks
// physical pixels: a location on display d is its global point coordinates
// times d's own scale, so each display is scaled about the global origin by
// its own factor. Nothing is cached: callers take the display list afresh
// for every request. Containment is half-open (left and top edges inside,
// right and bottom edges outside).

#include <cstdint>
#include <optional>
#include <vector>

#include "core/protocol.h"
#include "platform/window_server.h"

namespace tessel::Geometry {

struct DisplayInfo {
  std::uint32_t displayId = 0;
  Rect pointBounds;
  double scale = 1.0;
};

// The active displays in the window server's order; empty on any failure.
std::vector<DisplayInfo> displays(platform::WindowServer& windowServer);

bool contains(const Rect& r, double x, double y);

// The overlap of two rectangles; nothing when they do not overlap (or
// either is empty).
std::optional<Rect> intersection(const Rect& a, const Rect& b);

// The part of an element's frame a person can see: the frame cut by each
// clip (its scrolled ancestors, its window) and then by the display that
// shows most of it; nothing when no part is left. All in global points.
std::optional<Rect> visiblePart(const Rect& frame, const std::vector<Rect>& clips,
                                const std::vector<DisplayInfo>& displays);

// The first display whose physical rectangle contains the physical point.
std::optional<DisplayInfo> displayContainingPhysicalPoint(double x, double y, const std::vector<DisplayInfo>& displays);
// The first display whose point bounds contain the global point.
std::optional<DisplayInfo> displayContainingPoint(double x, double y, const std::vector<DisplayInfo>& displays);

// The scale of the display at the global origin, else of the first display,
// else 1.0.
double primaryScale(const std::vector<DisplayInfo>& displays);

// A rectangle in global points to physical pixels, with the scale of the
// display under its origin, else under its centre, else primaryScale.
Rect physicalRect(const Rect& points, const std::vector<DisplayInfo>& displays);

// A display's bounds in physical pixels.
Rect physicalBounds(const DisplayInfo& display);

// A physical point to global points (action targets).
struct Point {
  double x = 0, y = 0;
};
Point pointsFromPhysical(double x, double y, const std::vector<DisplayInfo>& displays);
// A global point to physical pixels (the pointer position).
Point physicalFromPoints(double x, double y, const std::vector<DisplayInfo>& displays);

struct Downscaled {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1.0;
};
// Shrinks (never grows) a size so its long edge is at most maxLongEdge.
Downscaled downscale(std::int64_t width, std::int64_t height, std::int64_t maxLongEdge);

// Rounds to the nearest integer, halves away from zero.
std::int64_t roundHalfAway(double value);

}  // namespace tessel::Geometry
