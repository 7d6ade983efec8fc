#include "platform/sim/sim_timers.h"

#include <chrono>
#include <utility>

#include "base/threads.h"
#include "base/version.h"

namespace tessel::sim {

void SimTimers::later(int delayMs, std::function<void()> work) {
  // Detached: a process that ends without destroying its desktop (the
  // helper never does) leaves no finished thread unjoined behind; stop()
  // waits for the timers still to fire instead.
  auto timers = shared_;
  {
    std::lock_guard<std::mutex> g(timers->lock);
    ++timers->running;
  }
  auto finish = [timers] {
    {
      std::lock_guard<std::mutex> g(timers->lock);
      --timers->running;
    }
    timers->allDone.notify_all();
  };
  bool started = startDetachedThread(
      label(".computerUse.sceneTimer"), kTimerStack, [delayMs, timers, work = std::move(work), finish] {
        bool stopping;
        {
          std::unique_lock<std::mutex> g(timers->lock);
          stopping = timers->stop.wait_for(g, std::chrono::milliseconds(delayMs), [&] { return timers->stopping; });
        }
        if (!stopping) work();
        finish();
      });
  if (!started) finish();
}

void SimTimers::stop() {
  std::unique_lock<std::mutex> g(shared_->lock);
  shared_->stopping = true;
  shared_->stop.notify_all();
  shared_->allDone.wait(g, [&] { return shared_->running == 0; });
}

}  // namespace tessel::sim
