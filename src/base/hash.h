#pragma once
// 64-bit FNV-1a, the one hash behind the change fingerprints (tree
// summaries, window thumbnails). Values live only in memory: nothing
// depends on them across runs, only on equal inputs hashing equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessel::Hash {

inline constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kPrime = 0x100000001b3ULL;

// The 8 bytes of the integer, least significant first.
std::uint64_t combine(std::uint64_t hash, std::uint64_t value);
// The UTF-8 bytes, then one more multiplication as if a zero byte ended it,
// so that ("ab", "") and ("a", "b") differ.
std::uint64_t combine(std::uint64_t hash, std::string_view text);
// Raw bytes as they are, with no terminator (pixel data).
std::uint64_t combineBytes(std::uint64_t hash, const std::uint8_t* bytes, std::size_t count);

}  // namespace tessel::Hash
