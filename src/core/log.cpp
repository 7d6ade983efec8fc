#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/utf8.h"

namespace tessel::Log {
namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

std::atomic<int>& debugOverride() {
  static std::atomic<int> v{-1};
  return v;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nobody is left to tell
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string_view word(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  return "error";
}

bool debugEnabledFor(const char* value) {
  if (value == nullptr) return false;
  return std::strcmp(value, "") != 0 && std::strcmp(value, "0") != 0;
}

bool debugEnabled() {
  int forced = debugOverride().load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool enabled = debugEnabledFor(std::getenv("TESSEL_COMPUTER_USE_DEBUG"));
  return enabled;
}

void emit(Level level, std::string_view message) {
  if (level == Level::debug && !debugEnabled()) return;
  std::string line;
  line.reserve(message.size() + 32);
  line += "[tessel-computer-use] ";
  line += word(level);
  line += ' ';
  appendSanitizedUtf8(line, message);
  line += '\n';
  std::lock_guard<std::mutex> guard(lock());
  if (sink()) {
    sink()(line);
    return;
  }
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void setSinkForTesting(Sink s) {
  std::lock_guard<std::mutex> guard(lock());
  sink() = std::move(s);
}

void setDebugForTesting(bool enabled) { debugOverride().store(enabled ? 1 : 0); }

}  // namespace tessel::Log
