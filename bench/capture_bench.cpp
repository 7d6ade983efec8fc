// The capture pipeline's own cost (resize, PNG, base64) on screenshot-like
// images, the PNG size against libpng's default compression of the same
// image, the JPEG encoder beside the PNG one, and the frame fingerprint's
// core cost.

#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/frame_sampler.h"
#include "core/geometry.h"
#include "core/image_codec.h"

using namespace tessel;

namespace {

// A desktop-like picture: flat panels, a gradient title bar, lines of
// "text" (short dark runs) and a noisy photo region.
platform::Image screenshot(int w, int h) {
  // Pixels are stored row by row, four bytes each in RGBA order, so pixel (x, y) starts at byte (y
  // * w + x) * 4.
  platform::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  // A fixed seed draws the same noise each run, so the reported PNG and JPEG sizes stay comparable
  // between runs.
  std::mt19937 rng(3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p =
          &img.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4];
      std::uint8_t r = 236, g = 236, b = 240;
      // The top twentieth is the title bar; red climbs from 60 at x = 0 to 159 at x = w - 1 (60 +
      // 100 * 2879 / 2880 when w is 2880).
      if (y < h / 20) {
        r = static_cast<std::uint8_t>(60 + 100 * x / w), g = 90, b = 160;
      } else if (x > w * 2 / 3 && y > h / 2) {
        r = static_cast<std::uint8_t>(rng() & 0xFF), g = static_cast<std::uint8_t>(rng() & 0xFF), b = 128;
      } else if ((y / 18) % 2 == 0 && (y % 18) > 4 && (y % 18) < 14 && ((x / 7) % 5) != 0 && x % 3 != 0) {
        r = g = b = 30;
      }
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  return img;
}

std::size_t libpngDefaultSize(const platform::Image& img) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width);
  image.height = static_cast<png_uint_32>(img.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Called first with a null buffer, libpng only reports the size it needs in size; the second
  // call writes into a buffer of that size.
  png_image_write_to_memory(&image, nullptr, &size, 0, img.rgba.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, img.rgba.data(), 0, nullptr);
  return size;
}

void pipeline(benchmark::State& state, int w, int h, std::int64_t maxLongEdge) {
  platform::Image captured = screenshot(w, h);
  std::size_t pngSize = 0;
  platform::Image sized;
  for (auto _ : state) {
    // Scaling the long edge 2880 down to 1080 is a factor of 0.375, which takes 1800 to 675, the
    // size the single-stage benchmarks below resize to by hand.
    auto d = Geometry::downscale(w, h, maxLongEdge);
    std::optional<platform::Image> resized;
    if (d.width != w || d.height != h)
      resized = ImageCodec::resize(captured, static_cast<int>(d.width), static_cast<int>(d.height));
    // When no resize is needed the captured image is encoded as is, so that case times only PNG
    // and base64.
    const platform::Image& result = resized ? *resized : captured;
    auto png = ImageCodec::encodePng(result);
    pngSize = png->size();
    benchmark::DoNotOptimize(ImageCodec::base64(*png));
    // Only the first iteration's image is kept, so the libpng comparison runs once, after the
    // timed loop.
    if (sized.width == 0) sized = result;
  }
  state.counters["png_kB"] = static_cast<double>(pngSize) / 1024.0;
  state.counters["libpng_default_kB"] = static_cast<double>(libpngDefaultSize(sized)) / 1024.0;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
  state.counters["peak_RSS_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Capture2880x1800To1080(benchmark::State& state) { pipeline(state, 2880, 1800, 1080); }
BENCHMARK(BM_Capture2880x1800To1080)->Unit(benchmark::kMillisecond);

void BM_Capture1920x1080FullSize(benchmark::State& state) { pipeline(state, 1920, 1080, 1920); }
BENCHMARK(BM_Capture1920x1080FullSize)->Unit(benchmark::kMillisecond);

void BM_ResizeOnly2880x1800To1080(benchmark::State& state) {
  platform::Image captured = screenshot(2880, 1800);
  for (auto _ : state) benchmark::DoNotOptimize(ImageCodec::resize(captured, 1080, 675));
}
BENCHMARK(BM_ResizeOnly2880x1800To1080)->Unit(benchmark::kMillisecond);

void BM_PngOnly1080x675(benchmark::State& state) {
  // The resize happens once, outside the timed loop, so only the encoder is measured.
  platform::Image small = *ImageCodec::resize(screenshot(2880, 1800), 1080, 675);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = ImageCodec::encodePng(small);
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_PngOnly1080x675)->Unit(benchmark::kMillisecond);

// The same picture as the MCP screenshot's JPEG, at the default quality
// and at 90 (colour at full resolution).
void BM_JpegOnly1080x675(benchmark::State& state) {
  platform::Image small = *ImageCodec::resize(screenshot(2880, 1800), 1080, 675);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // range(0) is the quality passed by each Arg below: the default first, then 90.
    auto jpeg = ImageCodec::encodeJpeg(small, static_cast<int>(state.range(0)));
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_JpegOnly1080x675)->Arg(ImageCodec::kJpegQualityDefault)->Arg(90)->Unit(benchmark::kMillisecond);

// The fingerprint's own work on a 1920x1080 composite: thumbnail and hash.
void BM_FrameThumbnail1920x1080(benchmark::State& state) {
  platform::Image composite = screenshot(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(FrameSampler::thumbnail(composite));
}
BENCHMARK(BM_FrameThumbnail1920x1080)->Unit(benchmark::kMillisecond);

}  // namespace
