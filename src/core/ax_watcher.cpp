/*
 * Keeps, per watched process, an accessibility observer and counters of the notifications it
 * delivers, fed by a dedicated thread that runs the platform's event loop. The constructor starts
 * that thread, threadBody publishes its loop in loop_, ensureWatching waits for it before adding
 * observers, and the destructor quits it and waits for threadDone_. Callbacks land in record,
 * which counts a notification either as activity (count, lastAt, waking waiters) or, for the kinds
 * a read can provoke while the process is suppressed or in its grace period, as provoked. All
 * per-process state lives in states_ under mutex_, and condition_ serves both thread start and
 * stop and waitForActivity.
 */
#include "core/ax_watcher.h"

#include <algorithm>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "core/ax.h"

namespace tessel {

// Built once, on the first call, from every value of the enumeration from 0 up to and including
// menuClosed.
const std::vector<platform::AxNotification>& AxWatcher::notifications() {
  using N = platform::AxNotification;
  static const std::vector<N> all = [] {
    std::vector<N> out;
    for (int n = 0; n <= static_cast<int>(N::menuClosed); ++n) out.push_back(static_cast<N>(n));
    return out;
  }();
  return all;
}

bool AxWatcher::readCanProvoke(platform::AxNotification notification) {
  // Reading a tree makes toolkits build the elements they make on demand
  // (and drop them again): that is all a read can set off. A changed title,
  // value, text, selection, focus or window is the application's own doing
  // even when it arrives during a read, and dropping it would let the
  // unchanged verdict hide a real change.
  using N = platform::AxNotification;
  return notification == N::created || notification == N::elementDestroyed || notification == N::layoutChanged;
}

// If the thread cannot start, threadDone_ is set at once so the destructor's wait returns and
// ensureWatching gives up without waiting kLoopStartWait.
AxWatcher::AxWatcher(platform::Accessibility& ax, Now now) : ax_(ax), now_(std::move(now)) {
  bool started = startDetachedThread(label(".computerUse.axWatcher"), kThreadStack, [this] { threadBody(); });
  if (!started) {
    Log::error("the accessibility watcher thread has no run loop");
    std::lock_guard<std::mutex> g(mutex_);
    threadDone_ = true;
  }
}

// Quitting loop_ under mutex_ is possible because threadBody clears loop_ under the same lock
// before destroying the loop; the wait ends once threadBody, or the failed start, has set
// threadDone_.
AxWatcher::~AxWatcher() {
  std::unique_lock<std::mutex> g(mutex_);
  stopping_ = true;
  if (loop_) loop_->quit();
  condition_.notify_all();
  condition_.wait(g, [this] { return threadDone_; });
}

void AxWatcher::threadBody() {
  // The loop is made on this thread because it is run here.
  std::unique_ptr<platform::AxEventLoop> loop = ax_.makeEventLoop();
  if (!loop) {
    Log::error("the accessibility watcher thread has no run loop");
    std::lock_guard<std::mutex> g(mutex_);
    threadDone_ = true;
    condition_.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    // When destruction has already begun, the loop is never published, so nobody adds observers to
    // it or quits it, and run is skipped below.
    if (!stopping_) loop_ = loop.get();
    condition_.notify_all();
  }
  if (Log::debugEnabled()) Log::debug("accessibility watcher run loop started");
  bool run;
  {
    std::lock_guard<std::mutex> g(mutex_);
    run = !stopping_;
  }
  if (run) loop->run();
  // Clearing and destroying the loop under the lock keeps stopWatching and the destructor from
  // reaching a destroyed loop through loop_.
  std::lock_guard<std::mutex> g(mutex_);
  loop_ = nullptr;
  loop.reset();
  threadDone_ = true;
  condition_.notify_all();
}

bool AxWatcher::ensureWatching(Pid pid) {
  // An untrusted helper leaves no state behind, so a later call tries again.
  if (!ax_.isProcessTrusted()) return false;

  std::shared_ptr<platform::AxObserver> existing;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto it = states_.find(pid); it != states_.end()) existing = it->second.observer;
  }
  // Registration runs outside the lock because it calls into the platform; for an observer that
  // does not hear the whole application, this picks up windows opened since the last call.
  if (existing) {
    if (existing->hearsWholeApplication()) return true;
    std::int64_t added = registerNotifications(*existing, pid);
    std::lock_guard<std::mutex> g(mutex_);
    auto it = states_.find(pid);
    // stopWatching may have erased the state while the notifications were being registered.
    if (it == states_.end()) return false;  // stopped meanwhile
    it->second.registrations += added;
    return it->second.registrations > 0;
  }

  platform::AxEventLoop* loop;
  {
    std::unique_lock<std::mutex> g(mutex_);
    // Waits at most kLoopStartWait (1 s) for the thread to publish its loop or to finish; once the
    // loop is up this returns at once.
    condition_.wait_for(g, kLoopStartWait, [this] { return loop_ != nullptr || threadDone_; });
    loop = loop_;
  }
  if (!loop) {
    Log::warn("the accessibility watcher run loop never started; settle and unchanged detection are unavailable");
    return false;
  }

  auto created = ax_.createObserver(
      pid, [this](const platform::AxElement& element, platform::AxNotification n) { record(element, n); });
  if (!created.ok()) {
    if (Log::debugEnabled()) {
      Log::debug("could not create an AXObserver for pid " + std::to_string(pid) + ": AXError " +
                 std::to_string(Ax::errorNumber(created.error())));
    }
    return false;
  }
  std::shared_ptr<platform::AxObserver> observer = created.value();
  // With no accepted registration the observer is dropped and no state is stored, so the next call
  // starts over.
  std::int64_t n = registerNotifications(*observer, pid);
  if (n == 0) {
    if (Log::debugEnabled()) Log::debug("pid " + std::to_string(pid) + " accepted no accessibility notifications");
    return false;
  }
  // The loop is woken so it picks up the new observer; notifications arriving before states_ holds
  // the pid find no state in record and are not counted.
  loop->addObserver(observer);
  loop->wake();
  {
    std::lock_guard<std::mutex> g(mutex_);
    State s;
    s.observer = observer;
    s.registrations = n;
    states_[pid] = std::move(s);
  }
  if (Log::debugEnabled()) {
    Log::debug("watching pid " + std::to_string(pid) + " with " + std::to_string(n) +
               " accessibility notification registrations");
  }
  return true;
}

// Targets are the application and, unless the observer hears the whole application, its first
// kWindowsRegistered (8) windows. The result counts accepted pairs: an application with 3 windows
// accepting every notification adds 4 times notifications().size().
std::int64_t AxWatcher::registerNotifications(platform::AxObserver& observer, Pid pid) {
  platform::AxElement app = Ax::application(ax_, pid);
  std::vector<platform::AxElement> targets{app};
  if (!observer.hearsWholeApplication()) {
    auto windows = Ax::elements(ax_, app, platform::AxAttribute::windows);
    for (std::size_t i = 0; i < windows.size() && i < kWindowsRegistered; ++i) targets.push_back(windows[i]);
  }
  std::int64_t added = 0;
  for (const auto& target : targets) {
    for (const auto& name : notifications()) {
      if (observer.addNotification(target, name) == platform::AxErrors::success) ++added;
    }
  }
  return added;
}

void AxWatcher::record(const platform::AxElement& element, platform::AxNotification notification) {
  // Runs on the watcher thread; a notification whose element's pid cannot be read is dropped.
  auto pidResult = ax_.pidOf(element);
  if (!pidResult.ok()) return;
  Pid pid = pidResult.value();
  bool provoked = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto now = now_();
    auto it = states_.find(pid);
    // An unwatched pid counts nothing, but waiters are still woken so they re-check.
    if (it == states_.end()) {
      condition_.notify_all();
      return;
    }
    State& s = it->second;
    // Example: a read ends at t, so suppressedUntil is t+60 ms; a created notification at t+30 ms
    // is counted as provoked, one at t+70 ms as activity, and a title change at t+30 ms as
    // activity.
    if (readCanProvoke(notification) && (s.suppressionDepth >= 1 || (s.suppressedUntil && now < *s.suppressedUntil))) {
      ++s.provoked;
      provoked = true;
    } else {
      ++s.count;
      s.lastAt = now;
      condition_.notify_all();
    }
  }
  if (Log::debugEnabled()) {
    Log::debug("ax notification " + std::string(Ax::notificationName(notification)) + " from pid " +
               std::to_string(pid) + (provoked ? " (provoked by our own read)" : ""));
  }
}

void AxWatcher::enterSuppression(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto it = states_.find(pid); it != states_.end()) ++it->second.suppressionDepth;
}

void AxWatcher::leaveSuppression(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = states_.find(pid);
  if (it == states_.end()) return;
  State& s = it->second;
  // Never goes below zero, and the grace period starts only when the outermost of nested
  // suppressions ends.
  s.suppressionDepth = std::max(0, s.suppressionDepth - 1);
  if (s.suppressionDepth == 0) s.suppressedUntil = now_() + kGrace;
}

void AxWatcher::endGrace(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto it = states_.find(pid); it != states_.end()) {
    it->second.suppressedUntil.reset();
    // condition_ is not notified here, but any later activity or waitForActivity call sees the
    // raised count.
    ++it->second.count;
  }
}

AxWatcher::Activity AxWatcher::activity(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = states_.find(pid);
  // An unwatched pid reads as zero count, no time, notifications unavailable.
  if (it == states_.end()) return Activity{};
  return Activity{it->second.count, it->second.lastAt, it->second.registrations > 0};
}

// The loop re-checks after every wake, whether spurious or caused by another process's
// notification; the deadline is judged with now_, the injected clock.
AxWatcher::Activity AxWatcher::waitForActivity(Pid pid, std::uint64_t previousCount, Clock::time_point wakeTime) {
  std::unique_lock<std::mutex> g(mutex_);
  for (;;) {
    auto it = states_.find(pid);
    if (it == states_.end()) {
      // Also reached when stopWatching erases the state during a wait.
      condition_.wait_until(g, wakeTime);
      return Activity{previousCount, std::nullopt, false};
    }
    const State& s = it->second;
    if (s.count > previousCount || now_() >= wakeTime) return Activity{s.count, s.lastAt, s.registrations > 0};
    condition_.wait_until(g, wakeTime);
  }
}

std::uint64_t AxWatcher::provoked(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = states_.find(pid);
  return it == states_.end() ? 0 : it->second.provoked;
}

void AxWatcher::stopWatching(Pid pid) {
  std::shared_ptr<platform::AxObserver> observer;
  platform::AxEventLoop* loop;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = states_.find(pid);
    if (it == states_.end()) return;
    // The observer is taken out and the state erased under the lock; removal from the loop happens
    // outside it, and when the watcher thread has ended loop_ is null and only the state is
    // dropped.
    observer = std::move(it->second.observer);
    states_.erase(it);
    loop = loop_;
  }
  if (loop) {
    loop->removeObserver(observer);
    loop->wake();
  }
  if (Log::debugEnabled()) Log::debug("stopped watching pid " + std::to_string(pid));
}

}  // namespace tessel
