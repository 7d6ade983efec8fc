#include "core/image_codec.h"

#include <jpeglib.h>
#include <libdeflate.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessel::ImageCodec {
namespace {

// ---- downscaling ----

// One axis of an area-averaging filter: output sample o is the average of
// the `taps` input samples from first[o], each weighted by the share of o's
// span it covers (zero where it covers none), the weights of one output
// summing to `one`. Every output has the same number of taps, so the loops
// over them have a fixed shape.
struct AxisFilter {
  std::size_t taps = 0;
  std::vector<std::size_t> first;
  std::vector<std::uint32_t> weights;  // taps per output, output by output
};

AxisFilter areaFilter(int in, int out, std::uint32_t one) {
  AxisFilter f;
  const double ratio = static_cast<double>(in) / out;
  // A span of `ratio` samples touches at most ceil(ratio) + 1 of them.
  const int taps = std::min(static_cast<int>(std::ceil(ratio)) + 1, in);
  f.taps = static_cast<std::size_t>(taps);
  f.first.resize(static_cast<std::size_t>(out));
  f.weights.assign(static_cast<std::size_t>(out) * f.taps, 0);
  for (int o = 0; o < out; ++o) {
    const double start = o * ratio, end = (o + 1) * ratio;
    const int first = static_cast<int>(std::floor(start));
    const int last = std::min(in - 1, static_cast<int>(std::ceil(end)) - 1);
    // The window is moved left where it would run past the last sample;
    // the samples it then takes in front get weight zero.
    const int base = std::max(0, std::min(first, in - taps));
    f.first[static_cast<std::size_t>(o)] = static_cast<std::size_t>(base);
    std::uint32_t* w = &f.weights[static_cast<std::size_t>(o) * f.taps];
    // Each weight is the difference of the rounded cumulative shares at
    // the sample's two edges: the weights sum to exactly `one` (a flat
    // area keeps its value) and none is negative, whatever the ratio.
    auto share = [&](double x) {
      return static_cast<std::uint32_t>(std::lround(std::clamp((x - start) / ratio, 0.0, 1.0) * one));
    };
    for (int i = first; i <= last; ++i) {
      const std::uint32_t hi = i == last ? one : share(i + 1.0);
      w[i - base] = hi - share(static_cast<double>(i));
    }
  }
  return f;
}

// The high half of a 16 x 16-bit product: one SIMD instruction
// (pmulhuw) once the loop is vectorized.
inline std::uint16_t mulHigh(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(a) * b) >> 16);
}

// The loops of the fast shrink, each a function of its own with its
// pointers declared unaliased: inlined, GCC widens every sample to 32 bits
// (pmuludq), several times slower than the high-half multiply (pmulhuw) it
// finds in these.
//
// A row of 8-bit samples * 256 times one weight, high half, into `to`
// (or added to it).
[[gnu::noinline]] void weighRow(const std::uint8_t* __restrict from, std::uint16_t w, std::uint16_t* __restrict to,
                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) to[i] = mulHigh(static_cast<std::uint16_t>(from[i] << 8), w);
}
[[gnu::noinline]] void addWeighedRow(const std::uint8_t* __restrict from, std::uint16_t w, std::uint16_t* __restrict to,
                                     std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    to[i] = static_cast<std::uint16_t>(to[i] + mulHigh(static_cast<std::uint16_t>(from[i] << 8), w));
}
// A row of samples * 128, doubled, times a weight each, high half.
[[gnu::noinline]] void weighSamples(const std::uint16_t* __restrict from, const std::uint16_t* __restrict w,
                                    std::uint16_t* __restrict to, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) to[i] = mulHigh(static_cast<std::uint16_t>(from[i] << 1), w[i]);
}
[[gnu::noinline]] void addWeighedSamples(const std::uint16_t* __restrict from, const std::uint16_t* __restrict w,
                                         std::uint16_t* __restrict to, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    to[i] = static_cast<std::uint16_t>(to[i] + mulHigh(static_cast<std::uint16_t>(from[i] << 1), w[i]));
}

// Shrinking by at most kFastRatio on each axis (every screenshot the
// tools ask for), in 16-bit lanes throughout, so the vectorizer packs eight
// samples to a 128-bit register: weights are 1.15 fixed point, samples
// * 128 in between. Each product is truncated, which loses less than
// (taps + taps) / 128 of a level in all; flat areas come out exact and
// any other pixel within one level of the exact average.
constexpr int kFastRatio = 8;

[[gnu::noinline]] platform::Image shrinkFast(const platform::Image& image, int width, int height) {
  constexpr std::uint32_t kOne = 1u << 15;
  const auto W = static_cast<std::size_t>(width), H = static_cast<std::size_t>(height);
  const std::size_t inRow = static_cast<std::size_t>(image.width) * 4, outRow = W * 4;
  const AxisFilter columns = areaFilter(image.width, width, kOne);
  const AxisFilter rows = areaFilter(image.height, height, kOne);
  const std::size_t T = columns.taps;

  // The horizontal pass as T passes over whole rows: for tap k, each
  // output pixel's k-th input pixel is gathered into one row (a 64-bit
  // move per pixel) and multiplied by its weight, spread over the four
  // channels, in one contiguous loop the vectorizer handles.
  std::vector<std::uint16_t> spread(T * outRow);
  for (std::size_t k = 0; k < T; ++k)
    for (std::size_t x = 0; x < W; ++x)
      for (std::size_t c = 0; c < 4; ++c)
        spread[k * outRow + x * 4 + c] = static_cast<std::uint16_t>(columns.weights[x * T + k]);

  std::unique_ptr<std::uint16_t[]> mid(new std::uint16_t[inRow]);
  std::unique_ptr<std::uint16_t[]> gathered(new std::uint16_t[outRow]);
  std::unique_ptr<std::uint16_t[]> sum(new std::uint16_t[outRow]);
  platform::Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(outRow * H);
  std::uint16_t* m = mid.get();
  std::uint16_t* g = gathered.get();
  std::uint16_t* s = sum.get();
  for (std::size_t y = 0; y < H; ++y) {
    // Vertically, the output row's input rows into one row of samples *
    // 128 (a sample * 256 times a weight, high half).
    const std::uint32_t* wv = &rows.weights[y * rows.taps];
    const std::uint8_t* in = image.rgba.data() + rows.first[y] * inRow;
    weighRow(in, static_cast<std::uint16_t>(wv[0]), m, inRow);
    for (std::size_t k = 1; k < rows.taps; ++k)
      if (wv[k] != 0) addWeighedRow(in + k * inRow, static_cast<std::uint16_t>(wv[k]), m, inRow);
    // Then across, tap by tap: samples * 256 times a weight, high half,
    // summed again to samples * 128.
    for (std::size_t k = 0; k < T; ++k) {
      for (std::size_t x = 0; x < W; ++x) std::memcpy(g + x * 4, m + (columns.first[x] + k) * 4, 8);
      const std::uint16_t* wk = spread.data() + k * outRow;
      if (k == 0)
        weighSamples(g, wk, s, outRow);
      else
        addWeighedSamples(g, wk, s, outRow);
    }
    std::uint8_t* dst = out.rgba.data() + y * outRow;
    for (std::size_t i = 0; i < outRow; ++i) dst[i] = static_cast<std::uint8_t>((s[i] + 64) >> 7);
  }
  return out;
}

// Any larger shrink (a thumbnail of a large screen): the same average
// with 20-bit weights, a 32-bit sum down each column and a 64-bit one
// across, rounded once at the end; over hundreds of taps the weights'
// rounding still adds up to less than half a level. Row by row: the
// vertical sums of one output row, then the horizontal pass over them
// while they are in the cache; no intermediate image.
[[gnu::noinline]] platform::Image shrinkExact(const platform::Image& image, int width, int height) {
  constexpr std::uint32_t kOne = 1u << 20;
  const auto W = static_cast<std::size_t>(width), H = static_cast<std::size_t>(height);
  const std::size_t inRow = static_cast<std::size_t>(image.width) * 4;
  const AxisFilter columns = areaFilter(image.width, width, kOne);
  const AxisFilter rows = areaFilter(image.height, height, kOne);
  std::vector<std::uint32_t> column(inRow);  // samples * 2^20
  platform::Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(W * H * 4);
  for (std::size_t y = 0; y < H; ++y) {
    std::fill(column.begin(), column.end(), 0u);
    for (std::size_t k = 0; k < rows.taps; ++k) {
      const std::uint32_t w = rows.weights[y * rows.taps + k];
      if (w == 0) continue;
      const std::uint8_t* in = image.rgba.data() + (rows.first[y] + k) * inRow;
      for (std::size_t i = 0; i < inRow; ++i) column[i] += in[i] * w;
    }
    std::uint8_t* dst = out.rgba.data() + y * W * 4;
    for (std::size_t x = 0; x < W; ++x) {
      std::uint64_t a[4] = {0, 0, 0, 0};
      const std::uint32_t* p = column.data() + columns.first[x] * 4;
      const std::uint32_t* w = &columns.weights[x * columns.taps];
      for (std::size_t k = 0; k < columns.taps; ++k, p += 4)
        for (std::size_t c = 0; c < 4; ++c) a[c] += std::uint64_t{p[c]} * w[k];
      for (std::size_t c = 0; c < 4; ++c)
        dst[x * 4 + c] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (a[c] + (1ull << 39)) >> 40));
    }
  }
  return out;
}

// ---- PNG ----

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

// The compression level, measured on downscaled captures of a GTK
// application (gtk3-widget-factory), a terminal full of text and a
// browser page (1920x1080 screens, 1080x608 images, rows unfiltered),
// kB and ms per image:
//
//   level      1           2           3           4           5           6
//   GTK     75.1 4.8    71.1 3.3    71.9 3.4    70.2 3.4    69.1 3.6    68.8 3.8
//   text   147.6 6.0   122.0 3.9   123.0 4.0   122.6 4.1   119.2 4.4   118.5 4.6
//   web    154.5 5.5   140.8 4.0   140.8 4.2   139.6 4.1   137.0 4.5   136.4 4.7
//
// Level 1 (a different, greedier match finder) is both larger and slower;
// 2 to 4 cost the same time, 5 and 6 save 2-3 % for 8-12 % more time, and
// zlib's default (libdeflate's 9) saves 3-5 % for three times the time.
// At full size (1920x1080) level 4 is up to 7 % smaller than 2 for the
// same time, so 4.
constexpr int kLevel = 4;

// The compressor of the calling thread, kept: making one allocates and
// the kernel clears a few hundred kilobytes of tables every time.
libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> kept(libdeflate_alloc_compressor(kLevel));
  return kept.get();
}

bool allOpaque(const platform::Image& image) {
  // An AND of every pixel, word by word (it vectorizes); the alpha byte of
  // the result is 255 only when every pixel's is.
  std::uint32_t all = 0xFFFFFFFFu;
  const std::uint8_t* p = image.rgba.data();
  const std::size_t n = image.rgba.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, p + i * 4, 4);
    all &= v;
  }
  std::uint8_t bytes[4];
  std::memcpy(bytes, &all, 4);
  return bytes[3] == 255;
}

// ---- JPEG ----

// libjpeg reports a failure by calling error_exit, which must not return;
// it jumps back to the compression's start instead. Its warnings are not
// the helper's to print.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

[[noreturn]] void jpegFailed(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->back, 1); }
void jpegQuiet(j_common_ptr) {}

// The compression itself, apart from everything with a destructor: a
// longjmp out of libjpeg skips none. The file lands in *out (malloc'd;
// the caller frees it, on failure too).
bool compressJpeg(const platform::Image& image, JSAMPROW* rows, int quality, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct c{};
  JpegErrors errors;
  c.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFailed;
  errors.manager.output_message = jpegQuiet;
  if (setjmp(errors.back)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, out, size);
  c.image_width = static_cast<JDIMENSION>(image.width);
  c.image_height = static_cast<JDIMENSION>(image.height);
  // libjpeg-turbo reads RGBA as it is, skipping the fourth byte.
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  // Colour at half resolution (4:2:0, libjpeg's default) below quality 90;
  // from 90 on, as asked for by a caller who wants coloured text sharp, at
  // full resolution (4:4:4): on the captures measured for the PNG level,
  // 15-20 % larger and 60 % slower.
  if (quality >= 90) {
    c.comp_info[0].h_samp_factor = 1;
    c.comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height)
    jpeg_write_scanlines(&c, rows + c.next_scanline, c.image_height - c.next_scanline);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

std::optional<platform::Image> resize(const platform::Image& image, int width, int height) {
  if (!image.valid() || width <= 0 || height <= 0) return std::nullopt;
  if (width > image.width || height > image.height) {
    platform::Image out;
    out.width = width;
    out.height = height;
    out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (!stbir_resize_uint8(image.rgba.data(), image.width, image.height, 0, out.rgba.data(), width, height, 0, 4))
      return std::nullopt;
    return out;
  }
  // Shrinking a screenshot: each output pixel is the exact area average of
  // the input it covers (a box filter with fractional edges), separably.
  if (image.width <= static_cast<std::int64_t>(width) * kFastRatio &&
      image.height <= static_cast<std::int64_t>(height) * kFastRatio)
    return shrinkFast(image, width, height);
  return shrinkExact(image, width, height);
}

std::optional<std::vector<std::uint8_t>> encodePng(const platform::Image& image) {
  if (!image.valid()) return std::nullopt;
  const std::size_t w = static_cast<std::size_t>(image.width), h = static_cast<std::size_t>(image.height);
  const bool opaque = allOpaque(image);
  const std::size_t channels = opaque ? 3 : 4;
  const std::size_t stride = w * channels;

  // Rows unfiltered (filter type 0). A downscaled screenshot is flat
  // runs, which the compressor's matches take whole, and anti-aliased
  // edges, which any filter turns into more varied bytes: on the captures
  // measured for the compression level, Sub (the usual filter for flat
  // rows) came out 17-22 % larger, Up, Average and Paeth 10-32 %, and the
  // smallest filter chosen row by row 11-15 %, for the same compression
  // time. The buffer is written whole, so not cleared first.
  const std::size_t rawSize = h * (stride + 1);
  std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[rawSize]);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = image.rgba.data() + y * w * 4;
    std::uint8_t* dst = raw.get() + y * (stride + 1);
    *dst++ = 0;
    if (opaque) {
      for (std::size_t x = 0; x < w; ++x) {
        dst[x * 3] = src[x * 4];
        dst[x * 3 + 1] = src[x * 4 + 1];
        dst[x * 3 + 2] = src[x * 4 + 2];
      }
    } else {
      std::memcpy(dst, src, stride);
    }
  }

  libdeflate_compressor* c = compressor();
  if (!c) return std::nullopt;
  const std::size_t bound = libdeflate_zlib_compress_bound(c, rawSize);
  std::unique_ptr<std::uint8_t[]> z(new std::uint8_t[bound]);
  const std::size_t zsize = libdeflate_zlib_compress(c, raw.get(), rawSize, z.get(), bound);
  if (zsize == 0) return std::nullopt;
  raw.reset();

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
  chunk(png, "IDAT", z.get(), zsize);
  chunk(png, "IEND", nullptr, 0);
  return png;
}

std::optional<std::vector<std::uint8_t>> encodeJpeg(const platform::Image& image, int quality) {
  if (!image.valid() || quality < kJpegQualityMin || quality > kJpegQualityMax) return std::nullopt;
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(image.height));
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (std::size_t y = 0; y < rows.size(); ++y)
    rows[y] = const_cast<JSAMPROW>(image.rgba.data() + y * stride);  // libjpeg only reads them
  unsigned char* file = nullptr;
  unsigned long size = 0;
  const bool ok = compressJpeg(image, rows.data(), quality, &file, &size);
  std::optional<std::vector<std::uint8_t>> out;
  if (ok && file) out.emplace(file, file + size);
  std::free(file);
  return out;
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
