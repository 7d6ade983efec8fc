#pragma once
// Images cross the seam as plain buffers: 8-bit RGBA, rows top to bottom,
// no padding, alpha not premultiplied. Scaling, encoding and hashing are
// the core's.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tessel::platform {

// An allocator whose resize leaves new bytes as they are: a screen grab,
// a downscale or an encoder writes every byte of its buffer, and clearing
// megabytes first only to overwrite them costs as much as a pass of real
// work. What must start blank asks for it (assign(n, 0)).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  using value_type = T;
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T, class U>
bool operator==(const UninitializedAllocator<T>&, const UninitializedAllocator<U>&) noexcept {
  return true;
}

using Pixels = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

struct Image {
  int width = 0;
  int height = 0;
  Pixels rgba;  // width * height * 4 bytes
  bool valid() const {
    return width > 0 && height > 0 &&
           rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
};

}  // namespace tessel::platform
