/*
 * Rasterizes the scene's windows into an RGBA image while the caller holds the scene lock. render
 * sizes the image from the request, fills it with the wallpaper or leaves it zeroed, then paints
 * each included live, on-screen window's frame from the back of the stack to the front. pixelOf
 * fills each pixel from the window's pixel description at that pixel's position in the window,
 * given as fractions from 0 to 1.
 */
#include "platform/sim/sim_render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessel::sim {
namespace {

// Alpha is always written as opaque. The none and fill kinds both paint the from colour.
void pixelOf(const ScenePixels& px, double u, double v, std::uint8_t* out) {
  // Reads one byte of a packed colour. Bits 16 to 23 go to the first output byte, then bits 8 to
  // 15, then bits 0 to 7.
  auto channel = [](std::uint32_t c, int shift) { return static_cast<double>((c >> shift) & 0xFF); };
  switch (px.kind) {
    case ScenePixels::Kind::none:
    case ScenePixels::Kind::fill:
      out[0] = static_cast<std::uint8_t>(channel(px.from, 16));
      out[1] = static_cast<std::uint8_t>(channel(px.from, 8));
      out[2] = static_cast<std::uint8_t>(channel(px.from, 0));
      break;
    case ScenePixels::Kind::gradient:
      for (int k = 0; k < 3; ++k) {
        int shift = 16 - 8 * k;
        out[k] =
            static_cast<std::uint8_t>(channel(px.from, shift) + (channel(px.to, shift) - channel(px.from, shift)) * u);
      }
      break;
    case ScenePixels::Kind::png: {
      // The min keeps u at 1 inside the image. Example: width 4 and u 1 give 4, which is clamped
      // to column 3.
      int x = std::min(px.png.width - 1, static_cast<int>(u * px.png.width));
      int y = std::min(px.png.height - 1, static_cast<int>(v * px.png.height));
      const std::uint8_t* p =
          px.png.rgba.data() +
          (static_cast<std::size_t>(y) * static_cast<std::size_t>(px.png.width) + static_cast<std::size_t>(x)) * 4;
      // Composite over white so a transparent PNG still shows.
      double a = p[3] / 255.0;
      // Example: a black texel at alpha 0.5 gives 0 + 127.5, which truncates to 127.
      for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>(p[k] * a + 255 * (1 - a));
      break;
    }
  }
  out[3] = 255;
}

}  // namespace

platform::Image render(SceneState::Locked& scene, const RenderRequest& request) {
  const auto& rect = request.rect;
  platform::Image img;
  // An explicit pixel size wins. Otherwise the size is the rect times the scale, rounded and at
  // least 1; for example, width 100.4 at scale 2 gives 201.
  img.width =
      request.width > 0 ? request.width : std::max(1, static_cast<int>(std::lround(rect.width * request.scale)));
  img.height =
      request.height > 0 ? request.height : std::max(1, static_cast<int>(std::lround(rect.height * request.scale)));
  // Pixels per point on each axis. These can differ from scale, and from each other, when an
  // explicit width or height is given.
  double sx = img.width / rect.width, sy = img.height / rect.height;
  // Every byte starts at zero, so a pixel that no window covers stays black with zero alpha unless
  // the wallpaper fills it.
  img.rgba.assign(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4, 0);
  if (request.wallpaper) {
    std::uint32_t wallpaper = scene.wallpaper();
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
      img.rgba[i] = static_cast<std::uint8_t>(wallpaper >> 16);
      img.rgba[i + 1] = static_cast<std::uint8_t>(wallpaper >> 8);
      img.rgba[i + 2] = static_cast<std::uint8_t>(wallpaper);
      img.rgba[i + 3] = 255;
    }
  }
  auto stack = scene.stack();
  // The stack lists windows front first, so walking it in reverse lets front windows overwrite
  // those behind them.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {  // back to front
    const SimNode& w = **it;
    if (w.destroyed || !w.onScreen || !request.include(w)) continue;
    auto f = frameOf(w);
    // Windows with no frame, or less than one point wide or tall, are skipped.
    if (!f || f->width < 1 || f->height < 1) continue;
    // Floor on the start and ceil on the end include any pixel the frame partly covers, clamped to
    // the image.
    int x0 = std::max(0, static_cast<int>(std::floor((f->x - rect.x) * sx)));
    int y0 = std::max(0, static_cast<int>(std::floor((f->y - rect.y) * sy)));
    int x1 = std::min(img.width, static_cast<int>(std::ceil((f->x + f->width - rect.x) * sx)));
    int y1 = std::min(img.height, static_cast<int>(std::ceil((f->y + f->height - rect.y) * sy)));
    for (int y = y0; y < y1; ++y) {
      // Pixel centres are mapped back to a fraction across the window. The clamp covers edge
      // pixels whose centres fall just outside the frame.
      double v = ((y + 0.5) / sy + rect.y - f->y) / f->height;
      for (int x = x0; x < x1; ++x) {
        double u = ((x + 0.5) / sx + rect.x - f->x) / f->width;
        pixelOf(
            w.pixels, std::clamp(u, 0.0, 1.0), std::clamp(v, 0.0, 1.0),
            img.rgba.data() +
                (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 4);
      }
    }
  }
  return img;
}

}  // namespace tessel::sim
