/*
 * Owns the scripted desktop's world behind one mutex: displays, wallpaper, live applications, weak
 * observers and the window counter. Every query and edit goes through the Locked view that lock()
 * returns. The stacking order is derived from each application's frontmost flag rather than
 * stored. resolve maps a handle to its node and application. Focus changes and scene effects post
 * notifications; post scans the observers of the element's application and enqueues a callback on
 * the loop of each observer registered for that notification.
 */
#include "platform/sim/sim_scene_state.h"

#include <algorithm>
#include <functional>

#include "platform/sim/sim_observer.h"

namespace tessel::sim {

namespace E = platform::AxErrors;

// Applications are built in scene order and share the window counter, so window numbers run across
// applications in that order.
SceneState::SceneState(const Scene& scene) {
  world_.displays = scene.displays;
  world_.wallpaper = scene.wallpaper;
  for (const auto& a : scene.applications)
    world_.apps.push_back(makeLiveApp(a, a.startTime.value_or(kDefaultStartTime), world_.nextWindowNumber));
}

SceneState::Locked SceneState::lock() { return Locked(mutex_, world_); }

// ---------------------------------------------------------- displays -------

double SceneState::Locked::scaleAt(double x, double y) const {
  // The first display containing the point gives the scale. Points outside every display get 1.
  for (const auto& d : world_.displays) {
    const auto& b = d.bounds;
    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) return d.scale.value_or(1.0);
  }
  return 1.0;
}

// ------------------------------------------------------- applications ------

LiveApp* SceneState::Locked::app(Pid pid) {
  for (auto& a : world_.apps)
    if (a->scene.pid == pid) return a.get();
  return nullptr;
}

LiveApp* SceneState::Locked::frontmost() {
  for (auto& a : world_.apps)
    if (a->scene.frontmost) return a.get();
  return nullptr;
}

void SceneState::Locked::setFrontmost(std::optional<Pid> pid) {
  // nullopt clears every frontmost flag; otherwise only the application with that pid is
  // frontmost.
  for (auto& a : world_.apps) a->scene.frontmost = pid && a->scene.pid == *pid;
}

void SceneState::Locked::launch(const SceneApplication& scene, double startTime) {
  // Launching a pid that is already running does nothing.
  if (app(scene.pid)) return;
  world_.apps.push_back(makeLiveApp(scene, startTime, world_.nextWindowNumber));
}

void SceneState::Locked::quit(Pid pid) {
  auto& apps = world_.apps;
  for (auto it = apps.begin(); it != apps.end(); ++it) {
    if ((*it)->scene.pid != pid) continue;
    // Windows are marked dead before erasing, so handles that still hold their nodes report
    // invalidUIElement.
    for (auto& w : (*it)->windows) killTree(w);
    apps.erase(it);
    return;
  }
}

void SceneState::Locked::restart(Pid pid) {
  for (auto& a : world_.apps) {
    if (a->scene.pid != pid) continue;
    for (auto& w : a->windows) killTree(w);
    // The current scene is kept, frontmost flag and focused window included, but the nodes are
    // rebuilt from its elements, so attribute edits made since the start are lost.
    SceneApplication scene = a->scene;
    // Each restart moves the start time on by one second. Example: 1700000000 becomes 1700000001,
    // so the process looks new.
    double started = a->startTime + 1.0;
    a = makeLiveApp(scene, started, world_.nextWindowNumber);
    return;
  }
}

void SceneState::Locked::addWindow(LiveApp& app, const std::shared_ptr<SimNode>& window) {
  window->isWindow = true;
  window->windowNumber = world_.nextWindowNumber++;
  app.windows.push_back(window);
  // The first window added to an application with no focused window becomes focused.
  if (!app.scene.focusedWindow) app.scene.focusedWindow = app.windows.size() - 1;
}

// ----------------------------------------------------------- elements ------

std::shared_ptr<SimNode> SceneState::Locked::find(const std::string& id) {
  // Unlike nodeWithId, this search does not skip destroyed nodes. Applications are searched in
  // order, and the first match wins.
  std::function<std::shared_ptr<SimNode>(const std::vector<std::shared_ptr<SimNode>>&)> search =
      [&](const std::vector<std::shared_ptr<SimNode>>& nodes) -> std::shared_ptr<SimNode> {
    for (const auto& n : nodes) {
      if (n->id == id) return n;
      if (auto f = search(n->children)) return f;
    }
    return nullptr;
  };
  // An empty id never matches, even a node whose id is empty.
  if (id.empty()) return nullptr;
  for (auto& a : world_.apps)
    if (auto f = search(a->windows)) return f;
  return nullptr;
}

// A null handle is illegalArgument. A system-wide handle resolves with no node and no application.
// A dead node, or a pid with no running application, is invalidUIElement.
Resolved SceneState::Locked::resolve(const platform::AxElement& element) {
  Resolved r;
  if (element.isNull()) {
    r.error = E::illegalArgument;
    return r;
  }
  r.element = &simElement(element);
  if (r.element->kind == SimElement::Kind::systemWide) return r;
  if (r.element->kind == SimElement::Kind::node) {
    r.node = r.element->node;
    if (r.node->destroyed) {
      r.error = E::invalidUIElement;
      return r;
    }
  }
  r.app = app(r.element->pid);
  if (!r.app) r.error = E::invalidUIElement;
  return r;
}

std::shared_ptr<SimNode> SceneState::Locked::focused() {
  // Only the frontmost application's windows are searched, so with no frontmost application
  // nothing is focused.
  if (LiveApp* a = frontmost()) return firstFocused(a->windows);
  return nullptr;
}

// Does nothing if the node's application is not running. Otherwise it clears every bool focused
// attribute in that application, so exactly the one node is left focused.
void SceneState::Locked::focus(const std::shared_ptr<SimNode>& node) {
  LiveApp* owner = app(node->pid);
  if (!owner) return;
  std::function<void(const std::vector<std::shared_ptr<SimNode>>&)> clear = [&](const auto& nodes) {
    for (auto& n : nodes) {
      auto it = n->attributes.find(platform::AxAttribute::focused);
      if (it != n->attributes.end() && std::holds_alternative<bool>(it->second)) it->second = false;
      clear(n->children);
    }
  };
  clear(owner->windows);
  node->attributes[platform::AxAttribute::focused] = true;
  post(node->pid, node, platform::AxNotification::focusedElementChanged);
}

std::shared_ptr<SimNode> SceneState::Locked::hitTest(double x, double y) {
  for (const auto& w : stack())
    if (auto hit = hitTestUnder(w, x, y)) return hit;
  return nullptr;
}

// The frontmost application's windows come first, then every other application's, each group in
// application order.
std::vector<std::shared_ptr<SimNode>> SceneState::Locked::stack() {
  std::vector<std::shared_ptr<SimNode>> out;
  for (auto& a : world_.apps)
    if (a->scene.frontmost)
      for (auto& w : a->windows) out.push_back(w);
  for (auto& a : world_.apps)
    if (!a->scene.frontmost)
      for (auto& w : a->windows) out.push_back(w);
  return out;
}

void SceneState::Locked::runEffects(const std::shared_ptr<SimNode>& node, const std::vector<SceneEffect>& effects) {
  for (const auto& effect : effects) {
    // An empty target id means the node itself. A target that is missing or dead is skipped, and
    // no notification is posted for it.
    auto target = effect.of.empty() ? node : find(effect.of);
    if (!target || target->destroyed) continue;
    if (effect.attribute) {
      // operator[] creates a missing attribute. In a toggle, a bool flips; a number becomes 1 if
      // it is the integer 0 and 0 otherwise (2.5 becomes 0); anything else becomes the integer 1.
      auto& value = target->attributes[*effect.attribute];
      if (effect.kind == SceneEffect::Kind::set) {
        value = effect.value;
      } else if (auto* b = std::get_if<bool>(&value)) {
        *b = !*b;
      } else if (auto* n = std::get_if<platform::AxNumber>(&value)) {
        *n = platform::AxNumber::ofInteger(n->integral && n->integer == 0 ? 1 : 0);
      } else {
        value = platform::AxNumber::ofInteger(1);
      }
    }
    using N = platform::AxNotification;
    using A = platform::AxAttribute;
    // The notification follows the attribute changed. An effect with no attribute posts
    // layoutChanged.
    N notification = effect.attribute == A::title   ? N::titleChanged
                     : effect.attribute == A::value ? N::valueChanged
                                                    : N::layoutChanged;
    post(target->pid, target, notification);
  }
}

// ------------------------------------------------------ notifications ------

void SceneState::Locked::post(Pid pid, const std::shared_ptr<SimNode>& node, platform::AxNotification notification) {
  // With no node, the source is the application element. windowOf(null) is null, so no window is
  // matched.
  platform::AxElement app = appElementOf(pid);
  platform::AxElement source = node ? elementOf(node) : app;
  platform::AxElement window;
  if (auto w = windowOf(node)) window = elementOf(w);
  for (auto& weak : world_.observers) {
    auto o = weak.lock();
    // Expired observers are only skipped here; detach is what removes them from the list.
    if (!o || o->pid() != pid) continue;
    auto& hearing = o->hearing(*this);
    if (!hearing.loop) continue;
    bool wanted = false;
    for (const auto& [e, n] : hearing.registrations) {
      if (n != notification) continue;
      // A registration matches if it names the application, the source element, or the window that
      // contains the source.
      if (e == app || e == source || (!window.isNull() && e == window)) {
        wanted = true;
        break;
      }
    }
    if (!wanted) continue;
    auto callback = o->callback();
    // The callback and source are copied into the work, so the callback later runs on the loop's
    // thread without the scene's lock.
    hearing.loop->enqueue([callback, source, notification] { callback(source, notification); });
  }
}

void SceneState::Locked::attach(const std::shared_ptr<SimObserver>& observer, SimEventLoop* loop) {
  // Attaching does not check for duplicates, so an observer attached twice sits in the list twice.
  observer->hearing(*this).loop = loop;
  world_.observers.push_back(observer);
}

void SceneState::Locked::detach(const std::shared_ptr<SimObserver>& observer) {
  observer->hearing(*this).loop = nullptr;
  auto& observers = world_.observers;
  // Removes this observer along with any expired ones.
  observers.erase(std::remove_if(observers.begin(), observers.end(),
                                 [&](const std::weak_ptr<SimObserver>& w) {
                                   auto s = w.lock();
                                   return !s || s == observer;
                                 }),
                  observers.end());
}

// Counts only observers that are still alive and attached to a loop.
std::size_t SceneState::Locked::activeObserverCount() {
  std::size_t n = 0;
  for (auto& w : world_.observers)
    if (auto o = w.lock(); o && o->hearing(*this).loop) ++n;
  return n;
}

// Counts the registrations of live observers of that pid, including observers that are no longer
// attached.
std::size_t SceneState::Locked::registrationCount(Pid pid) {
  std::size_t n = 0;
  for (auto& w : world_.observers)
    if (auto o = w.lock(); o && o->pid() == pid) n += o->hearing(*this).registrations.size();
  return n;
}

}  // namespace tessel::sim
