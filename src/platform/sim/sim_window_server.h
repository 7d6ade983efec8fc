#pragma once
// The scripted desktop's window server: its displays, the screen-capture
// permission and its prompt, the window list and window images, and the
// input stream. Posted events take a person's plain effects on the scene:
// a click presses (onPress) and focuses the element under it, a right
// click shows its menu (onShowMenu), typed text goes into the focused
// editable element.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/scene.h"
#include "platform/sim/sim_guarded.h"
#include "platform/sim/sim_scene_state.h"
#include "platform/sim/sim_timers.h"
#include "platform/window_server.h"

namespace tessel::sim {

// An event as the scripted window server received it.
struct PostedEvent {
  platform::InputEvent event;
  std::chrono::steady_clock::time_point at;
  int source = 0;  // which event source posted it (one per sequence)
};

// The Screen Recording permission and what its system prompt leads to.
class CapturePermission {
 public:
  explicit CapturePermission(const Scene& scene);

  // Whether capture is granted now (a grant the user gives later counts
  // from its moment on).
  bool granted();
  void setGranted(bool granted);
  // Shows the system prompt: true only when already granted.
  bool request();
  // How often the prompt was shown.
  int requests();

 private:
  struct State {
    bool granted = false;
    Scene::OnRequest onRequest = Scene::OnRequest::deny;
    int grantAfterMs = 0;
    std::optional<std::chrono::steady_clock::time_point> grantAt;
    int requests = 0;
  };
  static bool grantedNow(State& s);
  Guarded<State> state_;
};

class SimWindowServer final : public platform::WindowServer {
 public:
  SimWindowServer(SceneState& scene, SimTimers& timers, const Scene& initial);

  // ---- platform::WindowServer ----
  bool preflightScreenCaptureAccess() override { return permission_.granted(); }
  bool requestScreenCaptureAccess() override { return permission_.request(); }
  std::optional<std::vector<platform::WindowDescription>> onScreenWindows() override;
  std::optional<platform::Image> screenImage(const platform::PointRect& rect) override;
  std::optional<platform::Image> windowsImage(const std::vector<std::uint32_t>& windowNumbers,
                                              const platform::PointRect& rect,
                                              platform::ImageResolution resolution) override;
  std::optional<std::vector<platform::DisplayDescription>> activeDisplays() override;
  platform::DisplayId mainDisplayId() override;
  std::optional<std::string> lostDisplayConnection() override;
  std::optional<platform::PointF> pointerLocation() override;
  std::unique_ptr<platform::EventSource> createEventSource() override;
  bool post(platform::EventSource& source, const platform::InputEvent& event) override;
  // Posted events are taken at once (keys an application takes later, by
  // its inputDelayMs, count as taken too: its round trip is answered first).
  platform::InputTaken awaitInputTaken(std::chrono::milliseconds) override { return platform::InputTaken::taken; }

  // ---- the desktop's control of it ----
  CapturePermission& permission() { return permission_; }
  std::vector<PostedEvent> postedEvents();
  void clearPostedEvents();
  void setPointer(platform::PointF at);
  // The n-th event posted from now on (0-based) cannot be created; nullopt
  // clears it.
  void failEvent(std::optional<std::size_t> n);
  // The connection to the display named is lost (nullopt: it is back).
  void setDisplayLost(std::optional<std::string> display);
  // The connection is lost as the n-th event posted from now on goes out.
  void loseDisplayAtEvent(std::size_t n, std::string display);

 private:
  // The input stream. It changes together with the scene (a click moves
  // the pointer and presses what is under it at once), so the scene's lock
  // guards it.
  struct Input {
    std::vector<PostedEvent> posted;
    // Keys posted to an application with an input delay, not yet taken.
    std::deque<platform::InputEvent> pendingKeys;
    std::optional<std::size_t> failAt;
    std::optional<std::string> lostDisplay;
    std::optional<std::pair<std::size_t, std::string>> loseDisplayAt;
    platform::PointF pointer{0, 0};
    int nextSource = 1;
  };
  // The event's effect on the scene: the pointer, a click, typed text.
  void apply(SceneState::Locked& scene, Input& input, const platform::InputEvent& event);

  SceneState& scene_;
  SimTimers& timers_;
  CapturePermission permission_;
  GuardedBy<Input> input_;
};

}  // namespace tessel::sim
