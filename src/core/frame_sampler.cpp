/*
 * Fingerprints what a process shows on screen so that two moments can be compared. onScreenWindows
 * picks the process's windows that have a number and at least 1x1 point of bounds, and forms their
 * union. fingerprint hashes that union, the window count and a 32x32 grey thumbnail of the
 * windows' composite image. No fingerprint is produced without screen-capture access, without a
 * window, or without a valid image.
 */
#include "core/frame_sampler.h"

#include <algorithm>
#include <cmath>

#include "core/ax_snapshots.h"

namespace tessel::FrameSampler {

std::optional<Selection> onScreenWindows(platform::WindowServer& ws, Pid pid) {
  auto windows = ws.onScreenWindows();
  if (!windows) return std::nullopt;
  Selection s;
  bool any = false;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (const auto& w : *windows) {
    // Windows are skipped when they lack an owner, a number or bounds, or when they belong to
    // another process.
    if (!w.ownerPid || *w.ownerPid != pid || !w.number || !w.bounds) continue;
    const auto& b = *w.bounds;
    if (std::fabs(b.width) < 1 || std::fabs(b.height) < 1) continue;
    // Negative extents are normalised. For example, x 100 with width -50 spans 50 to 100.
    double x0 = std::min(b.x, b.x + b.width), x1 = std::max(b.x, b.x + b.width);
    double y0 = std::min(b.y, b.y + b.height), y1 = std::max(b.y, b.y + b.height);
    if (!any) {
      minX = x0, minY = y0, maxX = x1, maxY = y1;
      any = true;
    } else {
      minX = std::min(minX, x0), minY = std::min(minY, y0), maxX = std::max(maxX, x1), maxY = std::max(maxY, y1);
    }
    s.ids.push_back(*w.number);
  }
  // The union is rejected when it is empty or less than a point wide or tall.
  if (!any || maxX - minX < 1 || maxY - minY < 1) return std::nullopt;
  s.bounds = platform::PointRect{minX, minY, maxX - minX, maxY - minY};
  return s;
}

std::array<std::uint8_t, 1024> thumbnail(const platform::Image& image) {
  std::array<std::uint8_t, 1024> out{};
  if (!image.valid()) return out;
  // Sum luminance (BT.601 weights, in 1/1024 units) per cell; each cell's
  // columns are one contiguous run, which keeps the inner loop simple.
  std::array<std::uint64_t, 1024> sum{};
  std::array<std::uint32_t, 1024> count{};
  const int w = image.width, h = image.height;
  // Column c spans from ceil(c*w/32) to ceil((c+1)*w/32). For w=100 the edges are 0, 4, 7, …, 100.
  // When w<32, some columns hold no pixels and come out 0.
  std::array<int, 33> edge{};
  for (int c = 0; c <= 32; ++c)
    edge[static_cast<std::size_t>(c)] = static_cast<int>((static_cast<long long>(c) * w + 31) / 32);
  for (int y = 0; y < h; ++y) {
    // Row index is floor(y*32/h). When h<32, some rows get no pixels and stay 0.
    int row = static_cast<int>(static_cast<long long>(y) * 32 / h);
    const std::uint8_t* line = image.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    for (int c = 0; c < 32; ++c) {
      std::uint32_t acc = 0;
      const int x0 = edge[static_cast<std::size_t>(c)], x1 = edge[static_cast<std::size_t>(c) + 1];
      for (int x = x0; x < x1; ++x) {
        const std::uint8_t* p = line + static_cast<std::size_t>(x) * 4;
        // The weights 306+601+117 sum to 1024, so white sums to 255*1024 per pixel.
        acc += 306u * p[0] + 601u * p[1] + 117u * p[2];
      }
      auto cell = static_cast<std::size_t>(row) * 32 + static_cast<std::size_t>(c);
      sum[cell] += acc;
      count[cell] += static_cast<std::uint32_t>(x1 - x0);
    }
  }
  for (std::size_t i = 0; i < 1024; ++i)
    out[i] = count[i] ? static_cast<std::uint8_t>((sum[i] / count[i] + 512) / 1024) : 0;
  return out;
}

std::optional<std::uint64_t> fingerprint(platform::WindowServer& ws, Pid pid) {
  if (!ws.preflightScreenCaptureAccess()) return std::nullopt;
  auto selection = onScreenWindows(ws, pid);
  if (!selection || selection->ids.empty()) return std::nullopt;
  std::uint64_t h = Hash::kOffsetBasis;
  const auto& b = selection->bounds;
  // Bounds and window count go into the hash before the image, so moving or adding a window
  // changes the fingerprint even when the pixels match.
  h = Hash::combine(h, Rect{b.x, b.y, b.width, b.height});
  h = Hash::combine(h, static_cast<std::uint64_t>(selection->ids.size()));
  auto image = ws.windowsImage(selection->ids, selection->bounds, platform::ImageResolution::nominal);
  if (!image || !image->valid()) return std::nullopt;
  auto small = thumbnail(*image);
  return Hash::combineBytes(h, small.data(), small.size());
}

}  // namespace tessel::FrameSampler
