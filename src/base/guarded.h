#pragma once
// A value that can only be reached with its lock held: the lock and what it
// guards are one object, so "guarded by" is said by the type instead of a
// comment, and a forgotten lock does not compile.
//
//   Guarded<std::map<K, V>> cache;
//   cache.with([&](auto& m) { m[k] = v; });        // locked for the call
//   auto m = cache.lock(); m->erase(k);              // locked while m lives
//
// The lock is a leaf lock by convention: nothing that waits (a round trip to
// another process, another Guarded's lock) is done while it is held. A
// Locked handle can step out of the lock for such a wait (`unlocked`) or
// wait on a condition variable with it (`wait`, `waitUntil`); the guarded
// value is not to be touched meanwhile, which the handle's own accessors
// check in debug builds.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tessel {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the lock for as long as it lives.
  class Locked {
   public:
    T* operator->() {
      assert(lock_.owns_lock());
      return value_;
    }
    T& operator*() {
      assert(lock_.owns_lock());
      return *value_;
    }
    // Waits on `cv` (notified by whoever changes what the caller waits
    // for); the lock is let go meanwhile and held again on return.
    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& until) {
      return cv.wait_until(lock_, until);
    }
    // Runs `f` with the lock let go (a call that waits), and takes it again.
    template <class F>
    decltype(auto) unlocked(F&& f) {
      struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
      };
      lock_.unlock();
      Relock relock{lock_};
      return std::forward<F>(f)();
    }

   private:
    friend class Guarded;
    Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

  // Runs `f` on the value with the lock held, and answers what it answers.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> g(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace tessel
