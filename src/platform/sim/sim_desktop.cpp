/*
 * Implements the scripted desktop. The constructor hands the one SceneState and SimTimers to each
 * service, diagnose reports the scene's size and both permissions, and the control API changes the
 * running scene. Each control method that touches the scene holds state_'s lock for its whole
 * body, so a change and the notification it posts happen together for any service that reads the
 * scene. A method that finds no element for its id, or no application for its pid, changes nothing
 * and returns false (or a null element). The permission setters go through the service that
 * answers for that permission rather than through the scene.
 */
#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <utility>

namespace tessel::sim {

SimDesktop::SimDesktop(Scene scene)
    : file_(scene.file),
      state_(scene),
      accessibility_(state_, scene.accessibilityTrusted),
      windowServer_(state_, timers_, scene),
      workspace_(state_, timers_, scene),
      processInfo_(state_),
      overlayHost_(state_),
      screenshotService_(state_, timers_, scene.screenshotService),
      pasteboard_(std::move(scene.pasteboard)) {}

SimDesktop::~SimDesktop() {
  // The timers' work refers to the services and the scene: it ends (or is
  // waited for) before they go.
  timers_.stop();
}

std::vector<platform::Check> SimDesktop::diagnose() {
  using V = platform::Check::Verdict;
  // count(1, "display", "displays") gives "1 display"; count(0, ...) and count(2, ...) take the
  // plural.
  auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::vector<platform::Check> checks;
  {
    // The lock lives only for this block and is released before the permission checks below.
    auto scene = state_.lock();
    checks.push_back({"scripted desktop", V::ok,
                      count(scene.displays().size(), "display", "displays") + ", " +
                          count(scene.apps().size(), "running application", "running applications"),
                      ""});
  }
  if (accessibility_.isProcessTrusted()) {
    checks.push_back({"accessibility permission", V::ok, "granted by the scene", ""});
  } else {
    // A missing accessibility grant is a failure, while a missing screen recording grant (below)
    // is only a warning.
    checks.push_back({"accessibility permission", V::failure, "the scene does not grant it",
                      "set permissions.accessibility to true in the scene"});
  }
  if (windowServer_.permission().granted()) {
    checks.push_back({"screen recording permission", V::ok, "granted by the scene", ""});
  } else {
    checks.push_back({"screen recording permission", V::warning, "the scene does not grant it",
                      "set permissions.screenRecording to true in the scene to capture"});
  }
  return checks;
}

// ---- control API ----

void SimDesktop::setAccessibilityTrusted(bool trusted) { accessibility_.setTrusted(trusted); }

void SimDesktop::setScreenRecordingGranted(bool granted) { windowServer_.permission().setGranted(granted); }

void SimDesktop::setFrontmost(std::optional<Pid> pid) { state_.lock().setFrontmost(pid); }

void SimDesktop::quitApplication(Pid pid) { state_.lock().quit(pid); }

void SimDesktop::restartApplication(Pid pid) { state_.lock().restart(pid); }

// An unknown pid is ignored. Both fields are replaced as given, so nullopt clears a field.
void SimDesktop::setIdentity(Pid pid, std::optional<std::string> bundleId, std::optional<std::string> name) {
  auto scene = state_.lock();
  if (LiveApp* a = scene.app(pid)) {
    a->scene.bundleId = std::move(bundleId);
    a->scene.name = std::move(name);
  }
}

void SimDesktop::setHung(Pid pid, bool hung) {
  auto scene = state_.lock();
  if (LiveApp* a = scene.app(pid)) a->scene.hung = hung;
}

bool SimDesktop::setAttribute(const std::string& id, platform::AxAttribute attribute, platform::AxValue value) {
  using A = platform::AxAttribute;
  auto scene = state_.lock();
  auto n = scene.find(id);
  if (!n) return false;
  n->attributes[attribute] = std::move(value);
  // Only title, value, position and size post a notification; any other attribute changes
  // silently. For position and size the element's isWindow decides between the window notification
  // and layoutChanged.
  if (attribute == A::title)
    scene.post(n->pid, n, platform::AxNotification::titleChanged);
  else if (attribute == A::value)
    scene.post(n->pid, n, platform::AxNotification::valueChanged);
  else if (attribute == A::position)
    scene.post(n->pid, n,
               n->isWindow ? platform::AxNotification::windowMoved : platform::AxNotification::layoutChanged);
  else if (attribute == A::size)
    scene.post(n->pid, n,
               n->isWindow ? platform::AxNotification::windowResized : platform::AxNotification::layoutChanged);
  return true;
}

bool SimDesktop::addElement(const std::string& parentId, const std::string& elementJson,
                            std::optional<Pid> windowOfPid) {
  // The JSON is parsed before the lock is taken. When a pid is given, "AXWindow" is passed as
  // parseElement's second argument, even if parentId later turns out to name an element.
  SceneElement e = parseElement(elementJson, windowOfPid ? "AXWindow" : "");
  auto scene = state_.lock();
  if (auto parent = scene.find(parentId)) {
    // A child takes its parent's pid, not windowOfPid.
    auto n = buildNode(e, parent->pid, parent);
    parent->children.push_back(n);
    scene.post(n->pid, n, platform::AxNotification::created);
    return true;
  }
  // Only when no element has parentId does windowOfPid matter: the element becomes a window of
  // that live application.
  if (!windowOfPid) return false;
  LiveApp* app = scene.app(*windowOfPid);
  if (!app) return false;
  auto n = buildNode(e, *windowOfPid, nullptr);
  scene.addWindow(*app, n);
  scene.post(n->pid, n, platform::AxNotification::windowCreated);
  return true;
}

bool SimDesktop::removeElement(const std::string& id) {
  auto scene = state_.lock();
  auto n = scene.find(id);
  if (!n) return false;
  // The notification is posted while the element is still attached and alive, before it is
  // detached and killed.
  scene.post(n->pid, n, platform::AxNotification::elementDestroyed);
  std::vector<std::shared_ptr<SimNode>>* siblings = nullptr;
  // A node with a parent is removed from that parent's children; a top-level node is removed from
  // its application's windows. std::remove compares the shared_ptrs, so only this node is erased.
  if (auto parent = n->parent.lock())
    siblings = &parent->children;
  else if (LiveApp* app = scene.app(n->pid))
    siblings = &app->windows;
  if (siblings) siblings->erase(std::remove(siblings->begin(), siblings->end(), n), siblings->end());
  killTree(n);
  return true;
}

bool SimDesktop::destroyElement(const std::string& id) {
  auto scene = state_.lock();
  auto n = scene.find(id);
  if (!n) return false;
  // Unlike removeElement, this posts nothing and leaves the node in its parent's list.
  killTree(n);
  return true;
}

bool SimDesktop::postNotification(const std::string& id, platform::AxNotification notification,
                                  std::optional<Pid> pid) {
  auto scene = state_.lock();
  // An empty id posts from the application itself with a null node; that needs a pid naming a live
  // application.
  if (id.empty()) {
    if (!pid || !scene.app(*pid)) return false;
    scene.post(*pid, nullptr, notification);
    return true;
  }
  auto n = scene.find(id);
  if (!n) return false;
  scene.post(n->pid, n, notification);
  return true;
}

platform::AxElement SimDesktop::element(const std::string& id) {
  auto scene = state_.lock();
  auto n = scene.find(id);
  return n ? elementOf(n) : platform::AxElement();
}

std::size_t SimDesktop::activeObserverCount() { return state_.lock().activeObserverCount(); }

std::size_t SimDesktop::registrationCount(Pid pid) { return state_.lock().registrationCount(pid); }

void SimDesktop::setDisplays(std::vector<SceneDisplay> displays) { state_.lock().setDisplays(std::move(displays)); }

bool SimDesktop::setWindowOnScreen(const std::string& id, bool onScreen) {
  auto scene = state_.lock();
  auto n = scene.find(id);
  // Only windows carry onScreen; an id naming any other element returns false.
  if (!n || !n->isWindow) return false;
  n->onScreen = onScreen;
  return true;
}

}  // namespace tessel::sim
