#pragma once
// The permission probes behind "status", off the reader thread. The probes
// ask the desktop (the accessibility bus, the X server), and a desktop that
// is stopped or gone can keep them waiting for good; the reader thread must
// keep answering "ping" and "cancel" meanwhile. A request is answered from
// another thread: with the probes' results when they come within the
// deadline, otherwise with both permissions false (the desktop is not
// answering, so neither can be used now) and a warn line. While the
// display's connection is lost, neither can be used either: the answer is
// both false with the reason, and the probes are not asked.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tessel {

class StatusProbe {
 public:
  struct Probed {
    bool accessibilityTrusted = false;
    bool screenRecordingGranted = false;
    // The lost display's name while its connection is being re-established.
    std::optional<std::string> lostDisplay;
  };
  using Answer = std::function<void(const Probed&)>;
  static constexpr std::chrono::milliseconds kDeadline{2000};

  explicit StatusProbe(platform::Platform& platform, std::chrono::milliseconds deadline = kDeadline);

  // Returns at once; `answer` runs exactly once, on a thread of the probe's.
  void request(Answer answer);
  // Waits until every request made so far is answered, or `until`.
  void waitAnswered(std::chrono::steady_clock::time_point until);

 private:
  struct Pending {
    Answer answer;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t ticket;
  };
  // Shared with the probe's two threads, which outlive nothing: they run
  // for the life of the process.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Pending> pending;
    std::uint64_t requested = 0, started = 0, completed = 0;
    std::size_t answering = 0;  // answers taken from `pending`, being written
    bool threadsStarted = false;
  };
  void startThreads();

  platform::Platform& platform_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessel
