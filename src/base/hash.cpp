/*
 * Folds integers, text and raw bytes into an FNV-1a state one byte at a time: xor the byte in,
 * then multiply by the prime.
 */
#include "base/hash.h"

namespace tessel::Hash {

std::uint64_t combine(std::uint64_t hash, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xff;
    hash *= kPrime;
  }
  return hash;
}

std::uint64_t combine(std::uint64_t hash, std::string_view text) {
  for (char ch : text) {
    hash ^= static_cast<unsigned char>(ch);
    hash *= kPrime;
  }
  // This extra multiplication is what hashing a trailing zero byte would do, because xor with zero
  // changes nothing.
  return hash * kPrime;
}

std::uint64_t combineBytes(std::uint64_t hash, const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= kPrime;
  }
  return hash;
}

}  // namespace tessel::Hash
