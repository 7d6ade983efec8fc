/*
 * Checks how AT-SPI extents become root-window pixels. placeOf picks the client surface whose size
 * fits an anchor and returns a Placement, a scale plus an offset, which apply uses to map extents.
 * scaleFrom learns an application's scale by comparing its windows with client surfaces. unwrapped
 * restores positions that wrapped past X11's 16-bit range.
 */
#include "platform/atspi/atspi_placement.h"

#include "platform/atspi/atspi_element.h"

#include <gtest/gtest.h>

namespace tessel::atspi::placement {
namespace {

// A titled surface that is not a popup; with no margins given, its decorations are taken as even
// around the content.
ClientSurface window(std::string title, platform::PointRect bounds, platform::PointRect frame = {},
                     std::optional<std::array<int, 4>> margins = std::nullopt) {
  return ClientSurface{std::move(title), bounds, frame, margins, false};
}
// A popup surface has no title, frame or margins, and a popup anchor is matched only against such
// surfaces.
ClientSurface popup(platform::PointRect bounds) { return ClientSurface{"", bounds, {}, std::nullopt, true}; }

TEST(AtspiPlacement, AnAnchorIsPlacedThroughTheSurfaceItFits) {
  struct Case {
    const char* what;
    Extents anchor;
    std::string title;
    bool popup;
    std::vector<ClientSurface> surfaces;
    double scale;
    std::optional<Placement> expected;
  };
  // With margins {26, 26, 23, 29}, the first pair fills 452 − 400 across and the second fills 352
  // − 300 down, so the content starts at 100 + 26, 100 + 23. Undeclared decorations split 420 −
  // 400 as 10 a side. At scale 2, the anchor's own 10, 20 doubles to 20, 40, giving the offset 300
  // − 20, 300 − 40. A title match beats a closer size, and a popup 1 pixel wider still fits while
  // 3 does not.
  const Case cases[] = {
      {"a window as large as its client window",
       {0, 0, 400, 300},
       "W",
       false,
       {window("W", {100, 130, 400, 300})},
       1,
       Placement{1, 100, 130}},
      {"content inside the margins the toolkit declares",
       {0, 0, 400, 300},
       "W",
       false,
       {window("W", {100, 100, 452, 352}, {}, std::array<int, 4>{26, 26, 23, 29})},
       1,
       Placement{1, 126, 123}},
      {"undeclared decorations are taken as even around the content",
       {0, 0, 400, 300},
       "W",
       false,
       {window("W", {100, 100, 420, 320})},
       1,
       Placement{1, 110, 110}},
      {"the window manager's frame, as GTK 3 reports it",
       {0, 0, 420, 340},
       "W",
       false,
       {window("W", {110, 130, 400, 300}, {100, 100, 420, 340})},
       1,
       Placement{1, 100, 100}},
      {"the titled surface wins over a closer fit",
       {0, 0, 400, 300},
       "Mine",
       false,
       {window("Other", {0, 0, 400, 300}), window("Mine", {500, 50, 410, 310})},
       1,
       Placement{1, 505, 55}},
      {"the closer fit wins among untitled surfaces",
       {0, 0, 400, 300},
       "W",
       false,
       {window("A", {0, 0, 480, 380}), window("B", {600, 0, 402, 302})},
       1,
       Placement{1, 601, 1}},
      {"a window whose size fits no surface is not on screen",
       {0, 0, 400, 300},
       "W",
       false,
       {window("W", {0, 0, 900, 700})},
       1,
       std::nullopt},
      {"a popup is placed by its size among the popups only",
       {0, 0, 120, 80},
       "",
       true,
       {window("", {0, 0, 120, 80}), popup({300, 200, 121, 80})},
       1,
       Placement{1, 300, 200}},
      {"a popup more than two pixels off is not it",
       {0, 0, 120, 80},
       "",
       true,
       {popup({300, 200, 123, 80})},
       1,
       std::nullopt},
      {"a scaled application's extents, in its own pixels, are doubled from the surface",
       {10, 20, 200, 150},
       "W",
       false,
       {window("W", {300, 300, 400, 300})},
       2,
       Placement{2, 280, 260}},
      {"an anchor without a size has no place",
       {0, 0, 0, 300},
       "W",
       false,
       {window("W", {0, 0, 0, 300})},
       1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Gives nullopt when no surface fits; otherwise the whole Placement is compared with the
    // expected one.
    auto got = placeOf(c.anchor, c.title, c.popup, c.surfaces, c.scale);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(AtspiPlacement, APlacementMapsExtentsToRootPixels) {
  // apply multiplies position and size by the scale and adds the offset to the position: 15 × 2 +
  // 280 = 310, 25 × 2 + 260 = 310, with sizes 20 and 22. A size of 3 × 1.5 = 4.5 rounds to 5, and
  // a default Placement changes nothing, negatives included.
  EXPECT_EQ((Placement{2, 280, 260}.apply({15, 25, 10, 11})), (Extents{310, 310, 20, 22}));
  EXPECT_EQ((Placement{1.5, 0.5, 0}.apply({1, 1, 3, 3})), (Extents{2, 2, 5, 5})) << "halves round away from zero";
  EXPECT_EQ((Placement{}.apply({-5, 7, 1, 2})), (Extents{-5, 7, 1, 2}));
}

// scaleFrom compares each window's size with its surface's content. 1210 / 600 and 805 / 400 lie
// near 2 and snap to it, while 800 / 600 and 533 / 400 lie off the quarter steps and give 1.33.
// Unlike ratios across and down, popups alone, a ratio of 20, or no windows all leave the scale at
// 1.
TEST(AtspiPlacement, TheScaleIsLearnedFromWindowsAgainstSurfaces) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Extents>> windows;
    std::vector<ClientSurface> surfaces;
    double expected;
  };
  const Case cases[] = {
      {"twice the size", {{"W", {0, 0, 600, 400}}}, {window("W", {0, 0, 1200, 800})}, 2},
      {"near a quarter step is that step", {{"W", {0, 0, 600, 400}}}, {window("W", {0, 0, 1210, 805})}, 2},
      {"one and a half", {{"W", {0, 0, 600, 400}}}, {window("W", {0, 0, 900, 600})}, 1.5},
      {"off the quarter steps stays as measured", {{"W", {0, 0, 600, 400}}}, {window("W", {0, 0, 800, 533})}, 1.33},
      {"the content inside declared margins",
       {{"W", {0, 0, 600, 400}}},
       {window("W", {0, 0, 1252, 852}, {}, std::array<int, 4>{26, 26, 26, 26})},
       2},
      {"unlike ratios across and down tell nothing", {{"W", {0, 0, 600, 400}}}, {window("W", {0, 0, 1200, 400})}, 1},
      {"a title match first",
       {{"W", {0, 0, 600, 400}}},
       {window("Other", {0, 0, 600, 400}), window("W", {0, 0, 1200, 800})},
       2},
      {"popups tell nothing", {{"W", {0, 0, 600, 400}}}, {popup({0, 0, 1200, 800})}, 1},
      {"beyond belief", {{"W", {0, 0, 60, 40}}}, {window("W", {0, 0, 1200, 800})}, 1},
      {"no windows", {}, {window("W", {0, 0, 1200, 800})}, 1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(scaleFrom(c.windows, c.surfaces), c.expected) << c.what;
}

}  // namespace
}  // namespace tessel::atspi::placement

namespace tessel::atspi {
namespace {

// X11 positions are 16 bits wide: GTK 3 answers a far-scrolled list's rows
// at positions that wrapped past it; those come back, the rest stay.
TEST(AtspiExtents, PositionsX11CannotExpressWrapBack) {
  struct Case {
    std::array<int, 4> answered, placed;
  };
  // Each array is x, y, width, height. A position outside −32768 through 32767 moves by 65,536
  // into that range, as in 65787 − 65536 = 251 and −33000 + 65536 = 32536; sizes are not changed.
  const Case cases[] = {
      {{53, 65787, 387, 21}, {53, 251, 387, 21}},      // a row 65,536 pixels below where it shows
      {{53, 251, 387, 21}, {53, 251, 387, 21}},        // a row where it shows
      {{-40, -32768, 10, 10}, {-40, -32768, 10, 10}},  // the far ends of the range stay
      {{32767, 0, 10, 10}, {32767, 0, 10, 10}},
      {{-33000, 100, 10, 10}, {32536, 100, 10, 10}},       // wrapped below the range
      {{100, 5790, 387, 84000}, {100, 5790, 387, 84000}},  // tall, but placed within the range
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapped(c.answered), c.placed) << c.answered[0] << "," << c.answered[1];
}

}  // namespace
}  // namespace tessel::atspi
