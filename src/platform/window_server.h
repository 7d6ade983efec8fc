#pragma once
// Display, event and window-image services of the window server. Global
// coordinates are points with the origin at the top left of the main
// display and y growing downwards.

#include <cstdint>
#include <optional>
#include <vector>

namespace tessel::platform {

using DisplayId = std::uint32_t;

struct PointRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PointRect&) const = default;
};

// One active display as the window server describes it.
struct DisplayDescription {
  DisplayId id = 0;
  PointRect bounds;  // global points
  // The current mode's width in points and in pixels; absent when the
  // display has no current mode.
  std::optional<double> modePointWidth;
  std::optional<double> modePixelWidth;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // Whether screen contents may be captured. Never prompts.
  virtual bool preflightScreenCaptureAccess() = 0;

  // The active displays in the window server's order; nullopt when the
  // window server answers with an error.
  virtual std::optional<std::vector<DisplayDescription>> activeDisplays() = 0;
  virtual DisplayId mainDisplayId() = 0;
};

}  // namespace tessel::platform
