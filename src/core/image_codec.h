#pragma once
// Turning a captured image into what travels on the wire: a high-quality
// downscale, a PNG file, base64 text.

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

// Standard base64 with padding, no line breaks.
std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace tessel::ImageCodec
