#pragma once
// Accessibility notifications on the scripted desktop: the observers that
// register for them and the watcher's event loop that delivers them. The
// scene queues a notification on the loop of each observer that hears it
// (SceneState::Locked::post); the loop runs the callbacks on its own
// thread, outside every lock of the desktop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"
#include "platform/sim/sim_guarded.h"
#include "platform/sim/sim_scene_state.h"

namespace tessel::sim {

class SimEventLoop;

class SimObserver final : public platform::AxObserver {
 public:
  SimObserver(SceneState& scene, Pid pid, platform::Accessibility::ObserverCallback callback);

  platform::AxError addNotification(const platform::AxElement& element, platform::AxNotification notification) override;

  Pid pid() const { return pid_; }
  const platform::Accessibility::ObserverCallback& callback() const { return callback_; }

  // What the observer hears and where it delivers: the scene reads it as
  // it posts, so the scene's lock guards it.
  struct Hearing {
    std::vector<std::pair<platform::AxElement, platform::AxNotification>> registrations;  // (element, notification)
    SimEventLoop* loop = nullptr;  // null while on no loop: it hears nothing
  };
  Hearing& hearing(const SceneState::Locked& scene) { return hearing_.in(scene); }

 private:
  SceneState& scene_;
  const Pid pid_;
  const platform::Accessibility::ObserverCallback callback_;
  GuardedBy<Hearing> hearing_;
};

class SimEventLoop final : public platform::AxEventLoop {
 public:
  explicit SimEventLoop(SceneState& scene) : scene_(scene) {}

  void run() override;
  void quit() override;
  void wake() override { changed_.notify_all(); }
  void addObserver(const std::shared_ptr<platform::AxObserver>& observer) override;
  void removeObserver(const std::shared_ptr<platform::AxObserver>& observer) override;

  // Any thread: the work runs on the loop's thread, in the order queued.
  void enqueue(std::function<void()> work);

 private:
  struct Queue {
    std::deque<std::function<void()>> work;
    bool quit = false;
  };

  SceneState& scene_;
  // The queue is waited on, so its lock and condition are kept beside it
  // rather than in a Guarded: mutex_ guards queue_, changed_ tells of it.
  std::mutex mutex_;
  std::condition_variable changed_;
  Queue queue_;
};

}  // namespace tessel::sim
