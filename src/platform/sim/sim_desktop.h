#pragma once
// The scripted desktop: every platform service answered from a scene held in
// memory. Tests and agent developers drive it; tests also change it while
// the helper runs, through the control API below (one place, not scattered
// test code). Element ids in the control API are the "id" members of the
// scene's elements.
//
// Each service is an object of its own (sim_accessibility.h,
// sim_window_server.h, ...); they share the running scene (SceneState) and
// the desktop owns them all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_overlay_host.h"
#include "platform/sim/sim_pasteboard.h"
#include "platform/sim/sim_process_info.h"
#include "platform/sim/sim_scene_state.h"
#include "platform/sim/sim_screenshot_service.h"
#include "platform/sim/sim_timers.h"
#include "platform/sim/sim_window_server.h"
#include "platform/sim/sim_workspace.h"

namespace tessel::sim {

class SimDesktop final : public platform::Platform {
 public:
  explicit SimDesktop(Scene scene);
  ~SimDesktop() override;

  // platform::Platform
  std::string_view platformName() const override { return "darwin"; }
  platform::DesktopKind kind() const override { return platform::DesktopKind::scene; }
  std::string description() const override {
    return file_.empty() ? "the scripted desktop" : "the scripted desktop from " + file_;
  }
  platform::Accessibility& accessibility() override { return accessibility_; }
  platform::WindowServer& windowServer() override { return windowServer_; }
  platform::Workspace& workspace() override { return workspace_; }
  platform::ProcessInfo& processInfo() override { return processInfo_; }
  platform::OverlayHost& overlayHost() override { return overlayHost_; }
  platform::ScreenshotService& screenshotService() override { return screenshotService_; }
  platform::Pasteboard& pasteboard() override { return pasteboard_; }
  std::vector<platform::Check> diagnose() override;

  // ---- control API ----
  void setAccessibilityTrusted(bool trusted);
  void setScreenRecordingGranted(bool granted);
  // Makes pid frontmost, or nothing frontmost with nullopt.
  void setFrontmost(std::optional<Pid> pid);
  // The application ends: it leaves the workspace and its elements die.
  void quitApplication(Pid pid);
  // A new process under the same pid: a later start time and a fresh tree
  // built from the scene (every old element dies).
  void restartApplication(Pid pid);
  // The process now presents itself as another application.
  void setIdentity(Pid pid, std::optional<std::string> bundleId, std::optional<std::string> name);
  // A hung application answers every call with cannotComplete once the
  // element's messaging timeout has passed.
  void setHung(Pid pid, bool hung);
  // Changes an attribute of the element with that id and posts what the
  // application would: titleChanged, valueChanged, windowMoved /
  // windowResized (windows) or layoutChanged (others) for position and
  // size. Returns false when no element has that id.
  bool setAttribute(const std::string& id, platform::AxAttribute attribute, platform::AxValue value);
  // Adds an element (scene JSON) as the last child of the element with
  // parentId, or as a new window of pid when parentId names no element and
  // pid is given; posts AXCreated (AXWindowCreated for a window).
  bool addElement(const std::string& parentId, const std::string& elementJson,
                  std::optional<Pid> windowOf = std::nullopt);
  // Removes the element and its subtree; they die; posts AXUIElementDestroyed.
  bool removeElement(const std::string& id);
  // The element dies but stays listed among its parent's children.
  bool destroyElement(const std::string& id);
  // Posts a notification from the element with that id, or from the
  // application element of pid when id is empty.
  bool postNotification(const std::string& id, platform::AxNotification notification,
                        std::optional<Pid> pid = std::nullopt);
  // The element with that id (null when none), for tests.
  platform::AxElement element(const std::string& id);
  // How many observers currently receive notifications, and how many
  // notification registrations the observers of pid hold (for tests).
  std::size_t activeObserverCount();
  std::size_t registrationCount(Pid pid);

  // Input: every posted event with its time; the pointer follows mouse
  // events. A person's plain effects apply: a click presses (onPress) and
  // focuses the element under it, a right click shows its menu (onShowMenu),
  // typed text goes into the focused editable element.
  std::vector<PostedEvent> postedEvents() { return windowServer_.postedEvents(); }
  void clearPostedEvents() { windowServer_.clearPostedEvents(); }
  void setPointer(platform::PointF at) { windowServer_.setPointer(at); }
  // The n-th event posted from now on (0-based) cannot be created; the
  // others can. nullopt clears it.
  void failEvent(std::optional<std::size_t> n) { windowServer_.failEvent(n); }
  // The connection to the display named is lost (nullopt: it is back).
  // While it is lost the window server says so, and posted events are
  // dropped though post answers true, as down a connection that has not yet
  // noticed its loss.
  void setDisplayLost(std::optional<std::string> display) { windowServer_.setDisplayLost(std::move(display)); }
  // The connection is lost as the n-th event posted from now on (0-based)
  // goes out: that event is the first dropped.
  void loseDisplayAtEvent(std::size_t n, std::string display) {
    windowServer_.loseDisplayAtEvent(n, std::move(display));
  }
  // Replaces the displays (a display added, removed or moved).
  void setDisplays(std::vector<SceneDisplay> displays);
  OverlayRecord overlay() { return overlayHost_.record(); }
  // How often the system prompt for Screen Recording was shown.
  int screenRecordingRequests() { return windowServer_.permission().requests(); }
  // Sets what the clipboard holds.
  void setPasteboard(ScenePasteboard contents) { pasteboard_.set(std::move(contents)); }
  // Shows or hides a window (by element id); moves don't need this.
  bool setWindowOnScreen(const std::string& id, bool onScreen);

 private:
  const std::string file_;  // the scene file; "" when the scene came from text
  // The running scene first: every service refers to it, and to the timers.
  SceneState state_;
  SimTimers timers_;
  SimAccessibility accessibility_;
  SimWindowServer windowServer_;
  SimWorkspace workspace_;
  SimProcessInfo processInfo_;
  SimOverlayHost overlayHost_;
  SimScreenshotService screenshotService_;
  SimPasteboard pasteboard_;
};

}  // namespace tessel::sim
