#pragma once
// Delayed work of the scripted desktop: completions that come later (a
// launch, a screenshot), keys an application takes after a delay. Each
// runs on a detached thread of its own.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tessel::sim {

class SimTimers {
 public:
  SimTimers() = default;
  ~SimTimers() { stop(); }
  SimTimers(const SimTimers&) = delete;
  SimTimers& operator=(const SimTimers&) = delete;

  // Runs work after delayMs on a thread of its own, unless stop() comes
  // first.
  void later(int delayMs, std::function<void()> work);

  // Timers still waiting end without running their work (a launch that
  // takes a day must not hold the desktop's end for a day); those running
  // now are waited for, since their work refers to the desktop. The owner
  // calls it before anything the work refers to goes.
  void stop();

 private:
  // Shared with the timer threads, which may outlive this object by the
  // moment it takes them to count themselves out. `lock` guards the
  // counters; `stop` wakes waiting timers, `allDone` the one stopping.
  struct Shared {
    std::mutex lock;
    std::condition_variable allDone;
    std::condition_variable stop;
    bool stopping = false;
    int running = 0;
  };
  static constexpr std::size_t kTimerStack = 8u << 20;  // what scene effects build may nest deeply
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tessel::sim
