#pragma once
// Images cross the seam as plain buffers: 8-bit RGBA, rows top to bottom,
// no padding, alpha not premultiplied. Scaling, encoding and hashing are
// the core's.

#include <cstdint>
#include <vector>

namespace tessel::platform {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  bool valid() const {
    return width > 0 && height > 0 &&
           rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
};

}  // namespace tessel::platform
