#pragma once
// Turning a captured image into what travels on the wire: a high-quality
// downscale, a PNG or JPEG file, base64 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.h"

namespace tessel::ImageCodec {

// A smaller (or equal) copy with a high-quality filter; nullopt when the
// sizes are not positive.
std::optional<platform::Image> resize(const platform::Image& image, int width, int height);

// A PNG file: RGB when every pixel is opaque, else RGBA; 8 bits per
// channel, rows filtered, zlib-compressed. nullopt for an invalid image.
std::optional<std::vector<std::uint8_t>> encodePng(const platform::Image& image);

// The JPEG quality scale's ends, and the quality a caller that does not
// choose gets.
inline constexpr int kJpegQualityMin = 1;
inline constexpr int kJpegQualityMax = 100;
inline constexpr int kJpegQualityDefault = 80;

// A baseline JPEG (JFIF, 8-bit YCbCr) at libjpeg's quality 1..100. JPEG has
// no alpha: a transparent pixel shows its colour channels as they are
// (black where nothing was drawn). nullopt for an invalid image or a
// quality outside 1..100.
std::optional<std::vector<std::uint8_t>> encodeJpeg(const platform::Image& image, int quality);

// Standard base64 with padding, no line breaks.
std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace tessel::ImageCodec
