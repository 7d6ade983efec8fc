#pragma once
// The scripted desktop: every platform service answered from a scene held in
// memory. Tests and agent developers drive it; tests also change it while
// the helper runs, through the control API below (one place, not scattered
// test code). Element ids in the control API are the "id" members of the
// scene's elements.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/scene.h"

namespace tessel::sim {

struct SimNode;
struct LiveApp;
class SimObserver;
class SimEventLoop;

// An event as the scripted window server received it.
struct PostedEvent {
  platform::InputEvent event;
  std::chrono::steady_clock::time_point at;
  int source = 0;  // which event source posted it (one per sequence)
};

// What the overlay host was last asked to show.
struct OverlayRecord {
  bool hasPanel = false;
  platform::PointRect panelFrame;
  double captionContentsScale = 0;
  int panelsCreated = 0;
  platform::OverlayMarks marks;
  int draws = 0;
  bool visible = false;
  int level = 0;
  std::optional<std::chrono::steady_clock::time_point> shownAt;
  std::optional<std::chrono::steady_clock::time_point> orderedOutAt;
};

class SimDesktop final : public platform::Platform,
                         private platform::Accessibility,
                         private platform::WindowServer,
                         private platform::Workspace,
                         private platform::ProcessInfo,
                         private platform::OverlayHost,
                         private platform::ScreenshotService,
                         private platform::Pasteboard {
 public:
  explicit SimDesktop(Scene scene);
  ~SimDesktop() override;

  // platform::Platform
  std::string_view platformName() const override { return "darwin"; }
  platform::DesktopKind kind() const override { return platform::DesktopKind::scene; }
  std::string description() const override {
    return scene_.file.empty() ? "the scripted desktop" : "the scripted desktop from " + scene_.file;
  }
  platform::Accessibility& accessibility() override { return *this; }
  platform::WindowServer& windowServer() override { return *this; }
  platform::Workspace& workspace() override { return *this; }
  platform::ProcessInfo& processInfo() override { return *this; }
  platform::OverlayHost& overlayHost() override { return *this; }
  platform::ScreenshotService& screenshotService() override { return *this; }
  platform::Pasteboard& pasteboard() override { return *this; }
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
  // application would: AXTitleChanged, AXValueChanged, AXWindowMoved /
  // AXWindowResized (windows) or AXLayoutChanged (others) for position and
  // size. Returns false when no element has that id.
  bool setAttribute(const std::string& id, const std::string& name, platform::AxValue value);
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
  bool postNotification(const std::string& id, const std::string& notification,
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
  std::vector<PostedEvent> postedEvents();
  void clearPostedEvents();
  void setPointer(platform::PointF at);
  // The n-th event posted from now on (0-based) cannot be created; the
  // others can. nullopt clears it.
  void failEvent(std::optional<std::size_t> n);
  // The connection to the display named is lost (nullopt: it is back).
  // While it is lost the window server says so, and posted events are
  // dropped though post answers true, as down a connection that has not yet
  // noticed its loss.
  void setDisplayLost(std::optional<std::string> display);
  // The connection is lost as the n-th event posted from now on (0-based)
  // goes out: that event is the first dropped.
  void loseDisplayAtEvent(std::size_t n, std::string display);
  // Replaces the displays (a display added, removed or moved).
  void setDisplays(std::vector<SceneDisplay> displays);
  OverlayRecord overlay();
  // How often the system prompt for Screen Recording was shown.
  int screenRecordingRequests();
  // Sets what the clipboard holds.
  void setPasteboard(ScenePasteboard contents);
  // Shows or hides a window (by element id); moves don't need this.
  bool setWindowOnScreen(const std::string& id, bool onScreen);

  // Used by the event loop and observers of this desktop.
  void attach(const std::shared_ptr<SimObserver>& observer, SimEventLoop* loop);
  void detach(const std::shared_ptr<SimObserver>& observer);
  platform::AxError addNotification(SimObserver& observer, const platform::AxElement& element,
                                    const std::string& notification);

 private:
  // platform::Accessibility
  bool isProcessTrusted() override;
  platform::AxElement applicationElement(Pid pid) override;
  platform::AxElement systemWideElement() override;
  void setMessagingTimeout(const platform::AxElement& element, double seconds) override;
  platform::AxResult<platform::AxValue> copyAttributeValue(const platform::AxElement& element,
                                                           const std::string& attribute) override;
  std::optional<std::vector<platform::AxValue>> copyMultipleAttributeValues(
      const platform::AxElement& element, const std::vector<std::string>& attributes) override;
  platform::AxResult<std::vector<std::string>> copyActionNames(const platform::AxElement& element) override;
  platform::AxError performAction(const platform::AxElement& element, const std::string& action) override;
  platform::AxResult<bool> isAttributeSettable(const platform::AxElement& element,
                                               const std::string& attribute) override;
  platform::AxError setAttributeValue(const platform::AxElement& element, const std::string& attribute,
                                      const platform::AxValue& value) override;
  platform::AxResult<platform::AxElement> elementAtPosition(const platform::AxElement& systemWide,
                                                            float x, float y) override;
  platform::AxResult<Pid> pidOf(const platform::AxElement& element) override;
  platform::AxResult<std::shared_ptr<platform::AxObserver>> createObserver(
      Pid pid, ObserverCallback callback) override;
  std::unique_ptr<platform::AxEventLoop> makeEventLoop() override;

  // platform::WindowServer
  bool preflightScreenCaptureAccess() override;
  std::optional<std::vector<platform::DisplayDescription>> activeDisplays() override;
  platform::DisplayId mainDisplayId() override;
  std::optional<std::string> lostDisplayConnection() override;

  // platform::Workspace
  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::optional<platform::RunningApplication> runningApplication(Pid pid) override;

  std::optional<platform::PointF> pointerLocation() override;
  std::unique_ptr<platform::EventSource> createEventSource() override;
  bool post(platform::EventSource& source, const platform::InputEvent& event) override;
  // Posted events are taken at once (keys an application takes later, by
  // its inputDelayMs, count as taken too: its round trip is answered first).
  platform::InputTaken awaitInputTaken(std::chrono::milliseconds) override { return platform::InputTaken::taken; }

  bool requestScreenCaptureAccess() override;
  std::optional<std::vector<platform::WindowDescription>> onScreenWindows() override;
  std::optional<platform::Image> screenImage(const platform::PointRect& rect) override;
  std::optional<platform::Image> windowsImage(const std::vector<std::uint32_t>& windowNumbers,
                                              const platform::PointRect& rect,
                                              platform::ImageResolution resolution) override;

  // platform::Workspace (launching)
  void activate(Pid pid) override;
  std::optional<std::string> applicationPath(const std::string& bundleIdentifier) override;
  bool fileExists(const std::string& path) override;
  std::string homeDirectory() override;
  void openApplication(const std::string& path, LaunchCompletion completion) override;

  // platform::ScreenshotService
  bool available() override;
  void shareableContent(ContentCompletion completion) override;
  void captureDisplay(platform::DisplayId display, const std::vector<Pid>& excludedApplications, int width,
                      int height, ImageCompletion completion) override;

  // platform::Pasteboard
  std::optional<std::string> string() override;
  std::vector<std::string> types() override;
  void clearContents() override;
  bool setString(const std::string& text) override;

  // platform::ProcessInfo
  std::optional<double> startTime(Pid pid) override;

  // platform::OverlayHost
  std::vector<platform::PointRect> screenFrames() override;
  std::optional<double> mainScreenBackingScale() override;
  int overlayLevel() override;
  bool hasPanel() override;
  bool createPanel(const platform::PointRect& frame, double captionContentsScale) override;
  platform::PointRect panelFrame() override;
  void setPanelFrame(const platform::PointRect& frame) override;
  void draw(const platform::OverlayMarks& marks) override;
  void setLevel(int level) override;
  int level() override;
  void orderFrontRegardless() override;
  void orderOut() override;
  bool isVisible() override;

  // Effects of actions, under mutex_.
  void runEffectsLocked(const std::shared_ptr<SimNode>& node, const std::vector<SceneEffect>& effects);
  void focusLocked(const std::shared_ptr<SimNode>& node);
  void quitLocked(Pid pid);
  std::shared_ptr<SimNode> focusedLocked();
  std::shared_ptr<SimNode> hitTestLocked(double x, double y);
  void applyInputLocked(const platform::InputEvent& event);
  // Windows front to back: the frontmost application's first, then the
  // others in workspace order.
  std::vector<std::shared_ptr<SimNode>> stackLocked();
  double scaleAtLocked(double x, double y);
  platform::Image renderLocked(const platform::PointRect& rect, double scale, bool wallpaper,
                               const std::function<bool(const SimNode&)>& include, int width = 0, int height = 0);
  bool screenRecordingGrantedLocked();
  void later(int delayMs, std::function<void()> work);

  // Under mutex_.
  struct Resolved;
  Resolved resolveLocked(const platform::AxElement& element);
  platform::AxResult<platform::AxValue> attributeLocked(const Resolved& r, const std::string& name);
  LiveApp* appLocked(Pid pid);
  std::shared_ptr<SimNode> findLocked(const std::string& id);
  void postLocked(Pid pid, const std::shared_ptr<SimNode>& node, const std::string& notification);
  platform::AxError waitIfHung(const platform::AxElement& element, bool hung);
  // Runs op on the live element under the lock; a dead element answers its
  // error, a hung application cannotComplete after the messaging timeout.
  template <class Result, class Op>
  Result onLive(const platform::AxElement& element, Op op, Result (*failed)(platform::AxError));

  std::mutex mutex_;
  Scene scene_;
  std::vector<std::unique_ptr<LiveApp>> apps_;
  std::vector<std::weak_ptr<SimObserver>> observers_;
  std::vector<PostedEvent> posted_;
  // Keys posted to an application with an input delay, not yet taken.
  std::deque<platform::InputEvent> pendingKeys_;
  std::optional<std::size_t> failAt_;
  std::optional<std::string> lostDisplay_;
  std::optional<std::pair<std::size_t, std::string>> loseDisplayAt_;
  platform::PointF pointer_{0, 0};
  int nextSource_ = 1;
  OverlayRecord overlay_;
  int screenRecordingRequests_ = 0;
  std::optional<std::chrono::steady_clock::time_point> grantAt_;
  std::uint32_t nextWindowNumber_ = 100;
  // Delayed completions; finished ones are joined as new ones start, the
  // rest on destruction.
  // The delayed work of later(), each on a detached thread of its own.
  struct Timers {
    std::mutex lock;
    std::condition_variable allDone;
    // Wakes timers still waiting when the desktop goes: they end without
    // running their work.
    std::condition_variable stop;
    bool stopping = false;
    int running = 0;
  };
  static constexpr std::size_t kTimerStack = 8u << 20;  // what scene effects build may nest deeply
  std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

}  // namespace tessel::sim
