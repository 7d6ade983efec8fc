#pragma once
// The scene as it runs: the displays, the running applications with their
// elements, and the observers that hear what changes. Every service of the
// scripted desktop holds this one state, because what one service does
// shows in the others (a posted click presses a button and notifies its
// observers; a launch adds an application to the workspace, its windows to
// the window list and its elements to the accessibility tree). One lock
// guards it; the state is reached only through a Locked view, which holds
// that lock for as long as it lives. A service's own state that must change
// together with the scene is a GuardedBy<T> of the same lock (guarded()).
//
// The lock is a leaf lock: observers hear notifications on their event
// loops, never under it, and nothing that waits runs while it is held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_guarded.h"
#include "platform/sim/sim_model.h"

namespace tessel::sim {

class SimObserver;
class SimEventLoop;

class SceneState {
 public:
  // The displays and applications of the scene; the rest of the scene
  // belongs to the services that answer it.
  explicit SceneState(const Scene& scene);

  class Locked;
  Locked lock();

  // State of a service guarded by this state's lock.
  template <class T>
  GuardedBy<T> guarded(T value = T()) {
    return GuardedBy<T>(mutex_, std::move(value));
  }

 private:
  struct World {
    std::vector<SceneDisplay> displays;
    std::uint32_t wallpaper = 0;                 // what shows where no window does
    std::vector<std::unique_ptr<LiveApp>> apps;  // in the workspace's order
    std::vector<std::weak_ptr<SimObserver>> observers;
    std::uint32_t nextWindowNumber = 100;
  };

  std::mutex mutex_;
  World world_;  // only through Locked
};

// What an element handle names, found in the live scene.
struct Resolved {
  const SimElement* element = nullptr;
  LiveApp* app = nullptr;
  std::shared_ptr<SimNode> node;  // null for an application element
  platform::AxError error = platform::AxErrors::success;
};

// The scene with its lock held.
class SceneState::Locked : public Held {
 public:
  // ---- displays ----
  const std::vector<SceneDisplay>& displays() const { return world_.displays; }
  void setDisplays(std::vector<SceneDisplay> displays) { world_.displays = std::move(displays); }
  // The scale of the display holding the point; 1 off every display.
  double scaleAt(double x, double y) const;
  std::uint32_t wallpaper() const { return world_.wallpaper; }

  // ---- applications ----
  // In the workspace's order.
  const std::vector<std::unique_ptr<LiveApp>>& apps() const { return world_.apps; }
  LiveApp* app(Pid pid);
  LiveApp* frontmost();
  // Makes pid frontmost, or nothing frontmost with nullopt.
  void setFrontmost(std::optional<Pid> pid);
  // A new running application (a launch), unless one with its pid runs.
  void launch(const SceneApplication& app, double startTime);
  // The application ends: it leaves the workspace and its elements die.
  void quit(Pid pid);
  // A new process under the same pid: a later start time and a fresh tree
  // from its scene.
  void restart(Pid pid);
  // A new window of the application, numbered as the window server counts.
  void addWindow(LiveApp& app, const std::shared_ptr<SimNode>& window);

  // ---- elements ----
  // The element with that scene id, dead or alive; null for "" or none.
  std::shared_ptr<SimNode> find(const std::string& id);
  Resolved resolve(const platform::AxElement& element);
  // The focused element of the frontmost application.
  std::shared_ptr<SimNode> focused();
  // The node takes its application's focus, as AXFocused says.
  void focus(const std::shared_ptr<SimNode>& node);
  // The element a point lands on: the frontmost application's windows are
  // on top, then the others in workspace order.
  std::shared_ptr<SimNode> hitTest(double x, double y);
  // Windows front to back: the frontmost application's first, then the
  // others in workspace order.
  std::vector<std::shared_ptr<SimNode>> stack();
  // What pressing (or a menu, or Return) does, with its notifications.
  void runEffects(const std::shared_ptr<SimNode>& node, const std::vector<SceneEffect>& effects);

  // ---- notifications ----
  // Queues the notification on the event loop of every observer of pid
  // registered for it on the element, its window or the application.
  void post(Pid pid, const std::shared_ptr<SimNode>& node, platform::AxNotification notification);
  void attach(const std::shared_ptr<SimObserver>& observer, SimEventLoop* loop);
  void detach(const std::shared_ptr<SimObserver>& observer);
  std::size_t activeObserverCount();
  std::size_t registrationCount(Pid pid);

 private:
  friend class SceneState;
  Locked(std::mutex& mutex, World& world) : Held(mutex), world_(world) {}
  World& world_;
};

}  // namespace tessel::sim
