#include "core/serial_queue.h"

#include <thread>

#include "base/threads.h"

namespace tessel {

SerialQueue::SerialQueue(std::string label, std::size_t stackBytes) : label_(std::move(label)) {
  bool started = startDetachedThread(label_, stackBytes, [this] { run(); });
  if (!started) {
    // Without a thread the queue could never run anything; a helper that
    // silently swallowed requests would be worse than one that stops here.
    std::terminate();
  }
}

SerialQueue::~SerialQueue() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  stoppedCv_.wait(lock, [this] { return stopped_; });
}

void SerialQueue::async(std::function<void()> item) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(item));
  wake_.notify_one();
}

bool SerialQueue::isCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threadIdHash_ == std::hash<std::thread::id>{}(std::this_thread::get_id());
}

void SerialQueue::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threadIdHash_ = std::hash<std::thread::id>{}(std::this_thread::get_id());
  }
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
      if (items_.empty()) {
        stopped_ = true;
        stoppedCv_.notify_all();
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    item();
  }
}

}  // namespace tessel
