#include "core/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace tessel {
namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
// Room the reader keeps between lines, at most.
constexpr std::size_t kKeptCapacity = 1u << 20;
}  // namespace

LineReader::LineReader(Source source) : source_(std::move(source)) {}

LineReader LineReader::forFd(int fd) {
  return LineReader([fd](char* buf, std::size_t cap) { return ::read(fd, buf, cap); });
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // Search only bytes not searched before, so a 100 MB line arriving in
    // 64 KiB reads costs linear time.
    const char* base = buffer_.data() + start_;
    std::size_t pending = buffer_.size() - start_;
    const void* hit = std::memchr(base + scanned_, '\n', pending - scanned_);
    if (hit != nullptr) {
      std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      std::size_t len = i;
      if (len > 0 && base[len - 1] == '\r') --len;
      scanned_ = 0;
      if (start_ == 0 && i + 1 == buffer_.size()) {
        // The whole buffer is the line (always so for a large one): hand
        // it over rather than copy it, and start afresh.
        std::string line = std::move(buffer_);
        line.resize(len);
        buffer_ = std::string();
        return line;
      }
      std::string line(base, len);
      start_ += i + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      // A large line leaves its room behind; what follows it is small.
      if (buffer_.capacity() > kKeptCapacity && buffer_.size() - start_ <= kKeptCapacity / 2) {
        std::string rest = buffer_.substr(start_);
        buffer_.swap(rest);  // (assigning a short string would keep the room)
        start_ = 0;
      }
      return line;
    }
    scanned_ = pending;

    // Compact before growing so consumed lines do not pile up in front.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = source_(buffer_.data() + old, kReadChunk);
    } while (n < 0 && errno == EINTR);
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) continue;

    if (!buffer_.empty()) {
      Log::warn("discarding " + std::to_string(buffer_.size()) + " bytes of unterminated input at end of stream");
      buffer_.clear();
      scanned_ = 0;
    }
    return std::nullopt;
  }
}

}  // namespace tessel
