#pragma once
// Small helpers shared by the unit tests.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "core/protocol.h"

namespace tessel::testing {

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    Log::setSinkForTesting([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mutex_);
      lines_.emplace_back(l.substr(0, l.size() - 1));  // without the line feed
    });
  }
  ~LogCapture() { Log::setSinkForTesting(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  bool has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), "[tessel-computer-use] " + line) != l.end();
  }
  std::size_t count(std::string_view fragment) {
    auto l = lines();
    return static_cast<std::size_t>(
        std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(fragment) != std::string::npos; }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// "code: message" of the HelperError a call throws, with " (retryable)" or
// " (not retryable)" when the flag is set; "(no failure)" when it returns.
inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const HelperError& e) {
    return std::string(wireString(e.code)) + ": " + e.message +
           (e.retryable ? (*e.retryable ? " (retryable)" : " (not retryable)") : "");
  }
  return "(no failure)";
}

}  // namespace tessel::testing
