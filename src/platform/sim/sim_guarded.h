#pragma once
// State of the scripted desktop that only the holder of its lock may touch.
// The accessors ask for the held lock itself, so reaching the state without
// taking the lock does not compile, and presenting another lock than the
// one that guards it stops the process at once rather than racing quietly.
//
// Two shapes: Guarded<T> (base/guarded.h) owns its mutex (state no other
// state shares a lock with); GuardedBy<T> is guarded by a lock it does not
// own (a service's state that must change together with the scene, under
// the scene's lock).
// Every lock here is a leaf lock: nothing that waits runs while it is held.

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/guarded.h"

namespace tessel::sim {

// A lock held on a mutex, for as long as the object lives: the proof that
// GuardedBy asks for.
class Held {
 public:
  explicit Held(std::mutex& mutex) : lock_(mutex) {}
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;

  bool holds(const std::mutex& mutex) const { return lock_.owns_lock() && lock_.mutex() == &mutex; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// State guarded by a lock that other state shares.
template <class T>
class GuardedBy {
 public:
  explicit GuardedBy(std::mutex& guard, T value = T()) : guard_(guard), value_(std::move(value)) {}
  GuardedBy(const GuardedBy&) = delete;
  GuardedBy& operator=(const GuardedBy&) = delete;

  T& in(const Held& held) {
    check(held);
    return value_;
  }
  const T& in(const Held& held) const {
    check(held);
    return value_;
  }

 private:
  void check(const Held& held) const {
    if (!held.holds(guard_)) std::abort();
  }
  std::mutex& guard_;
  T value_;
};

// State with a mutex of its own is base's Guarded<T>.
using tessel::Guarded;

}  // namespace tessel::sim
