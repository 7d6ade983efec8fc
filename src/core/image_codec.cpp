#include "core/image_codec.h"

#include <libdeflate.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace tessel::ImageCodec {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, std::size_t size) {
  put32(out, static_cast<std::uint32_t>(size));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  std::uint32_t crc = libdeflate_crc32(0, out.data() + start, size + 4);
  put32(out, crc);
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Compression level 4: on screenshots within a few percent of zlib's
// default output at a fraction of its time (see bench/capture_bench).
constexpr int kLevel = 4;

}  // namespace

namespace {

// One output sample of an area-averaging filter: the input samples it
// covers, each with its share of the output's area (16.16 fixed point,
// shares of one output summing to 65536).
struct Span {
  int first = 0;
  std::vector<std::uint32_t> weights;
};

std::vector<Span> areaSpans(int in, int out) {
  std::vector<Span> spans(static_cast<std::size_t>(out));
  const double ratio = static_cast<double>(in) / out;
  for (int o = 0; o < out; ++o) {
    double start = o * ratio, end = (o + 1) * ratio;
    int first = static_cast<int>(std::floor(start));
    int last = std::min(in - 1, static_cast<int>(std::ceil(end)) - 1);
    Span& s = spans[static_cast<std::size_t>(o)];
    s.first = first;
    std::uint32_t total = 0;
    for (int i = first; i <= last; ++i) {
      double cover = std::min(end, i + 1.0) - std::max(start, static_cast<double>(i));
      auto w = static_cast<std::uint32_t>(std::lround(cover / ratio * 65536.0));
      s.weights.push_back(w);
      total += w;
    }
    // Rounding leftovers go to the largest share so every output keeps its
    // full brightness.
    auto largest = std::max_element(s.weights.begin(), s.weights.end());
    *largest = *largest + 65536u - total;
  }
  return spans;
}

}  // namespace

std::optional<platform::Image> resize(const platform::Image& image, int width, int height) {
  if (!image.valid() || width <= 0 || height <= 0) return std::nullopt;
  // Shrinking a screenshot: each output pixel is the exact area average of
  // the input it covers (a box filter with fractional edges), separably:
  // rows first into 16-bit fixed point, then columns.
  if (width > image.width || height > image.height) {
    platform::Image out;
    out.width = width;
    out.height = height;
    out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (!stbir_resize_uint8(image.rgba.data(), image.width, image.height, 0, out.rgba.data(), width, height, 0, 4))
      return std::nullopt;
    return out;
  }
  const auto W = static_cast<std::size_t>(width), H = static_cast<std::size_t>(height);
  const auto inW = static_cast<std::size_t>(image.width);
  auto columns = areaSpans(image.width, width);
  auto rows = areaSpans(image.height, height);

  // Row by row: the vertical pass first (contiguous rows, which vectorizes
  // well) into one row of 16-bit fixed point, values * 256, then the
  // horizontal pass over that row while it is still in the cache. No
  // intermediate image: at a 5K screen that would be tens of megabytes
  // written, read back and, in a fresh process, faulted in page by page.
  std::vector<std::uint16_t> mid(inW * 4);
  std::vector<std::uint32_t> acc(inW * 4);
  platform::Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(W * H * 4);
  for (std::size_t y = 0; y < H; ++y) {
    const Span& band = rows[y];
    std::fill(acc.begin(), acc.end(), 0u);
    for (std::size_t k = 0; k < band.weights.size(); ++k) {
      const std::uint8_t* in = image.rgba.data() + (static_cast<std::size_t>(band.first) + k) * inW * 4;
      const std::uint32_t w = band.weights[k];
      for (std::size_t i = 0; i < inW * 4; ++i) acc[i] += in[i] * w;
    }
    for (std::size_t i = 0; i < inW * 4; ++i) mid[i] = static_cast<std::uint16_t>((acc[i] + 128) >> 8);
    const std::uint16_t* src = mid.data();
    std::uint8_t* dst = out.rgba.data() + y * W * 4;
    for (std::size_t x = 0; x < W; ++x) {
      const Span& s = columns[x];
      std::uint64_t a[4] = {0, 0, 0, 0};
      const std::uint16_t* p = src + static_cast<std::size_t>(s.first) * 4;
      for (std::uint32_t w : s.weights) {
        a[0] += std::uint64_t{p[0]} * w, a[1] += std::uint64_t{p[1]} * w, a[2] += std::uint64_t{p[2]} * w,
            a[3] += std::uint64_t{p[3]} * w;
        p += 4;
      }
      for (int c = 0; c < 4; ++c)
        dst[x * 4 + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (a[c] + (1u << 23)) >> 24));
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encodePng(const platform::Image& image) {
  if (!image.valid()) return std::nullopt;
  const std::size_t w = static_cast<std::size_t>(image.width), h = static_cast<std::size_t>(image.height);
  bool opaque = true;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) {
      opaque = false;
      break;
    }
  }
  const std::size_t channels = opaque ? 3 : 4;
  const std::size_t stride = w * channels;

  // Each row: filter type 1 (Sub), the difference to the pixel on the left.
  // Screenshots are mostly flat runs, which Sub turns into zeros.
  std::vector<std::uint8_t> raw(h * (stride + 1));
  std::vector<std::uint8_t> row(stride);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = image.rgba.data() + y * w * 4;
    if (opaque) {
      for (std::size_t x = 0; x < w; ++x) std::memcpy(&row[x * 3], src + x * 4, 3);
    } else {
      std::memcpy(row.data(), src, stride);
    }
    std::uint8_t* dst = raw.data() + y * (stride + 1);
    dst[0] = 1;
    for (std::size_t i = 0; i < channels; ++i) dst[1 + i] = row[i];
    for (std::size_t i = channels; i < stride; ++i) dst[1 + i] = static_cast<std::uint8_t>(row[i] - row[i - channels]);
  }

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(kLevel));
  if (!compressor) return std::nullopt;
  std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
  std::size_t zsize = libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), z.data(), z.size());
  if (zsize == 0) return std::nullopt;

  std::vector<std::uint8_t> png;
  png.reserve(zsize + 64);
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  png.insert(png.end(), signature, signature + 8);
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, static_cast<std::uint32_t>(w));
  put32(ihdr, static_cast<std::uint32_t>(h));
  ihdr.push_back(8);               // bit depth
  ihdr.push_back(opaque ? 2 : 6);  // colour type: RGB or RGBA
  ihdr.push_back(0);               // deflate
  ihdr.push_back(0);               // adaptive filtering
  ihdr.push_back(0);               // no interlace
  chunk(png, "IHDR", ihdr.data(), ihdr.size());
  chunk(png, "IDAT", z.data(), zsize);
  chunk(png, "IEND", nullptr, 0);
  return png;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0, o = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = table[v >> 18];
    out[o++] = table[(v >> 12) & 63];
    out[o++] = table[(v >> 6) & 63];
    out[o++] = table[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
    out[o++] = table[v >> 18];
    out[o++] = table[(v >> 12) & 63];
    out[o++] = i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

}  // namespace tessel::ImageCodec
