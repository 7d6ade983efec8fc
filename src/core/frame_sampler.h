#pragma once
// A 64-bit fingerprint of what one process shows on screen: the union of
// its on-screen windows, their number, and a 32x32 grey thumbnail of their
// composite. Fingerprints are only compared with each other; absent means
// no comparison is possible now, never that something changed.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace tessel::FrameSampler {

struct Selection {
  std::vector<std::uint32_t> ids;
  platform::PointRect bounds;  // union, global points
};

// The process's on-screen windows at least 1x1 point, and their union.
std::optional<Selection> onScreenWindows(platform::WindowServer& ws, Pid pid);

// 32 rows of 32 grey samples: each the mean luminance of its area.
std::array<std::uint8_t, 1024> thumbnail(const platform::Image& image);

std::optional<std::uint64_t> fingerprint(platform::WindowServer& ws, Pid pid);

}  // namespace tessel::FrameSampler
