#include "core/main_loop.h"

namespace tessel {

void MainLoop::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  running_ = true;
  mainThread_ = std::this_thread::get_id();
  while (!stopping_) {
    if (items_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = items_.begin();
    auto now = Clock::now();
    if (first->first.due > now) {
      wake_.wait_until(lock, first->first.due);
      continue;
    }
    auto work = std::move(first->second);
    dueById_.erase(first->first.id);
    items_.erase(first);
    lock.unlock();
    work();
    lock.lock();
  }
  running_ = false;
}

void MainLoop::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

void MainLoop::post(std::function<void()> work) { postAfter(Clock::duration::zero(), std::move(work)); }

std::uint64_t MainLoop::postAfter(Clock::duration delay, std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t id = nextId_++;
  // Work due "now" keeps posting order: ids grow, and equal due times sort by id.
  Key key{delay <= Clock::duration::zero() ? Clock::time_point::min() : Clock::now() + delay, id};
  items_.emplace(key, std::move(work));
  dueById_.emplace(id, key.due);
  wake_.notify_all();
  return id;
}

bool MainLoop::cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dueById_.find(id);
  if (it == dueById_.end()) return false;
  items_.erase(Key{it->second, id});
  dueById_.erase(it);
  return true;
}

bool MainLoop::isMainThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && mainThread_ == std::this_thread::get_id();
}

void MainLoop::runSync(const std::function<void()>& work) {
  bool hop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the loop serves, or when already on it, run here: a hop from the
    // main thread to itself would wait forever.
    hop = running_ && mainThread_ != std::this_thread::get_id();
  }
  if (!hop) {
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  post([&] {
    work();
    std::lock_guard<std::mutex> g(doneMutex);
    done = true;
    doneCv.notify_all();
  });
  std::unique_lock<std::mutex> g(doneMutex);
  doneCv.wait(g, [&] { return done; });
}

}  // namespace tessel
