#pragma once
// Counts accessibility notifications per process, so the rest of the helper
// can tell whether an application's interface is still moving. The helper's
// own reads provoke notifications too: those that arrive while a read of the
// process is under way, or within 60 ms after, are counted apart.
//
// Notifications arrive on a thread of the watcher's own that runs the
// platform's event loop, so callbacks never wait for the work queue.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/types.h"

namespace tessel {

class AxWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  struct Activity {
    std::uint64_t count = 0;
    std::optional<Clock::time_point> lastAt;
    bool notificationsAvailable = false;
  };

  static const std::vector<platform::AxNotification>& notifications();
  static constexpr std::size_t kWindowsRegistered = 8;
  static constexpr auto kGrace = std::chrono::milliseconds(60);
  static constexpr auto kLoopStartWait = std::chrono::seconds(1);
  static constexpr std::size_t kThreadStack = 512u * 1024u;

  // The clock behind lastAt and the grace period; settling compares with
  // the same one. Tests pass a clock they move by hand.
  using Now = std::function<Clock::time_point()>;

  // Starts the watcher thread at once.
  explicit AxWatcher(platform::Accessibility& ax, Now now = &Clock::now);
  // Stops the event loop and waits for the thread (the helper's watcher
  // lives for the whole process; tests make and drop their own).
  ~AxWatcher();
  AxWatcher(const AxWatcher&) = delete;
  AxWatcher& operator=(const AxWatcher&) = delete;

  // Makes sure pid is watched, registering windows opened since the last
  // call. True when notifications are available for it. A failure leaves
  // no trace, so the next call tries again.
  bool ensureWatching(Pid pid);
  Activity activity(Pid pid);
  void stopWatching(Pid pid);

  // Runs work with the process suppressed; the suppression ends (and the
  // 60 ms grace begins) however the work ends.
  template <class Work>
  auto withSuppression(Pid pid, Work&& work) -> decltype(work()) {
    enterSuppression(pid);
    struct Leave {
      AxWatcher* w;
      Pid pid;
      ~Leave() { w->leaveSuppression(pid); }
    } leave{this, pid};
    return work();
  }

  // The helper is about to act on pid: what the action causes is the
  // application's own change, not an echo of our last read, so the grace
  // period after that read ends now. (An action within 60 ms of a read
  // would otherwise be reported as no change.) The action itself counts as
  // activity: the notifications it causes may arrive only after the next
  // unchanged verdict was asked for, or during that verdict's own read,
  // where they are put down to the read; neither may let the verdict call
  // the interface unchanged.
  void endGrace(Pid pid);

  // The settle wait's step: under the watcher's lock, returns as soon as
  // the process's count exceeds previousCount (a counted notification wakes
  // it) or the wake time has come. For a process that is not watched, waits
  // until the wake time once and answers (previousCount, no time, not
  // available).
  Activity waitForActivity(Pid pid, std::uint64_t previousCount, Clock::time_point wakeTime);
  Clock::time_point now() const { return now_(); }

  // Whether a notification of this name can be an echo of the helper's own
  // read (elements built or dropped on demand). Only these are put down to
  // a read under suppression; every other kind counts as activity always.
  static bool readCanProvoke(platform::AxNotification notification);

  // For tests: notifications put down to the helper's own reads.
  std::uint64_t provoked(Pid pid);

 private:
  struct State {
    std::shared_ptr<platform::AxObserver> observer;
    std::int64_t registrations = 0;
    std::uint64_t count = 0;
    std::optional<Clock::time_point> lastAt;
    int suppressionDepth = 0;
    std::optional<Clock::time_point> suppressedUntil;
    std::uint64_t provoked = 0;
  };

  void threadBody();
  std::int64_t registerNotifications(platform::AxObserver& observer, Pid pid);
  void record(const platform::AxElement& element, platform::AxNotification notification);
  void enterSuppression(Pid pid);
  void leaveSuppression(Pid pid);

  platform::Accessibility& ax_;
  Now now_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::map<Pid, State> states_;
  platform::AxEventLoop* loop_ = nullptr;  // owned by the watcher thread
  bool threadDone_ = false;
  bool stopping_ = false;
};

}  // namespace tessel
