/*
 * Checks the display arithmetic in core/geometry against a fixed two-display layout and a
 * simulated window server. It covers reading displays, mapping between points and physical pixels,
 * clipping an element to what is on screen, and shrinking an image to a long edge. kMixed puts a
 * scale-2 display at the origin beside a scale-1 display to its right in points, so one point can
 * fall on different displays depending on whether it is read as points or as physical pixels.
 */
#include "core/geometry.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"

namespace tessel {
namespace {

using Geometry::DisplayInfo;

// In physical pixels the first display spans x 0..2880, which overlaps the second's 1440..3360;
// the list-order cases rely on that overlap.
const std::vector<DisplayInfo> kMixed = {
    {1, Rect{0, 0, 1440, 900}, 2.0},
    {2, Rect{1440, 0, 1920, 1080}, 1.0},
};

TEST(Geometry, DisplaysFromTheWindowServer) {
  sim::SimDesktop desktop(sim::parseScene(R"({"displays":[
      {"id":4,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":2},
      {"id":9,"bounds":{"x":-1920,"y":-200,"width":1920,"height":1080},"noMode":true}]})"));
  // ds[0] is the scene's first display and ds[1] its second, whose negative origin is kept as
  // given.
  auto ds = Geometry::displays(desktop.windowServer());
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].displayId, 4u);
  EXPECT_EQ(ds[0].scale, 2.0);
  EXPECT_EQ(ds[1].pointBounds, (Rect{-1920, -200, 1920, 1080}));
  EXPECT_EQ(ds[1].scale, 1.0) << "no current mode: scale 1";
}

TEST(Geometry, PhysicalPointsResolveInListOrder) {
  EXPECT_EQ(Geometry::physicalBounds(kMixed[0]), (Rect{0, 0, 2880, 1800}));
  EXPECT_EQ(Geometry::physicalBounds(kMixed[1]), (Rect{1440, 0, 1920, 1080}));
  // x 2000 lies in both 0..2880 and 1440..3360, while x 3000 lies only in the second range.
  EXPECT_EQ(Geometry::displayContainingPhysicalPoint(2000, 500, kMixed)->displayId, 1u)
      << "in both physical rectangles: the first listed wins";
  EXPECT_EQ(Geometry::displayContainingPhysicalPoint(3000, 500, kMixed)->displayId, 2u);
  // (2880, 1800) is one past the first display's corner, and it is below the second display's 1080
  // rows, so no display holds it.
  EXPECT_FALSE(Geometry::displayContainingPhysicalPoint(2880, 1800, kMixed)) << "right and bottom edges are outside";
  EXPECT_TRUE(Geometry::displayContainingPhysicalPoint(0, 0, kMixed)) << "left and top edges are inside";
}

TEST(Geometry, ScalesOfRectanglesAndTheFallback) {
  // The scale comes from the display under the rectangle's origin. (100, 100) is on display 1, so
  // every value doubles, while (1500, 10) is on the scale-1 display and stays as it is.
  EXPECT_EQ(Geometry::physicalRect({100, 100, 50, 20}, kMixed), (Rect{200, 200, 100, 40}));
  EXPECT_EQ(Geometry::physicalRect({1500, 10, 10, 10}, kMixed), (Rect{1500, 10, 10, 10}));
  // The centre (10, 30) is on display 1, so scale 2 applies.
  EXPECT_EQ(Geometry::physicalRect({-10, 10, 40, 40}, kMixed), (Rect{-20, 20, 80, 80}))
      << "origin off every display, centre on the main one";
  // primaryScale takes the display holding (0, 0), which here is display 1 at scale 2.
  EXPECT_EQ(Geometry::physicalRect({-500, -500, 10, 10}, kMixed), (Rect{-1000, -1000, 20, 20}))
      << "entirely off-screen: primaryScale";
  EXPECT_EQ(Geometry::primaryScale({}), 1.0);
  // Neither display contains (0, 0), because one starts at x 100 and the other at y 10.
  EXPECT_EQ(Geometry::primaryScale({{2, Rect{100, 0, 10, 10}, 3.0}, {3, Rect{0, 10, 10, 10}, 2.0}}), 3.0)
      << "no display at the origin: the first listed";
  EXPECT_EQ(Geometry::physicalRect({1, 2, 3, 4}, {}), (Rect{1, 2, 3, 4}));
  EXPECT_FALSE(Geometry::displayContainingPhysicalPoint(0, 0, {}));
  // The physical point (100, 50) is on display 1, so both values halve.
  auto p = Geometry::pointsFromPhysical(100, 50, kMixed);
  EXPECT_EQ(p.x, 50);
  EXPECT_EQ(p.y, 25);
  auto c = Geometry::physicalFromPoints(100, 100, kMixed);
  EXPECT_EQ(c.x, 200);
  auto second = Geometry::physicalFromPoints(1500, 100, kMixed);
  EXPECT_EQ(second.x, 1500) << "the pointer on the scale-1 display keeps its values";
}

// What of an element a person sees, and so where a pointer event for it goes.
TEST(Geometry, TheVisiblePartOfAnElement) {
  struct Case {
    const char* what;
    Rect frame;
    std::vector<Rect> clips;
    std::optional<Rect> visible;
  };
  const Rect window{100, 100, 400, 300};
  // Frames are in points, with kMixed as the displays, and an empty clip list leaves only the
  // displays to cut the frame. For the tall list, x 120..420 fits every clip, but y 120..6120 is
  // cut at the first clip's bottom of 310, giving height 190. Off the right, display 2 ends at x
  // 3360, leaving 60 of the 200. Across two displays, 40 points fall on display 1 and 60 on
  // display 2, so display 2's part is returned. A frame that only touches the window's edge at x
  // 500 overlaps it with zero width and counts as not visible.
  const Case cases[] = {
      {"inside its window", {150, 150, 50, 20}, {window}, Rect{150, 150, 50, 20}},
      {"a list taller than its window: the part in it",
       {120, 120, 300, 6000},
       {{110, 110, 320, 200}, window},
       Rect{120, 120, 300, 190}},
      {"scrolled out of view", {120, 900, 300, 20}, {{110, 110, 320, 200}, window}, std::nullopt},
      {"outside its window", {600, 150, 50, 20}, {window}, std::nullopt},
      {"touching the window's edge only", {500, 150, 50, 20}, {window}, std::nullopt},
      {"a window off the right of the displays", {3300, 10, 200, 100}, {{3300, 0, 400, 300}}, Rect{3300, 10, 60, 100}},
      {"off every display", {-500, -500, 20, 20}, {}, std::nullopt},
      {"no size", {150, 150, 0, 20}, {window}, std::nullopt},
      {"across two displays: the one showing most", {1400, 100, 100, 50}, {}, Rect{1440, 100, 60, 50}},
  };
  for (const auto& c : cases) {
    auto got = Geometry::visiblePart(c.frame, c.clips, kMixed);
    EXPECT_EQ(got.has_value(), c.visible.has_value()) << c.what;
    // A mismatch in presence is reported above; rectangles are compared only when both exist.
    if (got && c.visible) {
      EXPECT_EQ(*got, *c.visible) << c.what;
    }
  }
}

TEST(Geometry, DownscaleOnlyShrinks) {
  struct Case {
    std::int64_t w, h, edge;
    std::int64_t outW, outH;
    double scale;
  };
  // The factor is the edge over the longer side, so 1080/3000 = 0.36 gives 1080x720. A side that
  // would fall below one pixel stays at 1, as in 1x5000 shrunk to 10. An edge at or above the long
  // side, an edge of zero or less, or a zero side leaves the size unchanged at scale 1.
  const Case cases[] = {
      {3000, 2000, 1080, 1080, 720, 0.36},
      {2880, 1800, 1080, 1080, 675, 0.375},
      {1366, 768, 1000, 1000, 562, 1000.0 / 1366.0},
      {1, 5000, 10, 1, 10, 0.002},
      {2880, 1800, 2880, 2880, 1800, 1.0},
      {2880, 1800, 4000, 2880, 1800, 1.0},
      {2880, 1800, 0, 2880, 1800, 1.0},
      {2880, 1800, -5, 2880, 1800, 1.0},
      {0, 1800, 100, 0, 1800, 1.0},
  };
  for (const auto& c : cases) {
    auto d = Geometry::downscale(c.w, c.h, c.edge);
    EXPECT_EQ(d.width, c.outW) << c.w << "x" << c.h << " to " << c.edge;
    EXPECT_EQ(d.height, c.outH) << c.w << "x" << c.h << " to " << c.edge;
    // EXPECT_DOUBLE_EQ compares within a few units in the last place rather than bit for bit,
    // which suits the 1000/1366 factor.
    EXPECT_DOUBLE_EQ(d.scale, c.scale) << c.w << "x" << c.h << " to " << c.edge;
  }
}

}  // namespace
}  // namespace tessel
