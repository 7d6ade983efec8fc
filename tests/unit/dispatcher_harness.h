#pragma once
// A dispatcher on a scripted desktop, for tests that call the handlers
// directly and look at their effects on the desktop. Responses the
// dispatcher writes go to /dev/null: these tests read results, not lines.
// Fixtures derive from it and use desktop_, loop_, dispatcher_ and context().

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/main_loop.h"
#include "core/methods.h"
#include "front/host/dispatcher.h"
#include "front/host/response_writer.h"
#include "platform/sim/sim_desktop.h"

namespace tessel::testing {

class DispatcherOnScene {
 protected:
  // Whether the main loop runs on a thread of its own. Without it, work
  // for the main queue (the overlay's drawing) is never run, and workspace
  // questions are answered on the calling thread.
  enum class MainLoopThread { none, running };

  explicit DispatcherOnScene(const std::string& scene, MainLoopThread mainLoop = MainLoopThread::none)
      : desktop_(sim::parseScene(scene)),
        devNull_(::open("/dev/null", O_WRONLY)),
        writer_(devNull_),
        dispatcher_(writer_, desktop_, loop_) {
    if (mainLoop == MainLoopThread::running) mainThread_ = std::thread([this] { loop_.run(); });
  }
  ~DispatcherOnScene() {
    if (mainThread_.joinable()) {
      loop_.stop();
      mainThread_.join();
    }
    ::close(devNull_);
  }
  DispatcherOnScene(const DispatcherOnScene&) = delete;
  DispatcherOnScene& operator=(const DispatcherOnScene&) = delete;

  // What the handlers (core/methods.h) are called with.
  Context& context() { return dispatcher_.context(); }

  sim::SimDesktop desktop_;

 private:
  int devNull_;
  ResponseWriter writer_;

 protected:
  MainLoop loop_;
  Dispatcher dispatcher_;

 private:
  std::thread mainThread_;
};

}  // namespace tessel::testing
