#pragma once
// A repeating timer on a thread of its own: the handler runs at once, then
// every period, until cancel(). cancel() may be called from any thread,
// the handler's own included; it never waits for a running handler.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tessel {

class RepeatingTimer {
 public:
  RepeatingTimer(const std::string& label, std::chrono::milliseconds period, std::function<void()> handler);
  ~RepeatingTimer();  // cancels
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  void cancel();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessel
