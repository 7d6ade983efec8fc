#pragma once
// The main thread's run loop. Start-up ends by running it for the rest of the
// process's life; it serves work other components post to the main thread
// (overlay drawing, workspace look-ups), now or after a delay.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tessel {

class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs posted work on the calling thread until stop(); the calling thread
  // becomes the main thread.
  void run();
  void stop();

  // Queues work to run as soon as the loop gets to it, in posting order.
  void post(std::function<void()> work);

  // Queues work to run once the delay has passed. Returns an id for cancel().
  std::uint64_t postAfter(Clock::duration delay, std::function<void()> work);
  // Cancels delayed work that has not started; false when it already ran.
  bool cancel(std::uint64_t id);

  // Runs work on the main thread and waits for it: directly when already on
  // the main thread (so a hop from the main thread cannot deadlock), else
  // posted and awaited. Before run() has started, runs on the caller.
  void runSync(const std::function<void()>& work);

  bool isMainThread() const;

 private:
  struct Key {
    Clock::time_point due;
    std::uint64_t id;
    bool operator<(const Key& o) const { return due < o.due || (due == o.due && id < o.id); }
  };
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> items_;
  std::map<std::uint64_t, Clock::time_point> dueById_;
  std::uint64_t nextId_ = 1;
  bool running_ = false;
  bool stopping_ = false;
  std::thread::id mainThread_{};
};

}  // namespace tessel
