/*
 * Runs the handler on a detached thread every period, starting at once. cancel, which the
 * destructor also calls, sets a flag under the shared mutex and wakes the thread. The shared_ptr
 * keeps that state alive for the thread after the timer is gone.
 */
#include "core/repeating_timer.h"

#include "base/threads.h"

namespace tessel {

RepeatingTimer::RepeatingTimer(const std::string& label, std::chrono::milliseconds period,
                               std::function<void()> handler)
    : shared_(std::make_shared<Shared>()) {
  auto shared = shared_;
  startDetachedThread(label, 256u * 1024u, [shared, period, handler = std::move(handler)] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> g(shared->mutex);
        // True only when cancelled, which is checked before waiting too; a timeout runs the
        // handler.
        if (shared->wake.wait_until(g, next, [&] { return shared->cancelled; })) return;
      }
      handler();
      next += period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // a late tick does not make the next ones bunch up
    }
  });
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
  std::lock_guard<std::mutex> g(shared_->mutex);
  shared_->cancelled = true;
  shared_->wake.notify_all();
}

}  // namespace tessel
