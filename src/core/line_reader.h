#pragma once
// Cuts standard input into request lines: a line feed ends a line, one
// trailing carriage return is dropped, there is no length limit, and an
// unterminated tail at end of input is discarded with a warning.

#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tessel {

class LineReader {
 public:
  // Reads up to `capacity` bytes into `buffer`; returns the count, 0 at end
  // of input, or -1 on error (treated as end of input unless errno is EINTR).
  using Source = std::function<ssize_t(char* buffer, std::size_t capacity)>;

  explicit LineReader(Source source);
  // Reads from a file descriptor (standard input in the helper).
  static LineReader forFd(int fd);

  // The next line without its terminator, or nullopt at end of input. Lines
  // that arrived in one read are returned one per call without reading again.
  std::optional<std::string> next();

  // Bytes the reader holds between lines: small again after a large line.
  std::size_t retainedBytes() const { return buffer_.capacity(); }

 private:
  Source source_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ already searched for '\n'
};

}  // namespace tessel
