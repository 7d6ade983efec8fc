#pragma once
// A serial work queue: one thread runs submitted items one at a time, in
// submission order. The dispatcher's work queue and the observation timer
// queue are both of this kind.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tessel {

class SerialQueue {
 public:
  // Starts the queue's thread at once. The label is the full reverse-DNS
  // label ("{prefix}.computerUse.work").
  explicit SerialQueue(std::string label, std::size_t stackBytes = 8u << 20);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues an item; never blocks on running work.
  void async(std::function<void()> item);

  // True when called from this queue's own thread.
  bool isCurrent() const;

  const std::string& label() const { return label_; }

 private:
  void run();

  std::string label_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::condition_variable stoppedCv_;
  std::size_t threadIdHash_ = 0;
};

}  // namespace tessel
