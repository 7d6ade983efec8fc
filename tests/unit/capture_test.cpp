/*
 * Checks the picture side of capture against a simulated desktop. ImageCodec's base64, PNG and
 * JPEG encoders and its shrink are measured against stb_image decodes and a double-precision
 * area-average reference. Capture runs through a fixture that builds a SimDesktop scene, a
 * MainLoop, Apps and Capture in that order. Its results arrive as base64 text, which the tests
 * undo with unbase64 and decode before looking at pixels. FrameSampler's window fingerprints and
 * thumbnails are probed as windows move, appear and hide. Failures are compared as the text
 * failureOf gives, and log lines through LogCapture.
 */
#include "core/capture.h"

#include <gtest/gtest.h>

#include <stb_image.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/frame_sampler.h"
#include "core/image_codec.h"
#include "platform/sim/sim_desktop.h"
#include "test_support.h"

namespace tessel {
namespace {

using A = platform::AxAttribute;
using testing::failureOf;
using testing::LogCapture;

// Packs 6 bits per character into acc and emits a byte whenever 8 or more are pending. For "Zg==",
// Z is 25 and g is 32, so acc becomes 1632 with 12 bits. The top 8 of those bits give 1632 >> 4 =
// 102, which is 'f'.
std::vector<std::uint8_t> unbase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<std::uint8_t> out;
  int bits = 0, acc = 0;
  for (char c : text) {
    int v = value(c);
    // Stops at the first character outside the alphabet, such as '=' padding, so padding yields no
    // bytes and leftover bits are dropped.
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Holds a decoded picture as 4 bytes per pixel, row by row. at returns the address of pixel (x,
// y)'s red byte.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  const std::uint8_t* at(int x, int y) const {
    return &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
  }
};

Decoded decode(const std::vector<std::uint8_t>& file) {
  Decoded d;
  int n = 0;
  // The final 4 asks stb_image for RGBA whatever the file holds. n only reports the file's own
  // channel count, and a picture without alpha comes back with alpha 255.
  unsigned char* data = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &d.width, &d.height, &n, 4);
  EXPECT_NE(data, nullptr) << "not a file a decoder accepts";
  // On failure the expectation above records it, and d keeps whatever sizes the call left with an
  // empty rgba.
  if (data) {
    d.rgba.assign(data, data + static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 4);
    stbi_image_free(data);
  }
  return d;
}

Decoded decodePng(const std::vector<std::uint8_t>& png) {
  // Bytes 1 to 3 of a PNG signature spell PNG.
  EXPECT_TRUE(png.size() > 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G') << "not a PNG";
  return decode(png);
}

Decoded decodeJpeg(const std::vector<std::uint8_t>& jpeg) {
  // A JPEG starts with the start-of-image marker FF D8, followed by the FF of the next marker.
  EXPECT_TRUE(jpeg.size() > 3 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[2] == 0xFF) << "not a JPEG";
  return decode(jpeg);
}

// The mean difference of the colour channels of two pictures of one size.
double meanDifference(const Decoded& a, const Decoded& b) {
  EXPECT_EQ(a.rgba.size(), b.rgba.size());
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(a.rgba.size(), b.rgba.size()); ++i) {
    // Every fourth byte is alpha and is skipped, so only colour channels are averaged.
    if (i % 4 == 3) continue;
    sum += std::abs(int{a.rgba[i]} - int{b.rgba[i]});
    ++n;
  }
  return n ? sum / static_cast<double>(n) : 0;
}

Decoded asDecoded(const platform::Image& img) {
  return Decoded{img.width, img.height, std::vector<std::uint8_t>(img.rgba.begin(), img.rgba.end())};
}

// What makes a screenshot hard to shrink and to compress: one-pixel
// strokes and glyph-like blocks in black on white, coloured text lines, a
// gradient, and a band of half-transparent pixels.
platform::Image textLike(int width, int height) {
  platform::Image img;
  img.width = width;
  img.height = height;
  img.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t r = 255, g = 255, b = 255, a = 255;
      // Rows repeat every 14 pixels and glyph cells every 9 columns. Columns 0 to 5 of rows 3 to
      // 11 in a cell can be ink: column 0 is a stem, rows 3 and 7 are bars, and whole cells are
      // filled where (x/9 + y/14) % 3 is 0.
      const int line = y % 14, glyph = x % 9;
      // The top tenth is a gradient, with red rising across the width, blue falling down the rows
      // and green fixed at 120.
      if (y < height / 10) {
        r = static_cast<std::uint8_t>(x * 255 / width), g = 120, b = static_cast<std::uint8_t>(255 - y);
      } else if (line >= 3 && line <= 11 && glyph < 6 &&
                 (glyph == 0 || line == 3 || line == 7 || (x / 9 + y / 14) % 3 == 0)) {
        // Glyphs: stems, bars, and some filled: black, every third row of
        // them blue like a link.
        const bool link = (y / 14) % 3 == 2;
        r = link ? 20 : 0, g = link ? 60 : 0, b = link ? 220 : 0;
      } else if (x == width / 2) {
        r = 200, g = 30, b = 30;  // a one-pixel rule
      }
      // The bottom fifth alternates alpha 128 and 255 column by column, so a shrink must average
      // transparency as well as colour.
      if (y > height * 8 / 10) a = static_cast<std::uint8_t>(x % 2 ? 128 : 255);
      std::uint8_t* p =
          &img.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  }
  return img;
}

// The exact area average in doubles, rounded: each output pixel is the
// mean of the input it covers, partly covered pixels in proportion.
platform::Image areaAverage(const platform::Image& in, int width, int height) {
  // rx and ry are input pixels per output pixel. From 600 to 400, rx is 1.5, so output column 1
  // spans input [1.5, 3). cover gives input 1 a share of 0.5/1.5 = 1/3 and input 2 a share of
  // 1/1.5 = 2/3, and the shares of any output pixel sum to 1.
  const double rx = static_cast<double>(in.width) / width, ry = static_cast<double>(in.height) / height;
  // How much of input sample i output sample o covers, as a share of o.
  auto cover = [](int o, int i, double ratio) {
    return std::max(0.0, std::min((o + 1) * ratio, i + 1.0) - std::max(o * ratio, static_cast<double>(i))) / ratio;
  };
  platform::Image out;
  out.width = width;
  out.height = height;
  out.rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  for (int oy = 0; oy < height; ++oy) {
    for (int ox = 0; ox < width; ++ox) {
      double sum[4] = {0, 0, 0, 0};
      // Only rows from floor(oy*ry) up to ceil((oy+1)*ry), clipped to the input, can have nonzero
      // cover; columns are bounded the same way.
      for (int y = static_cast<int>(oy * ry); y < std::min(in.height, static_cast<int>(std::ceil((oy + 1) * ry))); ++y)
        for (int x = static_cast<int>(ox * rx); x < std::min(in.width, static_cast<int>(std::ceil((ox + 1) * rx)));
             ++x) {
          const double w = cover(ox, x, rx) * cover(oy, y, ry);
          for (std::size_t c = 0; c < 4; ++c)
            sum[c] += w * in.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(in.width) +
                                   static_cast<std::size_t>(x)) *
                                      4 +
                                  c];
        }
      for (std::size_t c = 0; c < 4; ++c)
        out.rgba[(static_cast<std::size_t>(oy) * static_cast<std::size_t>(width) + static_cast<std::size_t>(ox)) * 4 +
                 c] = static_cast<std::uint8_t>(std::lround(std::clamp(sum[c], 0.0, 255.0)));
    }
  }
  return out;
}

// The sampling factors of a JPEG's first component (luma), read from its
// frame header: 0x22 when colour is kept at half resolution, 0x11 at full.
int lumaSampling(const std::vector<std::uint8_t>& jpeg) {
  // Starts after the two-byte start-of-image marker and walks the segments. Each segment is 0xFF,
  // a marker byte and a big-endian length that counts itself but not the marker, hence the extra
  // 2.
  std::size_t at = 2;
  while (at + 4 < jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    // At a baseline (C0) or progressive (C2) frame header, at+11 is the first component's sampling
    // byte. It follows marker 2, length 2, precision 1, height 2, width 2, component count 1 and
    // component id 1. Meeting a byte other than 0xFF, or the end, gives -1.
    if (marker == 0xC0 || marker == 0xC2) return at + 11 < jpeg.size() ? jpeg[at + 11] : -1;
    at += 2 + (static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  }
  return -1;
}

TEST(ImageCodec, Base64Vectors) {
  // Inputs of length 0 to 6 cover every remainder mod 3, so both padding forms and none are
  // checked.
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) {
    std::string s(in);
    EXPECT_EQ(ImageCodec::base64(std::vector<std::uint8_t>(s.begin(), s.end())), out) << in;
  }
}

TEST(ImageCodec, PngRoundTripsOpaqueAndTransparentImages) {
  for (bool opaque : {true, false}) {
    platform::Image img;
    img.width = 37;
    img.height = 11;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        img.rgba.push_back(static_cast<std::uint8_t>(x * 7));
        img.rgba.push_back(static_cast<std::uint8_t>(y * 23));
        img.rgba.push_back(static_cast<std::uint8_t>(x ^ y));
        img.rgba.push_back(opaque ? 255 : static_cast<std::uint8_t>(x * 5));
      }
    auto png = ImageCodec::encodePng(img);
    ASSERT_TRUE(png);
    // Byte 25 is the colour type in the PNG header chunk: 8 signature bytes, then length, type,
    // width and height of 4 each, then bit depth. Type 2 is RGB and type 6 is RGBA.
    EXPECT_EQ((*png)[25], opaque ? 2 : 6) << "RGB when every pixel is opaque";
    auto d = decodePng(*png);
    EXPECT_EQ(d.width, 37);
    EXPECT_EQ(d.height, 11);
    // The opaque image already has alpha 255, which is what decoding an RGB file produces, so both
    // cases compare byte for byte.
    EXPECT_EQ(d.rgba, asDecoded(img).rgba);
  }
  // A zero-sized image is refused by both the encoder and resize, which return an empty result.
  EXPECT_FALSE(ImageCodec::encodePng(platform::Image{}));
  EXPECT_FALSE(ImageCodec::resize(platform::Image{}, 1, 1));
}

TEST(ImageCodec, ShrinkingIsTheAreaAverageWithinOneLevel) {
  // Ratios of the screenshots asked for (1.5 to 3), a deep one still on
  // the vectorized route (7.9), deeper ones off it, one axis left alone, and
  // everything into a pixel.
  const platform::Image source = textLike(600, 400);
  struct Size {
    int width, height;
  };
  // Against the 600x400 source: 400x267 is ratio 1.5, 200x133 is 3, 76x51 is about 7.9, and 50x33
  // and 13x9 go deeper. 599x400 and 600x1 keep one axis unchanged, and 1x1 averages everything.
  const Size sizes[] = {{400, 267}, {337, 225}, {225, 150}, {200, 133}, {76, 51},
                        {50, 33},   {13, 9},    {599, 400}, {600, 1},   {1, 1}};
  for (const auto& s : sizes) {
    auto got = ImageCodec::resize(source, s.width, s.height);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, s.width);
    ASSERT_EQ(got->height, s.height);
    const platform::Image want = areaAverage(source, s.width, s.height);
    int worst = 0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < want.rgba.size(); ++i) {
      const int d = std::abs(int{got->rgba[i]} - int{want.rgba[i]});
      worst = std::max(worst, d);
      off += d != 0;
    }
    // Each sample may be off by one from the rounded reference, and fewer than a tenth of them
    // (plus one) may differ at all.
    EXPECT_LE(worst, 1) << s.width << "x" << s.height;
    EXPECT_LT(off, want.rgba.size() / 10 + 1) << s.width << "x" << s.height << ": nine in ten samples exact";
  }
  // A flat picture stays exactly its colour at every ratio, full brightness
  // and transparency included.
  for (const std::uint8_t v : {std::uint8_t{0}, std::uint8_t{37}, std::uint8_t{128}, std::uint8_t{255}}) {
    platform::Image flat;
    flat.width = 300;
    flat.height = 170;
    flat.rgba.assign(300 * 170 * 4, v);
    for (const auto& s : {Size{200, 113}, Size{31, 17}, Size{1, 1}}) {
      auto got = ImageCodec::resize(flat, s.width, s.height);
      ASSERT_TRUE(got);
      EXPECT_TRUE(std::all_of(got->rgba.begin(), got->rgba.end(), [&](std::uint8_t b) { return b == v; }))
          << int{v} << " at " << s.width << "x" << s.height;
    }
  }
}

TEST(ImageCodec, JpegIsThePictureAtTheQualityAskedFor) {
  platform::Image opaque = textLike(320, 200);
  // JPEG carries no alpha, so the reference is made opaque before decodes are compared with it.
  for (std::size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
  const Decoded original = asDecoded(opaque);
  struct Case {
    int quality;
    int sampling;     // of the luma: colour at half (0x22) or full (0x11) resolution
    double meanDiff;  // at most, per colour channel
  };
  // Each case gives the luma sampling expected at that quality and a ceiling on the mean channel
  // error. The loop also requires each step to be closer to the original and larger than the step
  // before.
  const Case cases[] = {{30, 0x22, 14}, {80, 0x22, 7}, {90, 0x11, 3}, {100, 0x11, 0.5}};
  std::size_t previousSize = 0;
  double previousDiff = 1e9;
  for (const auto& c : cases) {
    auto jpeg = ImageCodec::encodeJpeg(opaque, c.quality);
    ASSERT_TRUE(jpeg) << c.quality;
    const Decoded d = decodeJpeg(*jpeg);
    ASSERT_EQ(d.width, 320);
    ASSERT_EQ(d.height, 200);
    EXPECT_EQ(lumaSampling(*jpeg), c.sampling) << c.quality;
    const double diff = meanDifference(d, original);
    EXPECT_LE(diff, c.meanDiff) << c.quality;
    EXPECT_LT(diff, previousDiff) << c.quality << ": a higher quality is closer";
    EXPECT_GT(jpeg->size(), previousSize) << c.quality << ": and larger";
    previousDiff = diff;
    previousSize = jpeg->size();
  }
  // Channels in their places: a pure red, green and blue stay so.
  for (int c = 0; c < 3; ++c) {
    platform::Image solid;
    solid.width = solid.height = 16;
    solid.rgba.assign(16 * 16 * 4, 0);
    for (std::size_t i = 0; i < solid.rgba.size(); i += 4)
      solid.rgba[i + static_cast<std::size_t>(c)] = 255, solid.rgba[i + 3] = 255;
    // A solid 16x16 red, green or blue at quality 80 must keep 255 in its own channel and near 0
    // in the others, within 3, at the centre pixel.
    const Decoded d = decodeJpeg(*ImageCodec::encodeJpeg(solid, 80));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.at(8, 8)[k], k == c ? 255 : 0, 3) << c << " " << k;
  }
  // Alpha is dropped: a transparent pixel shows its colour channels.
  platform::Image clear;
  clear.width = clear.height = 16;
  clear.rgba.assign(16 * 16 * 4, 0);
  for (std::size_t i = 0; i < clear.rgba.size(); i += 4)
    clear.rgba[i] = 200, clear.rgba[i + 1] = 100, clear.rgba[i + 2] = 50;
  const Decoded d = decodeJpeg(*ImageCodec::encodeJpeg(clear, 90));
  EXPECT_NEAR(d.at(3, 3)[0], 200, 3);
  EXPECT_NEAR(d.at(3, 3)[1], 100, 3);
  EXPECT_NEAR(d.at(3, 3)[2], 50, 3);
  // The alpha is 255 because decode always asks stb_image for four channels and the JPEG holds
  // none.
  EXPECT_EQ(d.at(3, 3)[3], 255);

  // Qualities 0 and 101, and an empty image, give an empty result.
  EXPECT_FALSE(ImageCodec::encodeJpeg(opaque, 0));
  EXPECT_FALSE(ImageCodec::encodeJpeg(opaque, 101));
  EXPECT_FALSE(ImageCodec::encodeJpeg(platform::Image{}, 80));
}

// Display 1 is 1440x900 points at scale 2, which is 2880x1800 pixels. Display 2 sits at x 1440 and
// is 800x600 at scale 1. Paint is frontmost with its window centred at (1600, 150), on display 2.
// Tessel, pid 11, is the pid the tests expect in excludedPids whenever it runs. Notes owns a
// window only 0.5 point wide, and Background has no windows.
const char* kScene = R"({
  "displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":2,"main":true},
              {"id":2,"bounds":{"x":1440,"y":0,"width":800,"height":600},"scale":1}],
  "applications":[
    {"pid":10,"name":"Paint","frontmost":true,"windows":[{"id":"paint","title":"Canvas",
      "frame":{"x":1500,"y":100,"width":200,"height":100},"fill":"#ff0000"}]},
    {"pid":11,"name":"Tessel","bundleId":"dev.tessel.Tessel","windows":[{"title":"Chat",
      "frame":{"x":100,"y":100,"width":300,"height":300},"fill":"#00ff00"}]},
    {"pid":12,"name":"Notes","windows":[{"id":"notes","title":"Notes","frame":{"x":500,"y":100,"width":300,"height":300},"fill":"#0000ff"},
                                         {"id":"tiny","title":"Tiny","frame":{"x":0,"y":0,"width":0.5,"height":40},"fill":"#ffffff"}]},
    {"pid":13,"name":"Background"}]})";

class CaptureTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: desktop_, loop_, apps_, capture_. That is the order
  // the initialisers need, since Apps takes the desktop and loop, and Capture takes the desktop
  // and Apps. A subclass may pass its own scene.
  explicit CaptureTest(const std::string& scene = kScene)
      : desktop_(sim::parseScene(scene)),
        apps_(desktop_, loop_),
        capture_(desktop_, apps_,
                 Capture::Timing{std::chrono::milliseconds(300), std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(200), std::chrono::milliseconds(200)}) {}
  CaptureResult run(std::optional<CaptureParams> p = std::nullopt) { return capture_.run(p, {}); }
  sim::SimDesktop desktop_;
  MainLoop loop_;
  Apps apps_;
  Capture capture_;
};

TEST_F(CaptureTest, TheDisplayUnderTheFrontmostWindowWithoutTheHost) {
  LogCapture log;
  auto r = run();
  EXPECT_EQ(r.display.displayId, 2u) << "the frontmost window's centre lies on display 2";
  EXPECT_EQ(r.width, 800);
  EXPECT_EQ(r.height, 600);
  EXPECT_EQ(r.scale, 1.0);
  EXPECT_EQ(r.excludedPids, std::vector<Pid>{11});
  EXPECT_TRUE(log.has("info ScreenCaptureKit unavailable; using the CGWindowList fallback"));
  auto d = decodePng(unbase64(r.dataBase64));
  // Display 2 starts at x 1440 with scale 1, so point (1600, 150) is pixel (160, 150), inside
  // Paint's red fill.
  const std::uint8_t* paint = d.at(160, 150);  // (1600, 150) in points, on display 2
  EXPECT_EQ(paint[0], 255);
  EXPECT_EQ(paint[1], 0);
}

TEST_F(CaptureTest, ShrinksOnlyAndReportsScaleAndBounds) {
  struct Case {
    std::optional<std::int64_t> maxLongEdge;
    std::int64_t width, height;
    double scale;
  };
  const Case cases[] = {
      {std::nullopt, 1080, 675, 0.375}, {4000, 2880, 1800, 1.0}, {0, 2880, 1800, 1.0}, {-7, 2880, 1800, 1.0},
      {INT64_MAX, 2880, 1800, 1.0},     {1, 1, 1, 1.0 / 2880.0}};
  for (const auto& c : cases) {
    CaptureParams p;
    p.displayId = 1;
    p.maxLongEdge = c.maxLongEdge;
    auto r = run(p);
    EXPECT_EQ(r.width, c.width) << c.maxLongEdge.value_or(-1);
    EXPECT_EQ(r.height, c.height) << c.maxLongEdge.value_or(-1);
    EXPECT_DOUBLE_EQ(r.scale, c.scale) << c.maxLongEdge.value_or(-1);
    // The bounds stay in pixels of the unshrunk display, whatever the limit.
    EXPECT_EQ(r.display.bounds, (Rect{0, 0, 2880, 1800}));
  }
}

TEST_F(CaptureTest, AJpegCaptureIsThePngCapturesPicture) {
  CaptureParams p;
  p.displayId = 1;
  // A limit of 1440 on the 2880-pixel display gives 1440x900, the size both formats must share.
  p.maxLongEdge = 1440;
  const auto png = run(p);
  p.format = PictureFormat::jpeg;
  for (const std::optional<int> quality : {std::optional<int>{}, std::optional<int>{95}}) {
    p.jpegQuality = quality;
    const auto jpeg = run(p);
    EXPECT_EQ(jpeg.format, "jpeg");
    EXPECT_EQ(png.format, "png");
    EXPECT_EQ(jpeg.width, 1440);
    EXPECT_EQ(jpeg.height, 900);
    EXPECT_EQ(jpeg.scale, png.scale);
    EXPECT_EQ(jpeg.excludedPids, png.excludedPids);
    const auto file = unbase64(jpeg.dataBase64);
    const Decoded d = decodeJpeg(file);
    ASSERT_EQ(d.width, 1440);
    ASSERT_EQ(d.height, 900);
    // With no quality given the sampling is 0x22, which the codec test sees at 30 and 80 but not
    // at 90. At 95 it is 0x11.
    EXPECT_EQ(lumaSampling(file), quality ? 0x11 : 0x22) << "the default quality is below 90";
    EXPECT_LT(meanDifference(d, decodePng(unbase64(png.dataBase64))), 2.0);
  }
}

TEST_F(CaptureTest, ExclusionsAndTheirReport) {
  CaptureParams p;
  p.displayId = 1;
  p.maxLongEdge = 2880;
  p.excludePids = std::vector<Pid>{13, 12, 99999};
  auto r = run(p);
  // Pid 13 owns no windows and 99999 is unknown, so neither is reported. Pid 11 is reported
  // although it was not asked for, and the list is sorted.
  EXPECT_EQ(r.excludedPids, (std::vector<Pid>{11, 12})) << "only owners of windows, ascending";
  auto d = decodePng(unbase64(r.dataBase64));
  // At full size, pixel (1300, 500) is point (650, 250), inside the Notes window.
  EXPECT_EQ(d.at(1300, 500)[3], 0) << "Notes is left out (and so is the desktop)";
  p.excludePids = std::vector<Pid>{10, 12};  // with the host: every window on screen
  auto nothing = run(p);
  EXPECT_EQ(nothing.excludedPids, (std::vector<Pid>{10, 11, 12}));
  EXPECT_EQ(decodePng(unbase64(nothing.dataBase64)).at(1300, 500)[3], 0) << "an empty picture, not an error";
  p.excludePids.reset();
  // With pid 11 quit and no pids asked for, nothing is excluded. Notes' blue fill shows at (1300,
  // 500), and the desktop shows at (5, 5), where no window covers.
  desktop_.quitApplication(11);
  auto plain = decodePng(unbase64(run(p).dataBase64));
  EXPECT_EQ(plain.at(1300, 500)[2], 255) << "without exclusions everything is there";
  EXPECT_EQ(plain.at(5, 5)[3], 255) << "desktop included";
}

TEST_F(CaptureTest, RefusedDisplays) {
  CaptureParams p;
  // Neither 7 nor the largest 32-bit id is a display in the scene.
  for (std::uint32_t id : {7u, 4294967295u}) {
    p.displayId = id;
    EXPECT_EQ(failureOf([&] { run(p); }), "targetNotFound: no active display with id " + std::to_string(id));
  }
  desktop_.setDisplays({});
  // With no displays and no id asked for, the failure is internal rather than targetNotFound.
  EXPECT_EQ(failureOf([&] { run(); }), "internal: no active displays");
}

TEST_F(CaptureTest, PermissionIsRequestedOnceThenPolled) {
  desktop_.setScreenRecordingGranted(false);
  std::string refused = std::string("screenRecordingNotGranted: ") + Capture::kNotGranted;
  EXPECT_EQ(failureOf([&] { run(); }), refused);
  // The first refused run makes one permission request. Later runs in the same process only check
  // again.
  EXPECT_EQ(desktop_.screenRecordingRequests(), 1);
  EXPECT_EQ(failureOf([&] { run(); }), refused);
  EXPECT_EQ(desktop_.screenRecordingRequests(), 1) << "never asked twice in one process";
  desktop_.setScreenRecordingGranted(true);
  EXPECT_EQ(failureOf([&] { run(); }), "(no failure)");
}

class GrantLater : public CaptureTest {
 protected:
  // Screen recording starts off and is granted 100 ms after it is requested. The run succeeds only
  // if Capture checks again after its request.
  GrantLater()
      : CaptureTest(R"({"permissions":{"screenRecording":false},"screenRecordingOnRequest":"grantLater",
      "grantAfterMs":100,"displays":[{"id":1,"bounds":{"x":0,"y":0,"width":100,"height":100}}]})") {}
};

TEST_F(GrantLater, AGrantDuringThePollIsTaken) {
  EXPECT_EQ(failureOf([&] { run(); }), "(no failure)");
}

// Builds a one-display scene, 2880 pixels wide, with pid 11's small window. The service JSON is
// spliced in as the screenshotService value.
std::string serviceScene(const std::string& service) {
  return R"({"displays":[{"id":1,"bounds":{"x":0,"y":0,"width":1440,"height":900},"scale":2}],
    "applications":[{"pid":11,"name":"Tessel","windows":[{"frame":{"x":0,"y":0,"width":10,"height":10}}]}],
    "screenshotService":)" +
         service + "}";
}

TEST(CaptureService, RoutesAndRefusals) {
  // Only the case that times out waits less than the service takes (and by
  // a wide margin): the others must not depend on how fast the machine is.
  using std::chrono::milliseconds;
  struct Case {
    std::string service;
    std::string failure;
    milliseconds wait{30000};
  };
  // Refusal codes -3801 and -3802 become screenRecordingNotGranted. Another code becomes a
  // retryable internal failure naming domain, code and message. A 2000 ms delay against a 100 ms
  // wait becomes a retryable timeout.
  const Case cases[] = {
      {"{}", "(no failure)"},
      {R"({"refusal":{"code":-3801,"message":"The user declined."}})",
       "screenRecordingNotGranted: capturing the screen was refused: The user declined."},
      {R"({"refusal":{"code":-3802,"message":"Failed to start."}})",
       "screenRecordingNotGranted: capturing the screen was refused: Failed to start."},
      {R"({"refusal":{"domain":"SCK","code":-3805,"message":"Odd."}})",
       "internal: capturing the screen failed: SCK -3805 Odd. (retryable)"},
      {R"({"delayMs":2000})", "timeout: timed out enumerating shareable content (retryable)", milliseconds(100)},
  };
  for (const auto& c : cases) {
    sim::SimDesktop desktop(sim::parseScene(serviceScene(c.service)));
    MainLoop loop;
    Apps apps(desktop, loop);
    // The case's wait fills both of the last two timings. Every case but the timeout keeps 30 s,
    // far above any service delay.
    Capture capture(desktop, apps, Capture::Timing{milliseconds(300), milliseconds(20), c.wait, c.wait});
    LogCapture log;
    CaptureResult r;
    EXPECT_EQ(failureOf([&] { r = capture.run(std::nullopt, {}); }), c.failure) << c.service;
    EXPECT_EQ(log.count("CGWindowList fallback"), 0u) << "the service route logs no fallback";
    if (c.failure == "(no failure)") {
      EXPECT_EQ(r.excludedPids, std::vector<Pid>{11});
      // 1080 is the default long edge for the 2880-pixel display, as in the shrink test.
      EXPECT_EQ(r.width, 1080);
    }
  }
}

TEST_F(CaptureTest, FrameFingerprints) {
  auto& ws = desktop_.windowServer();
  // Pid 12 owns Notes and Tiny, and only its windows count toward its fingerprint.
  auto base = FrameSampler::fingerprint(ws, 12);
  ASSERT_TRUE(base);
  EXPECT_EQ(FrameSampler::fingerprint(ws, 12), base) << "same windows, same fingerprint";
  auto selection = FrameSampler::onScreenWindows(ws, 12);
  ASSERT_TRUE(selection);
  // Tiny is 0.5 point wide, so only Notes is selected.
  EXPECT_EQ(selection->ids.size(), 1u) << "a window narrower than a point does not count";

  desktop_.setAttribute("paint", A::position, platform::AxPoint{550, 150});  // another process on top
  EXPECT_EQ(FrameSampler::fingerprint(ws, 12), base) << "other processes' windows never enter";

  // Notes moves 0.3 point here, under half a point, and then by a whole point.
  desktop_.setAttribute("notes", A::position, platform::AxPoint{500.3, 100});
  EXPECT_EQ(FrameSampler::fingerprint(ws, 12), base) << "less than half a point, same thumbnail";
  desktop_.setAttribute("notes", A::position, platform::AxPoint{501, 100});
  auto moved = FrameSampler::fingerprint(ws, 12);
  EXPECT_NE(moved, base);
  desktop_.addElement(
      "", R"({"id":"second","title":"Second","frame":{"x":900,"y":100,"width":100,"height":100},"fill":"#0000ff"})",
      12);
  auto two = FrameSampler::fingerprint(ws, 12);
  EXPECT_NE(two, moved) << "a new window changes the count";
  // The bounds are the union of Notes, x 501 to 801 and y 100 to 400, with Second, x 900 to 1000.
  // That gives x 501, width 499 and height 300.
  EXPECT_EQ(FrameSampler::onScreenWindows(ws, 12)->bounds, (platform::PointRect{501, 100, 499, 300}));
  desktop_.setWindowOnScreen("second", false);
  // Hiding Second restores the fingerprint from before it was added, so off-screen windows do not
  // count.
  EXPECT_EQ(FrameSampler::fingerprint(ws, 12), moved);

  EXPECT_FALSE(FrameSampler::fingerprint(ws, 13)) << "no window";
  desktop_.setScreenRecordingGranted(false);
  EXPECT_FALSE(FrameSampler::fingerprint(ws, 12)) << "no permission";
}

TEST(FrameSampler, ThumbnailsAreMeanGreyPerCell) {
  platform::Image img;
  img.width = 64;
  img.height = 64;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      std::uint8_t v = x < 32 ? 0 : 255;
      img.rgba.insert(img.rgba.end(), {v, v, v, 255});
    }
  auto t = FrameSampler::thumbnail(img);
  // The indices imply 32 cells to a row, each two by two pixels here. t[0] and t[31] are the ends
  // of the top row. In the last row, cell 15 covers x 30 and 31, which are black, and cell 16
  // covers x 32 and 33, which are white.
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[31], 255);
  EXPECT_EQ(t[32 * 31 + 15], 0);
  EXPECT_EQ(t[32 * 31 + 16], 255);
}

}  // namespace
}  // namespace tessel
