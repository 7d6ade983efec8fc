#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cmath>
#include <thread>

#include "base/threads.h"
#include "base/utf8.h"
#include "base/version.h"

namespace tessel::sim {

using platform::AxElement;
using platform::AxError;
using platform::AxResult;
using platform::AxValue;
namespace E = platform::AxErrors;

// ------------------------------------------------------------ live model ---

struct SimNode {
  Pid pid = 0;
  std::string id;
  std::map<std::string, AxValue> attributes;
  std::vector<std::string> actions;
  std::string labelledBy;  // id of the element that labels it
  std::set<std::string> settable;
  std::set<std::string> failing;
  SceneElement::Batch batch = SceneElement::Batch::normal;
  std::map<std::string, SceneElement::ActionError> actionErrors;
  std::map<std::string, int> performed;
  std::set<std::string> ignoredWrites;
  std::vector<SceneEffect> onPress;
  std::vector<SceneEffect> onShowMenu;
  std::vector<SceneEffect> onConfirm;
  std::optional<std::size_t> maxLength;
  bool focusSelectsAll = false;
  bool insertionKeepsCaret = false;
  std::vector<std::shared_ptr<SimNode>> children;
  std::weak_ptr<SimNode> parent;
  bool isWindow = false;
  bool destroyed = false;
  // Windows only.
  std::uint32_t windowNumber = 0;
  ScenePixels pixels;
  bool onScreen = true;
};

struct LiveApp {
  SceneApplication scene;
  std::vector<std::shared_ptr<SimNode>> windows;
  double startTime = 0;
  bool manualOn = false;
  // The messaging timeout last set on the application element; elements of
  // the application without one of their own use it.
  double messagingTimeout = 0;
  std::int64_t calls = 0;  // accessibility calls on its elements so far
};

namespace {

std::shared_ptr<SimNode> build(const SceneElement& e, Pid pid, const std::shared_ptr<SimNode>& parent) {
  auto n = std::make_shared<SimNode>();
  n->pid = pid;
  n->id = e.id;
  n->attributes = e.attributes;
  n->actions = e.actions;
  n->labelledBy = e.labelledBy;
  n->settable = e.settable;
  n->failing = e.failing;
  n->batch = e.batch;
  n->actionErrors = e.actionErrors;
  n->ignoredWrites = e.ignoredWrites;
  n->onPress = e.onPress;
  n->onShowMenu = e.onShowMenu;
  n->onConfirm = e.onConfirm;
  n->maxLength = e.maxLength;
  n->focusSelectsAll = e.focusSelectsAll;
  n->insertionKeepsCaret = e.insertionKeepsCaret;
  n->pixels = e.pixels;
  n->onScreen = e.onScreen;
  n->parent = parent;
  for (const auto& c : e.children) n->children.push_back(build(c, pid, n));
  return n;
}

// The element with a scene id under some windows; null when none has it.
std::shared_ptr<SimNode> nodeWithId(const std::vector<std::shared_ptr<SimNode>>& nodes, const std::string& id) {
  for (const auto& n : nodes) {
    if (n->destroyed) continue;
    if (n->id == id) return n;
    if (auto found = nodeWithId(n->children, id)) return found;
  }
  return nullptr;
}

// Editable text: an element whose AXValue may be set.
bool editableText(const SimNode& n) { return n.settable.count("AXValue") > 0; }

std::string textOf(const SimNode& n) {
  auto it = n.attributes.find("AXValue");
  const auto* text = it == n.attributes.end() ? nullptr : std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

// The selection of editable text, or its caret as a range of length 0, in
// UTF-16 units of its value: its AXSelectedTextRange, else the caret at
// the end.
platform::AxRange selectionOf(const SimNode& n) {
  auto length = static_cast<std::int64_t>(utf16Length(textOf(n)));
  auto it = n.attributes.find("AXSelectedTextRange");
  const auto* r = it == n.attributes.end() ? nullptr : std::get_if<platform::AxRange>(&it->second);
  if (!r) return platform::AxRange{length, 0};
  auto location = std::clamp<std::int64_t>(r->location, 0, length);
  return platform::AxRange{location, std::clamp<std::int64_t>(r->length, 0, length - location)};
}

// Text typed over the selection of editable text, as a field takes it: at
// most maxLength characters are kept, and the caret ends after the text.
void replaceSelection(SimNode& n, std::string_view text) {
  std::u16string value = utf16FromUtf8(textOf(n)), typed = utf16FromUtf8(text);
  auto range = selectionOf(n);
  auto location = static_cast<std::size_t>(range.location), length = static_cast<std::size_t>(range.length);
  if (n.maxLength) {
    std::size_t kept = value.size() - length;
    std::size_t room = *n.maxLength > kept ? *n.maxLength - kept : 0;
    if (typed.size() > room) typed.resize(room);
  }
  value.replace(location, length, typed);
  n.attributes["AXValue"] = utf8FromUtf16(value);
  n.attributes["AXSelectedTextRange"] = platform::AxRange{static_cast<std::int64_t>(location + typed.size()), 0};
}

void killTree(const std::shared_ptr<SimNode>& n) {
  n->destroyed = true;
  for (auto& c : n->children) killTree(c);
}

std::unique_ptr<LiveApp> makeLive(const SceneApplication& a, double startTime, std::uint32_t& nextWindowNumber) {
  auto app = std::make_unique<LiveApp>();
  app->scene = a;
  app->startTime = startTime;
  for (const auto& w : a.windows) {
    auto node = build(w, a.pid, nullptr);
    node->isWindow = true;
    node->windowNumber = nextWindowNumber++;
    app->windows.push_back(node);
  }
  return app;
}

// The default start time of a scene application: any fixed value serves,
// as long as a restart changes it.
constexpr double kDefaultStartTime = 1700000000.0;

class SimElement final : public platform::AxElementImpl {
 public:
  enum class Kind { node, application, systemWide };
  SimElement(Kind k, Pid p, std::shared_ptr<SimNode> n) : kind(k), pid(p), node(std::move(n)) {}
  bool equals(const platform::AxElementImpl& other) const override {
    auto& o = static_cast<const SimElement&>(other);
    if (kind != o.kind) return false;
    if (kind == Kind::node) return node == o.node;
    return pid == o.pid;
  }
  std::size_t hash() const override {
    if (kind == Kind::node) return std::hash<const void*>{}(node.get());
    return std::hash<int>{}(static_cast<int>(kind)) * 31 + std::hash<Pid>{}(pid);
  }
  Kind kind;
  Pid pid;
  std::shared_ptr<SimNode> node;
  // Seconds; 0 means the platform's default of 6 s.
  mutable std::atomic<double> timeout{0};
};

const SimElement& impl(const AxElement& e) { return static_cast<const SimElement&>(*e.impl()); }

AxElement elementOf(const std::shared_ptr<SimNode>& n) {
  return AxElement(std::make_shared<SimElement>(SimElement::Kind::node, n->pid, n));
}
AxElement appElementOf(Pid pid) {
  return AxElement(std::make_shared<SimElement>(SimElement::Kind::application, pid, nullptr));
}

std::shared_ptr<SimNode> firstFocused(const std::vector<std::shared_ptr<SimNode>>& nodes) {
  for (const auto& n : nodes) {
    auto it = n->attributes.find("AXFocused");
    if (it != n->attributes.end()) {
      if (auto* b = std::get_if<bool>(&it->second); b && *b) return n;
    }
    if (auto f = firstFocused(n->children)) return f;
  }
  return nullptr;
}

std::shared_ptr<SimNode> windowOf(std::shared_ptr<SimNode> n) {
  while (n && !n->isWindow) n = n->parent.lock();
  return n;
}

bool containsPoint(const SimNode& n, double x, double y) {
  auto p = n.attributes.find("AXPosition");
  auto s = n.attributes.find("AXSize");
  if (p == n.attributes.end() || s == n.attributes.end()) return false;
  auto* pt = std::get_if<platform::AxPoint>(&p->second);
  auto* sz = std::get_if<platform::AxSize>(&s->second);
  if (!pt || !sz) return false;
  return x >= pt->x && x < pt->x + sz->width && y >= pt->y && y < pt->y + sz->height;
}

// The deepest live element under the point; later siblings are drawn on top.
std::shared_ptr<SimNode> hitTest(const std::shared_ptr<SimNode>& n, double x, double y) {
  if (n->destroyed || !containsPoint(*n, x, y)) return nullptr;
  for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
    if (auto hit = hitTest(*it, x, y)) return hit;
  return n;
}

}  // namespace

// --------------------------------------------------------- event loop ------

class SimEventLoop final : public platform::AxEventLoop {
 public:
  explicit SimEventLoop(SimDesktop& desktop) : desktop_(desktop) {}
  ~SimEventLoop() override = default;

  void run() override {
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
      cv_.wait(g, [this] { return quit_ || !work_.empty(); });
      if (quit_) return;
      auto work = std::move(work_.front());
      work_.pop_front();
      g.unlock();
      work();
      g.lock();
    }
  }
  void quit() override {
    std::lock_guard<std::mutex> g(mutex_);
    quit_ = true;
    cv_.notify_all();
  }
  void wake() override { cv_.notify_all(); }
  void addObserver(const std::shared_ptr<platform::AxObserver>& o) override {
    desktop_.attach(std::static_pointer_cast<SimObserver>(o), this);
  }
  void removeObserver(const std::shared_ptr<platform::AxObserver>& o) override {
    desktop_.detach(std::static_pointer_cast<SimObserver>(o));
  }
  void enqueue(std::function<void()> work) {
    std::lock_guard<std::mutex> g(mutex_);
    work_.push_back(std::move(work));
    cv_.notify_all();
  }

 private:
  SimDesktop& desktop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool quit_ = false;
};

class SimObserver final : public platform::AxObserver {
 public:
  SimObserver(SimDesktop& owner, Pid process, platform::Accessibility::ObserverCallback onNotification)
      : desktop(owner), pid(process), callback(std::move(onNotification)) {}
  AxError addNotification(const AxElement& element, const std::string& notification) override {
    return desktop.addNotification(*this, element, notification);
  }
  SimDesktop& desktop;
  Pid pid;
  platform::Accessibility::ObserverCallback callback;
  // Registrations: (element, notification). Guarded by the desktop's mutex.
  std::vector<std::pair<AxElement, std::string>> registrations;
  SimEventLoop* loop = nullptr;
};

// ------------------------------------------------------------ desktop ------

struct SimDesktop::Resolved {
  const SimElement* element = nullptr;
  LiveApp* app = nullptr;
  std::shared_ptr<SimNode> node;  // null for the application element
  AxError error = E::success;
};

SimDesktop::SimDesktop(Scene scene) : scene_(std::move(scene)) {
  for (const auto& a : scene_.applications)
    apps_.push_back(makeLive(a, a.startTime.value_or(kDefaultStartTime), nextWindowNumber_));
}

SimDesktop::~SimDesktop() {
  // Timers still waiting end without firing (a launch that takes a day
  // must not hold the desktop's end for a day); those firing now still
  // refer to this desktop and are waited for.
  std::unique_lock<std::mutex> g(timers_->lock);
  timers_->stopping = true;
  timers_->stop.notify_all();
  timers_->allDone.wait(g, [&] { return timers_->running == 0; });
}

LiveApp* SimDesktop::appLocked(Pid pid) {
  for (auto& a : apps_)
    if (a->scene.pid == pid) return a.get();
  return nullptr;
}

std::shared_ptr<SimNode> SimDesktop::findLocked(const std::string& id) {
  std::function<std::shared_ptr<SimNode>(const std::vector<std::shared_ptr<SimNode>>&)> find =
      [&](const std::vector<std::shared_ptr<SimNode>>& nodes) -> std::shared_ptr<SimNode> {
    for (const auto& n : nodes) {
      if (n->id == id) return n;
      if (auto f = find(n->children)) return f;
    }
    return nullptr;
  };
  if (id.empty()) return nullptr;
  for (auto& a : apps_)
    if (auto f = find(a->windows)) return f;
  return nullptr;
}

SimDesktop::Resolved SimDesktop::resolveLocked(const AxElement& element) {
  Resolved r;
  if (element.isNull()) {
    r.error = E::illegalArgument;
    return r;
  }
  r.element = &impl(element);
  if (r.element->kind == SimElement::Kind::systemWide) return r;
  if (r.element->kind == SimElement::Kind::node) {
    r.node = r.element->node;
    if (r.node->destroyed) {
      r.error = E::invalidUIElement;
      return r;
    }
  }
  r.app = appLocked(r.element->pid);
  if (!r.app) r.error = E::invalidUIElement;
  return r;
}

AxError SimDesktop::waitIfHung(const AxElement& element, bool hung) {
  if (!hung) return E::success;
  double seconds = impl(element).timeout.load();
  if (seconds <= 0) {
    std::lock_guard<std::mutex> g(mutex_);
    if (LiveApp* app = appLocked(impl(element).pid)) seconds = app->messagingTimeout;
  }
  if (seconds <= 0) seconds = 6.0;  // the platform's default
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return E::cannotComplete;
}

AxResult<AxValue> SimDesktop::attributeLocked(const Resolved& r, const std::string& name) {
  using R = AxResult<AxValue>;
  if (r.element->kind == SimElement::Kind::systemWide) {
    if (name == "AXFocusedUIElement") {
      for (auto& a : apps_) {
        if (!a->scene.frontmost) continue;
        if (auto f = firstFocused(a->windows)) return AxValue(elementOf(f));
      }
      return R::failure(E::noValue);
    }
    if (name == "AXFocusedApplication") {
      for (auto& a : apps_)
        if (a->scene.frontmost) return AxValue(appElementOf(a->scene.pid));
      return R::failure(E::noValue);
    }
    return R::failure(E::attributeUnsupported);
  }
  LiveApp& app = *r.app;
  bool populated = app.scene.manualAccessibility != ManualAccessibility::populate || app.manualOn;
  if (!r.node) {
    if (name == "AXRole") return AxValue(std::string("AXApplication"));
    if (name == "AXTitle") {
      if (app.scene.name) return AxValue(*app.scene.name);
      return R::failure(E::noValue);
    }
    if (name == "AXWindows" || name == "AXChildren") {
      std::vector<AxElement> list;
      if (populated)
        for (auto& w : app.windows)
          if (!w->destroyed) list.push_back(elementOf(w));
      return AxValue(list);
    }
    if (name == "AXFocusedWindow" || name == "AXMainWindow") {
      if (populated && app.scene.focusedWindow && *app.scene.focusedWindow < app.windows.size()) {
        auto& w = app.windows[*app.scene.focusedWindow];
        if (!w->destroyed) return AxValue(elementOf(w));
      }
      return R::failure(E::noValue);
    }
    if (name == "AXFocusedUIElement") {
      if (populated)
        if (auto f = firstFocused(app.windows)) return AxValue(elementOf(f));
      return R::failure(E::noValue);
    }
    if (name == "AXManualAccessibility") return AxValue(app.manualOn);
    return R::failure(E::attributeUnsupported);
  }
  const SimNode& n = *r.node;
  if (n.failing.count(name)) return R::failure(E::failure);
  if (name == "AXChildren") {
    std::vector<AxElement> list;
    for (auto& c : n.children) list.push_back(elementOf(c));
    return AxValue(list);
  }
  if (name == "AXParent") {
    if (auto p = n.parent.lock()) return AxValue(elementOf(p));
    return AxValue(appElementOf(n.pid));
  }
  if (name == "AXWindow") {
    if (auto w = windowOf(r.node)) return AxValue(elementOf(w));
    return R::failure(E::noValue);
  }
  if (name == "AXTitleUIElement" && !n.labelledBy.empty()) {
    if (auto label = nodeWithId(app.windows, n.labelledBy)) return AxValue(elementOf(label));
    return R::failure(E::noValue);
  }
  if (name == "AXSelectedTextRange" && editableText(n)) return AxValue(selectionOf(n));
  auto it = n.attributes.find(name);
  if (it == n.attributes.end()) return R::failure(E::attributeUnsupported);
  return it->second;
}

template <class Result, class Op>
Result SimDesktop::onLive(const AxElement& element, Op op, Result (*failed)(AxError)) {
  bool hung;
  {
    std::lock_guard<std::mutex> g(mutex_);
    Resolved r = resolveLocked(element);
    if (r.error != E::success) return failed(r.error);
    if (r.app) {
      const auto& scene = r.app->scene;
      ++r.app->calls;
      if (scene.hangsAfterCalls && r.app->calls > *scene.hangsAfterCalls) r.app->scene.hung = true;
      if (scene.quitsAfterCalls && r.app->calls > *scene.quitsAfterCalls) {
        quitLocked(scene.pid);
        return failed(E::invalidUIElement);
      }
    }
    hung = r.app && r.app->scene.hung;
    if (!hung) return op(r);
  }
  return failed(waitIfHung(element, hung));
}

namespace {
template <class T> AxResult<T> resultFailure(AxError code) { return AxResult<T>::failure(code); }
AxError plainFailure(AxError code) { return code; }
std::optional<std::vector<AxValue>> noValues(AxError) { return std::nullopt; }
}  // namespace

// ---- platform::Accessibility ----

std::vector<platform::Check> SimDesktop::diagnose() {
  using V = platform::Check::Verdict;
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<platform::Check> checks;
  auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  checks.push_back({"scripted desktop", V::ok,
                    count(scene_.displays.size(), "display", "displays") + ", " +
                        count(apps_.size(), "running application", "running applications"),
                    ""});
  if (scene_.accessibilityTrusted) {
    checks.push_back({"accessibility permission", V::ok, "granted by the scene", ""});
  } else {
    checks.push_back({"accessibility permission", V::failure, "the scene does not grant it",
                      "set permissions.accessibility to true in the scene"});
  }
  if (screenRecordingGrantedLocked()) {
    checks.push_back({"screen recording permission", V::ok, "granted by the scene", ""});
  } else {
    checks.push_back({"screen recording permission", V::warning, "the scene does not grant it",
                      "set permissions.screenRecording to true in the scene to capture"});
  }
  return checks;
}

bool SimDesktop::isProcessTrusted() {
  std::lock_guard<std::mutex> g(mutex_);
  return scene_.accessibilityTrusted;
}

AxElement SimDesktop::applicationElement(Pid pid) { return appElementOf(pid); }

AxElement SimDesktop::systemWideElement() {
  return AxElement(std::make_shared<SimElement>(SimElement::Kind::systemWide, 0, nullptr));
}

void SimDesktop::setMessagingTimeout(const AxElement& element, double seconds) {
  if (element.isNull()) return;
  const SimElement& e = impl(element);
  e.timeout.store(seconds);
  if (e.kind == SimElement::Kind::application) {
    std::lock_guard<std::mutex> g(mutex_);
    if (LiveApp* app = appLocked(e.pid)) app->messagingTimeout = seconds;
  }
}

AxResult<AxValue> SimDesktop::copyAttributeValue(const AxElement& element, const std::string& attribute) {
  return onLive<AxResult<AxValue>>(
      element, [&](const Resolved& r) { return attributeLocked(r, attribute); }, &resultFailure<AxValue>);
}

std::optional<std::vector<AxValue>> SimDesktop::copyMultipleAttributeValues(
    const AxElement& element, const std::vector<std::string>& attributes) {
  return onLive<std::optional<std::vector<AxValue>>>(
      element,
      [&](const Resolved& r) -> std::optional<std::vector<AxValue>> {
        if (r.node && r.node->batch == SceneElement::Batch::fails) return std::nullopt;
        std::vector<AxValue> values;
        for (const auto& name : attributes) {
          auto v = attributeLocked(r, name);
          values.push_back(v.ok() ? v.value() : AxValue(platform::AxErrorValue{v.error()}));
        }
        if (r.node && r.node->batch == SceneElement::Batch::shortAnswer && !values.empty()) values.pop_back();
        return values;
      },
      &noValues);
}

AxResult<std::vector<std::string>> SimDesktop::copyActionNames(const AxElement& element) {
  return onLive<AxResult<std::vector<std::string>>>(
      element,
      [&](const Resolved& r) -> AxResult<std::vector<std::string>> {
        if (!r.node) return std::vector<std::string>{};
        return r.node->actions;
      },
      &resultFailure<std::vector<std::string>>);
}

AxError SimDesktop::performAction(const AxElement& element, const std::string& action) {
  return onLive<AxError>(
      element,
      [&](const Resolved& r) -> AxError {
        if (!r.node) return E::actionUnsupported;
        const auto& a = r.node->actions;
        if (std::find(a.begin(), a.end(), action) == a.end()) return E::actionUnsupported;
        if (auto err = r.node->actionErrors.find(action); err != r.node->actionErrors.end()) {
          if (r.node->performed[action] >= err->second.after) return err->second.code;
        }
        ++r.node->performed[action];
        if (action == "AXPress") runEffectsLocked(r.node, r.node->onPress);
        if (action == "AXShowMenu") runEffectsLocked(r.node, r.node->onShowMenu);
        if (action == "AXIncrement" || action == "AXDecrement") {
          auto& value = r.node->attributes["AXValue"];
          if (auto* n = std::get_if<platform::AxNumber>(&value)) {
            std::int64_t step = action == "AXIncrement" ? 1 : -1;
            *n = n->integral ? platform::AxNumber::ofInteger(n->integer + step)
                             : platform::AxNumber::ofReal(n->real + static_cast<double>(step));
            postLocked(r.node->pid, r.node, "AXValueChanged");
          }
        }
        return E::success;
      },
      &plainFailure);
}

AxResult<bool> SimDesktop::isAttributeSettable(const AxElement& element, const std::string& attribute) {
  return onLive<AxResult<bool>>(
      element,
      [&](const Resolved& r) -> AxResult<bool> {
        if (!r.node) {
          return attribute == "AXManualAccessibility" &&
                 r.app->scene.manualAccessibility != ManualAccessibility::refuse;
        }
        return r.node->settable.count(attribute) > 0 ||
               (attribute == "AXSelectedTextRange" && editableText(*r.node));
      },
      &resultFailure<bool>);
}

AxError SimDesktop::setAttributeValue(const AxElement& element, const std::string& attribute,
                                      const AxValue& value) {
  return onLive<AxError>(
      element,
      [&](const Resolved& r) -> AxError {
        if (!r.node) {
          if (attribute != "AXManualAccessibility") return E::attributeUnsupported;
          if (r.app->scene.manualAccessibility == ManualAccessibility::refuse) return E::attributeUnsupported;
          auto* on = std::get_if<bool>(&value);
          if (!on) return E::illegalArgument;
          bool wasOn = r.app->manualOn;
          r.app->manualOn = *on;
          if (*on && !wasOn && r.app->scene.manualAccessibility == ManualAccessibility::populate)
            for (auto& w : r.app->windows) postLocked(r.app->scene.pid, w, "AXWindowCreated");
          return E::success;
        }
        SimNode& n = *r.node;
        bool caret = attribute == "AXSelectedTextRange" && editableText(n);
        if (!n.settable.count(attribute) && !caret) return E::attributeUnsupported;
        if (n.ignoredWrites.count(attribute)) return E::success;
        if (attribute == "AXFocused") {
          auto* on = std::get_if<bool>(&value);
          if (!on) return E::illegalArgument;
          if (*on) focusLocked(r.node);
          else n.attributes["AXFocused"] = false;
          if (*on && n.focusSelectsAll && editableText(n))
            n.attributes["AXSelectedTextRange"] =
                platform::AxRange{0, static_cast<std::int64_t>(utf16Length(textOf(n)))};
          return E::success;
        }
        if (attribute == "AXSelectedText") {
          // Replaces the selection, or goes in at the caret.
          auto* text = std::get_if<std::string>(&value);
          if (!text) return E::illegalArgument;
          auto before = selectionOf(n);
          replaceSelection(n, *text);
          if (n.insertionKeepsCaret) n.attributes["AXSelectedTextRange"] = platform::AxRange{before.location, 0};
          postLocked(n.pid, r.node, "AXValueChanged");
          postLocked(n.pid, r.node, "AXSelectedTextChanged");
          return E::success;
        }
        if (caret) {
          auto* range = std::get_if<platform::AxRange>(&value);
          if (!range) return E::illegalArgument;
          n.attributes["AXSelectedTextRange"] = *range;
          n.attributes["AXSelectedTextRange"] = selectionOf(n);
          postLocked(n.pid, r.node, "AXSelectedTextChanged");
          return E::success;
        }
        n.attributes[attribute] = value;
        if (attribute == "AXValue" && editableText(n) && std::holds_alternative<std::string>(value)) {
          // All the text replaced: what fits, the caret at its end.
          n.attributes.erase("AXSelectedTextRange");
          std::u16string text = utf16FromUtf8(textOf(n));
          if (n.maxLength && text.size() > *n.maxLength)
            n.attributes["AXValue"] = utf8FromUtf16(text.substr(0, *n.maxLength));
        }
        if (attribute == "AXValue") postLocked(n.pid, r.node, "AXValueChanged");
        return E::success;
      },
      &plainFailure);
}

std::shared_ptr<SimNode> SimDesktop::hitTestLocked(double x, double y) {
  // The frontmost application's windows are on top, then the others in
  // workspace order; within an application, windows front to back.
  std::vector<LiveApp*> order;
  for (auto& a : apps_)
    if (a->scene.frontmost) order.push_back(a.get());
  for (auto& a : apps_)
    if (!a->scene.frontmost) order.push_back(a.get());
  for (LiveApp* a : order) {
    for (auto& w : a->windows)
      if (auto hit = hitTest(w, x, y)) return hit;
  }
  return nullptr;
}

AxResult<AxElement> SimDesktop::elementAtPosition(const AxElement& systemWide, float x, float y) {
  using R = AxResult<AxElement>;
  std::lock_guard<std::mutex> g(mutex_);
  if (systemWide.isNull()) return R::failure(E::illegalArgument);
  if (auto hit = hitTestLocked(x, y)) return elementOf(hit);
  return R::failure(E::noValue);
}

AxResult<Pid> SimDesktop::pidOf(const AxElement& element) {
  if (element.isNull()) return AxResult<Pid>::failure(E::illegalArgument);
  const SimElement& e = impl(element);
  if (e.kind == SimElement::Kind::systemWide) return AxResult<Pid>::failure(E::illegalArgument);
  return e.pid;  // known even for an element that died, as the platform's is
}

AxResult<std::shared_ptr<platform::AxObserver>> SimDesktop::createObserver(Pid pid,
                                                                          ObserverCallback callback) {
  using R = AxResult<std::shared_ptr<platform::AxObserver>>;
  std::lock_guard<std::mutex> g(mutex_);
  if (!appLocked(pid)) return R::failure(E::invalidUIElement);
  return std::shared_ptr<platform::AxObserver>(std::make_shared<SimObserver>(*this, pid, std::move(callback)));
}

std::unique_ptr<platform::AxEventLoop> SimDesktop::makeEventLoop() {
  return std::make_unique<SimEventLoop>(*this);
}

AxError SimDesktop::addNotification(SimObserver& observer, const AxElement& element,
                                    const std::string& notification) {
  std::lock_guard<std::mutex> g(mutex_);
  Resolved r = resolveLocked(element);
  if (r.error != E::success) return r.error;
  if (!r.app || r.app->scene.pid != observer.pid) return E::illegalArgument;
  if (!r.app->scene.acceptsNotifications) return E::notificationUnsupported;
  for (const auto& [e, n] : observer.registrations)
    if (n == notification && e == element) return E::notificationAlreadyRegistered;
  observer.registrations.emplace_back(element, notification);
  return E::success;
}

void SimDesktop::attach(const std::shared_ptr<SimObserver>& observer, SimEventLoop* loop) {
  std::lock_guard<std::mutex> g(mutex_);
  observer->loop = loop;
  observers_.push_back(observer);
}

void SimDesktop::detach(const std::shared_ptr<SimObserver>& observer) {
  std::lock_guard<std::mutex> g(mutex_);
  observer->loop = nullptr;
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&](const std::weak_ptr<SimObserver>& w) {
                                    auto s = w.lock();
                                    return !s || s == observer;
                                  }),
                   observers_.end());
}

std::size_t SimDesktop::activeObserverCount() {
  std::lock_guard<std::mutex> g(mutex_);
  std::size_t n = 0;
  for (auto& w : observers_)
    if (auto o = w.lock(); o && o->loop) ++n;
  return n;
}

std::size_t SimDesktop::registrationCount(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  std::size_t n = 0;
  for (auto& w : observers_)
    if (auto o = w.lock(); o && o->pid == pid) n += o->registrations.size();
  return n;
}

void SimDesktop::postLocked(Pid pid, const std::shared_ptr<SimNode>& node, const std::string& notification) {
  AxElement app = appElementOf(pid);
  AxElement source = node ? elementOf(node) : app;
  AxElement window;
  if (auto w = windowOf(node)) window = elementOf(w);
  for (auto& weak : observers_) {
    auto o = weak.lock();
    if (!o || !o->loop || o->pid != pid) continue;
    bool wanted = false;
    for (const auto& [e, n] : o->registrations) {
      if (n != notification) continue;
      if (e == app || e == source || (!window.isNull() && e == window)) {
        wanted = true;
        break;
      }
    }
    if (!wanted) continue;
    auto callback = o->callback;
    o->loop->enqueue([callback, source, notification] { callback(source, notification); });
  }
}

// ---- platform::WindowServer ----

bool SimDesktop::screenRecordingGrantedLocked() {
  if (!scene_.screenRecordingGranted && grantAt_ && std::chrono::steady_clock::now() >= *grantAt_) {
    scene_.screenRecordingGranted = true;
    grantAt_.reset();
  }
  return scene_.screenRecordingGranted;
}

bool SimDesktop::preflightScreenCaptureAccess() {
  std::lock_guard<std::mutex> g(mutex_);
  return screenRecordingGrantedLocked();
}

bool SimDesktop::requestScreenCaptureAccess() {
  std::lock_guard<std::mutex> g(mutex_);
  ++screenRecordingRequests_;
  if (screenRecordingGrantedLocked()) return true;
  switch (scene_.onScreenRecordingRequest) {
    case Scene::OnRequest::grant:
      scene_.screenRecordingGranted = true;
      return false;  // the system answers before the user does
    case Scene::OnRequest::grantLater:
      grantAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(scene_.grantAfterMs);
      return false;
    case Scene::OnRequest::deny:
      return false;
  }
  return false;
}

int SimDesktop::screenRecordingRequests() {
  std::lock_guard<std::mutex> g(mutex_);
  return screenRecordingRequests_;
}

std::vector<std::shared_ptr<SimNode>> SimDesktop::stackLocked() {
  std::vector<std::shared_ptr<SimNode>> out;
  for (auto& a : apps_)
    if (a->scene.frontmost)
      for (auto& w : a->windows) out.push_back(w);
  for (auto& a : apps_)
    if (!a->scene.frontmost)
      for (auto& w : a->windows) out.push_back(w);
  return out;
}

namespace {
std::optional<platform::PointRect> frameOf(const SimNode& n) {
  auto p = n.attributes.find("AXPosition");
  auto s = n.attributes.find("AXSize");
  if (p == n.attributes.end() || s == n.attributes.end()) return std::nullopt;
  auto* pt = std::get_if<platform::AxPoint>(&p->second);
  auto* sz = std::get_if<platform::AxSize>(&s->second);
  if (!pt || !sz) return std::nullopt;
  return platform::PointRect{pt->x, pt->y, sz->width, sz->height};
}

void pixelOf(const ScenePixels& px, double u, double v, std::uint8_t* out) {
  auto channel = [](std::uint32_t c, int shift) { return static_cast<double>((c >> shift) & 0xFF); };
  switch (px.kind) {
    case ScenePixels::Kind::none:
    case ScenePixels::Kind::fill:
      out[0] = static_cast<std::uint8_t>(channel(px.from, 16));
      out[1] = static_cast<std::uint8_t>(channel(px.from, 8));
      out[2] = static_cast<std::uint8_t>(channel(px.from, 0));
      break;
    case ScenePixels::Kind::gradient:
      for (int k = 0; k < 3; ++k) {
        int shift = 16 - 8 * k;
        out[k] = static_cast<std::uint8_t>(channel(px.from, shift) + (channel(px.to, shift) - channel(px.from, shift)) * u);
      }
      break;
    case ScenePixels::Kind::png: {
      int x = std::min(px.png.width - 1, static_cast<int>(u * px.png.width));
      int y = std::min(px.png.height - 1, static_cast<int>(v * px.png.height));
      const std::uint8_t* p = px.png.rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(px.png.width) + static_cast<std::size_t>(x)) * 4;
      // Composite over white so a transparent PNG still shows.
      double a = p[3] / 255.0;
      for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>(p[k] * a + 255 * (1 - a));
      break;
    }
  }
  out[3] = 255;
}
}  // namespace

double SimDesktop::scaleAtLocked(double x, double y) {
  for (const auto& d : scene_.displays) {
    const auto& b = d.bounds;
    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) return d.scale.value_or(1.0);
  }
  return 1.0;
}

platform::Image SimDesktop::renderLocked(const platform::PointRect& rect, double scale, bool wallpaper,
                                         const std::function<bool(const SimNode&)>& include, int width, int height) {
  platform::Image img;
  img.width = width > 0 ? width : std::max(1, static_cast<int>(std::lround(rect.width * scale)));
  img.height = height > 0 ? height : std::max(1, static_cast<int>(std::lround(rect.height * scale)));
  double sx = img.width / rect.width, sy = img.height / rect.height;
  img.rgba.assign(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4, 0);
  if (wallpaper) {
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
      img.rgba[i] = static_cast<std::uint8_t>(scene_.wallpaper >> 16);
      img.rgba[i + 1] = static_cast<std::uint8_t>(scene_.wallpaper >> 8);
      img.rgba[i + 2] = static_cast<std::uint8_t>(scene_.wallpaper);
      img.rgba[i + 3] = 255;
    }
  }
  auto stack = stackLocked();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {  // back to front
    const SimNode& w = **it;
    if (w.destroyed || !w.onScreen || !include(w)) continue;
    auto f = frameOf(w);
    if (!f || f->width < 1 || f->height < 1) continue;
    int x0 = std::max(0, static_cast<int>(std::floor((f->x - rect.x) * sx)));
    int y0 = std::max(0, static_cast<int>(std::floor((f->y - rect.y) * sy)));
    int x1 = std::min(img.width, static_cast<int>(std::ceil((f->x + f->width - rect.x) * sx)));
    int y1 = std::min(img.height, static_cast<int>(std::ceil((f->y + f->height - rect.y) * sy)));
    for (int y = y0; y < y1; ++y) {
      double v = ((y + 0.5) / sy + rect.y - f->y) / f->height;
      for (int x = x0; x < x1; ++x) {
        double u = ((x + 0.5) / sx + rect.x - f->x) / f->width;
        pixelOf(w.pixels, std::clamp(u, 0.0, 1.0), std::clamp(v, 0.0, 1.0),
                img.rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 4);
      }
    }
  }
  return img;
}

std::optional<std::vector<platform::WindowDescription>> SimDesktop::onScreenWindows() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<platform::WindowDescription> out;
  for (const auto& w : stackLocked()) {
    if (w->destroyed || !w->onScreen) continue;
    platform::WindowDescription d;
    d.ownerPid = w->pid;
    d.number = w->windowNumber;
    d.bounds = frameOf(*w);
    out.push_back(d);
  }
  return out;
}

std::optional<platform::Image> SimDesktop::screenImage(const platform::PointRect& rect) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!screenRecordingGrantedLocked()) return std::nullopt;
  return renderLocked(rect, scaleAtLocked(rect.x, rect.y), true, [](const SimNode&) { return true; });
}

std::optional<platform::Image> SimDesktop::windowsImage(const std::vector<std::uint32_t>& numbers,
                                                       const platform::PointRect& rect,
                                                       platform::ImageResolution resolution) {
  std::lock_guard<std::mutex> g(mutex_);
  if (numbers.empty() || !screenRecordingGrantedLocked() || rect.width < 1 || rect.height < 1) return std::nullopt;
  double scale = resolution == platform::ImageResolution::nominal ? 1.0 : scaleAtLocked(rect.x, rect.y);
  return renderLocked(rect, scale, false, [&](const SimNode& w) {
    return std::find(numbers.begin(), numbers.end(), w.windowNumber) != numbers.end();
  });
}

void SimDesktop::later(int delayMs, std::function<void()> work) {
  // Detached: a process that ends without destroying its desktop (the
  // helper never does) leaves no finished thread unjoined behind; the
  // destructor waits for the timers still to fire instead.
  auto timers = timers_;
  {
    std::lock_guard<std::mutex> g(timers->lock);
    ++timers->running;
  }
  auto finish = [timers] {
    {
      std::lock_guard<std::mutex> g(timers->lock);
      --timers->running;
    }
    timers->allDone.notify_all();
  };
  bool started = startDetachedThread(label(".computerUse.sceneTimer"), kTimerStack,
                                     [delayMs, timers, work = std::move(work), finish] {
    bool stopping;
    {
      std::unique_lock<std::mutex> g(timers->lock);
      stopping = timers->stop.wait_for(g, std::chrono::milliseconds(delayMs), [&] { return timers->stopping; });
    }
    if (!stopping) work();
    finish();
  });
  if (!started) finish();
}

// ---- platform::ScreenshotService ----

bool SimDesktop::available() {
  std::lock_guard<std::mutex> g(mutex_);
  return scene_.screenshotService.has_value();
}

void SimDesktop::shareableContent(ContentCompletion completion) {
  int delay;
  platform::ShareableContent content;
  {
    std::lock_guard<std::mutex> g(mutex_);
    delay = scene_.screenshotService ? scene_.screenshotService->delayMs : 0;
    for (const auto& d : scene_.displays) content.displays.push_back(d.id);
    for (const auto& a : apps_) content.applications.push_back(a->scene.pid);
  }
  later(delay, [completion, content] { completion(content, std::nullopt); });
}

void SimDesktop::captureDisplay(platform::DisplayId display, const std::vector<Pid>& excluded, int width, int height,
                                ImageCompletion completion) {
  int delay = 0;
  std::optional<platform::ServiceError> refusal;
  std::optional<platform::Image> image;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (scene_.screenshotService) {
      delay = scene_.screenshotService->delayMs;
      refusal = scene_.screenshotService->refusal;
    }
    if (!refusal) {
      for (const auto& d : scene_.displays) {
        if (d.id != display) continue;
        image = renderLocked(d.bounds, d.scale.value_or(1.0), true, [&](const SimNode& w) {
          return std::find(excluded.begin(), excluded.end(), w.pid) == excluded.end();
        }, width, height);
      }
    }
  }
  later(delay, [completion, image, refusal] { completion(image, refusal); });
}

// ---- platform::Pasteboard ----

std::optional<std::string> SimDesktop::string() {
  std::lock_guard<std::mutex> g(mutex_);
  return scene_.pasteboard.text;
}

std::vector<std::string> SimDesktop::types() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> out;
  if (scene_.pasteboard.text) out.push_back(platform::PasteboardTypes::string);
  out.insert(out.end(), scene_.pasteboard.types.begin(), scene_.pasteboard.types.end());
  return out;
}

void SimDesktop::clearContents() {
  std::lock_guard<std::mutex> g(mutex_);
  scene_.pasteboard.text.reset();
  scene_.pasteboard.types.clear();
}

bool SimDesktop::setString(const std::string& text) {
  std::lock_guard<std::mutex> g(mutex_);
  if (scene_.pasteboard.refusesWrites) return false;
  scene_.pasteboard.text = text;
  return true;
}

void SimDesktop::setPasteboard(ScenePasteboard contents) {
  std::lock_guard<std::mutex> g(mutex_);
  scene_.pasteboard = std::move(contents);
}

bool SimDesktop::setWindowOnScreen(const std::string& id, bool onScreen) {
  std::lock_guard<std::mutex> g(mutex_);
  auto n = findLocked(id);
  if (!n || !n->isWindow) return false;
  n->onScreen = onScreen;
  return true;
}

// ---- platform::Workspace: launching ----

void SimDesktop::activate(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!appLocked(pid)) return;
  for (auto& a : apps_) a->scene.frontmost = a->scene.pid == pid;
}

std::optional<std::string> SimDesktop::applicationPath(const std::string& bundleIdentifier) {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& i : scene_.installed)
    if (i.bundleId && *i.bundleId == bundleIdentifier) return i.path;
  return std::nullopt;
}

bool SimDesktop::fileExists(const std::string& path) {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& i : scene_.installed)
    if (i.path == path) return true;
  return std::find(scene_.files.begin(), scene_.files.end(), path) != scene_.files.end();
}

std::string SimDesktop::homeDirectory() {
  std::lock_guard<std::mutex> g(mutex_);
  return scene_.home;
}

void SimDesktop::openApplication(const std::string& path, LaunchCompletion completion) {
  std::optional<SceneInstalled> installed;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& i : scene_.installed)
      if (i.path == path) installed = i;
  }
  if (!installed) {
    later(0, [completion, path] { completion(std::nullopt, "The application \"" + path + "\" cannot be opened."); });
    return;
  }
  later(installed->launchDelayMs, [this, completion, app = *installed] {
    if (app.launchError) return completion(std::nullopt, app.launchError);
    if (app.reportsNoProcess) return completion(std::nullopt, std::nullopt);
    platform::RunningApplication running{app.pid, app.bundleId, app.name, platform::ActivationPolicy::regular};
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!appLocked(app.pid)) {
        SceneApplication scene;
        scene.pid = app.pid;
        scene.bundleId = app.bundleId;
        scene.name = app.name;
        scene.windows = app.windows;
        if (!scene.windows.empty()) scene.focusedWindow = 0;
        apps_.push_back(makeLive(scene, kDefaultStartTime + app.pid, nextWindowNumber_));
      }
      if (app.comesToFront)
        for (auto& a : apps_) a->scene.frontmost = a->scene.pid == app.pid;
    }
    completion(running, std::nullopt);
  });
}

std::optional<std::vector<platform::DisplayDescription>> SimDesktop::activeDisplays() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<platform::DisplayDescription> out;
  for (const auto& d : scene_.displays) {
    platform::DisplayDescription dd;
    dd.id = d.id;
    dd.bounds = d.bounds;
    if (d.scale) {
      dd.modePointWidth = d.bounds.width;
      dd.modePixelWidth = d.bounds.width * *d.scale;
    }
    out.push_back(dd);
  }
  return out;
}

platform::DisplayId SimDesktop::mainDisplayId() {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& d : scene_.displays)
    if (d.main) return d.id;
  return scene_.displays.empty() ? 0 : scene_.displays.front().id;
}

// ---- platform::Workspace ----

namespace {
platform::RunningApplication describe(const LiveApp& a) {
  return platform::RunningApplication{a.scene.pid, a.scene.bundleId, a.scene.name, a.scene.activationPolicy};
}
}  // namespace

std::vector<platform::RunningApplication> SimDesktop::runningApplications() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<platform::RunningApplication> out;
  for (const auto& a : apps_) out.push_back(describe(*a));
  return out;
}

std::optional<platform::RunningApplication> SimDesktop::frontmostApplication() {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& a : apps_)
    if (a->scene.frontmost) return describe(*a);
  return std::nullopt;
}

std::optional<platform::RunningApplication> SimDesktop::runningApplication(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto* a = appLocked(pid)) return describe(*a);
  return std::nullopt;
}

// ---- platform::ProcessInfo ----

std::optional<double> SimDesktop::startTime(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto* a = appLocked(pid)) return a->startTime;
  return std::nullopt;
}

// ---- effects of actions ----

void SimDesktop::runEffectsLocked(const std::shared_ptr<SimNode>& node, const std::vector<SceneEffect>& effects) {
  for (const auto& effect : effects) {
    auto target = effect.of.empty() ? node : findLocked(effect.of);
    if (!target || target->destroyed) continue;
    auto& value = target->attributes[effect.attribute];
    if (effect.kind == SceneEffect::Kind::set) {
      value = effect.value;
    } else if (auto* b = std::get_if<bool>(&value)) {
      *b = !*b;
    } else if (auto* n = std::get_if<platform::AxNumber>(&value)) {
      *n = platform::AxNumber::ofInteger(n->integral && n->integer == 0 ? 1 : 0);
    } else {
      value = platform::AxNumber::ofInteger(1);
    }
    std::string notification = effect.attribute == "AXTitle" ? "AXTitleChanged"
                               : effect.attribute == "AXValue" ? "AXValueChanged"
                                                               : "AXLayoutChanged";
    postLocked(target->pid, target, notification);
  }
}

std::shared_ptr<SimNode> SimDesktop::focusedLocked() {
  for (auto& a : apps_)
    if (a->scene.frontmost) return firstFocused(a->windows);
  return nullptr;
}

void SimDesktop::focusLocked(const std::shared_ptr<SimNode>& node) {
  LiveApp* app = appLocked(node->pid);
  if (!app) return;
  std::function<void(const std::vector<std::shared_ptr<SimNode>>&)> clear = [&](const auto& nodes) {
    for (auto& n : nodes) {
      auto it = n->attributes.find("AXFocused");
      if (it != n->attributes.end() && std::holds_alternative<bool>(it->second)) it->second = false;
      clear(n->children);
    }
  };
  clear(app->windows);
  node->attributes["AXFocused"] = true;
  postLocked(node->pid, node, "AXFocusedUIElementChanged");
}

void SimDesktop::applyInputLocked(const platform::InputEvent& e) {
  using platform::InputEvent;
  using platform::MouseEventType;
  if (e.kind == InputEvent::Kind::mouse || e.kind == InputEvent::Kind::scrollWheel) pointer_ = e.location;
  if (e.kind == InputEvent::Kind::mouse) {
    if (e.mouseType == MouseEventType::leftUp && e.clickState >= 1) {
      if (auto hit = hitTestLocked(e.location.x, e.location.y)) {
        if (hit->settable.count("AXFocused")) focusLocked(hit);
        if (std::find(hit->actions.begin(), hit->actions.end(), "AXPress") != hit->actions.end())
          runEffectsLocked(hit, hit->onPress);
      }
    } else if (e.mouseType == MouseEventType::rightUp && e.clickState >= 1) {
      if (auto hit = hitTestLocked(e.location.x, e.location.y))
        if (std::find(hit->actions.begin(), hit->actions.end(), "AXShowMenu") != hit->actions.end())
          runEffectsLocked(hit, hit->onShowMenu);
    }
    return;
  }
  if (e.kind != InputEvent::Kind::keyboard || !e.keyDown) return;
  auto focused = focusedLocked();
  if (!focused || focused->destroyed || !editableText(*focused)) return;
  // Return and Tab are text in a field of many lines; in one of one line
  // Return runs onConfirm, and Tab (moving the focus on) is not modelled.
  auto role = focused->attributes.find("AXRole");
  bool manyLines = role != focused->attributes.end() && role->second == AxValue(std::string("AXTextArea"));
  std::string typed;
  if (!e.unicode.empty()) {
    typed = utf8FromUtf16(e.unicode);
  } else if ((e.key == platform::Key::returnKey || e.key == platform::Key::tab) && e.modifiers == 0) {
    if (manyLines) typed = e.key == platform::Key::returnKey ? "\n" : "\t";
    else if (e.key == platform::Key::returnKey) runEffectsLocked(focused, focused->onConfirm);
  }
  if (typed.empty()) return;
  replaceSelection(*focused, typed);
  postLocked(focused->pid, focused, "AXValueChanged");
}

// ---- platform::WindowServer: input ----

namespace {
class SimEventSource final : public platform::EventSource {
 public:
  explicit SimEventSource(int number) : id(number) {}
  int id;
};
}  // namespace

std::optional<platform::PointF> SimDesktop::pointerLocation() {
  std::lock_guard<std::mutex> g(mutex_);
  return pointer_;
}

std::unique_ptr<platform::EventSource> SimDesktop::createEventSource() {
  std::lock_guard<std::mutex> g(mutex_);
  return std::make_unique<SimEventSource>(nextSource_++);
}

bool SimDesktop::post(platform::EventSource& source, const platform::InputEvent& event) {
  std::lock_guard<std::mutex> g(mutex_);
  if (failAt_) {
    if (*failAt_ == 0) {
      failAt_.reset();
      return false;
    }
    --*failAt_;
  }
  if (loseDisplayAt_) {
    if (loseDisplayAt_->first == 0) {
      lostDisplay_ = std::move(loseDisplayAt_->second);
      loseDisplayAt_.reset();
    } else {
      --loseDisplayAt_->first;
    }
  }
  if (lostDisplay_) return true;
  posted_.push_back(PostedEvent{event, std::chrono::steady_clock::now(), static_cast<SimEventSource&>(source).id});
  int delay = 0;
  for (auto& a : apps_)
    if (a->scene.frontmost) delay = a->scene.inputDelayMs;
  if (event.kind != platform::InputEvent::Kind::keyboard || (delay == 0 && pendingKeys_.empty())) {
    applyInputLocked(event);
    return true;
  }
  // Keys the application takes later, in the order they came.
  pendingKeys_.push_back(event);
  later(delay, [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingKeys_.empty()) return;
    platform::InputEvent next = pendingKeys_.front();
    pendingKeys_.pop_front();
    applyInputLocked(next);
  });
  return true;
}

std::vector<PostedEvent> SimDesktop::postedEvents() {
  std::lock_guard<std::mutex> g(mutex_);
  return posted_;
}

void SimDesktop::clearPostedEvents() {
  std::lock_guard<std::mutex> g(mutex_);
  posted_.clear();
}

void SimDesktop::setPointer(platform::PointF at) {
  std::lock_guard<std::mutex> g(mutex_);
  pointer_ = at;
}

void SimDesktop::failEvent(std::optional<std::size_t> n) {
  std::lock_guard<std::mutex> g(mutex_);
  failAt_ = n;
}

void SimDesktop::setDisplayLost(std::optional<std::string> display) {
  std::lock_guard<std::mutex> g(mutex_);
  lostDisplay_ = std::move(display);
  loseDisplayAt_.reset();
}

void SimDesktop::loseDisplayAtEvent(std::size_t n, std::string display) {
  std::lock_guard<std::mutex> g(mutex_);
  loseDisplayAt_.emplace(n, std::move(display));
}

std::optional<std::string> SimDesktop::lostDisplayConnection() {
  std::lock_guard<std::mutex> g(mutex_);
  return lostDisplay_;
}

void SimDesktop::setDisplays(std::vector<SceneDisplay> displays) {
  std::lock_guard<std::mutex> g(mutex_);
  scene_.displays = std::move(displays);
}

// ---- platform::OverlayHost ----

std::vector<platform::PointRect> SimDesktop::screenFrames() {
  std::lock_guard<std::mutex> g(mutex_);
  // Screens in bottom-left coordinates, the main one first: y flips about
  // the main display's height.
  std::vector<const SceneDisplay*> order;
  for (const auto& d : scene_.displays)
    if (d.main) order.push_back(&d);
  for (const auto& d : scene_.displays)
    if (!d.main) order.push_back(&d);
  std::vector<platform::PointRect> out;
  if (order.empty()) return out;
  double mainHeight = order.front()->bounds.height + order.front()->bounds.y;
  for (const auto* d : order) {
    const auto& b = d->bounds;
    out.push_back(platform::PointRect{b.x, mainHeight - (b.y + b.height), b.width, b.height});
  }
  return out;
}

std::optional<double> SimDesktop::mainScreenBackingScale() {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& d : scene_.displays)
    if (d.main) return d.scale.value_or(1.0);
  if (scene_.displays.empty()) return std::nullopt;
  return scene_.displays.front().scale.value_or(1.0);
}

// The highest window level (kCGMaximumWindowLevelKey's 2147483631) but one.
int SimDesktop::overlayLevel() { return 2147483630; }

bool SimDesktop::hasPanel() {
  std::lock_guard<std::mutex> g(mutex_);
  return overlay_.hasPanel;
}

bool SimDesktop::createPanel(const platform::PointRect& frame, double captionContentsScale) {
  std::lock_guard<std::mutex> g(mutex_);
  overlay_.hasPanel = true;
  overlay_.panelFrame = frame;
  overlay_.captionContentsScale = captionContentsScale;
  ++overlay_.panelsCreated;
  return true;
}

platform::PointRect SimDesktop::panelFrame() {
  std::lock_guard<std::mutex> g(mutex_);
  return overlay_.panelFrame;
}

void SimDesktop::setPanelFrame(const platform::PointRect& frame) {
  std::lock_guard<std::mutex> g(mutex_);
  overlay_.panelFrame = frame;
}

void SimDesktop::draw(const platform::OverlayMarks& marks) {
  std::lock_guard<std::mutex> g(mutex_);
  overlay_.marks = marks;
  ++overlay_.draws;
}

void SimDesktop::setLevel(int level) {
  std::lock_guard<std::mutex> g(mutex_);
  overlay_.level = level;
}

int SimDesktop::level() {
  std::lock_guard<std::mutex> g(mutex_);
  return overlay_.level;
}

void SimDesktop::orderFrontRegardless() {
  std::lock_guard<std::mutex> g(mutex_);
  overlay_.visible = true;
  overlay_.shownAt = std::chrono::steady_clock::now();
}

void SimDesktop::orderOut() {
  std::lock_guard<std::mutex> g(mutex_);
  overlay_.visible = false;
  overlay_.orderedOutAt = std::chrono::steady_clock::now();
}

bool SimDesktop::isVisible() {
  std::lock_guard<std::mutex> g(mutex_);
  return overlay_.visible;
}

OverlayRecord SimDesktop::overlay() {
  std::lock_guard<std::mutex> g(mutex_);
  return overlay_;
}

// ---- control API ----

void SimDesktop::setAccessibilityTrusted(bool trusted) {
  std::lock_guard<std::mutex> g(mutex_);
  scene_.accessibilityTrusted = trusted;
}

void SimDesktop::setScreenRecordingGranted(bool granted) {
  std::lock_guard<std::mutex> g(mutex_);
  scene_.screenRecordingGranted = granted;
}

void SimDesktop::setFrontmost(std::optional<Pid> pid) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& a : apps_) a->scene.frontmost = pid && a->scene.pid == *pid;
}

void SimDesktop::quitApplication(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  quitLocked(pid);
}

void SimDesktop::quitLocked(Pid pid) {
  for (auto it = apps_.begin(); it != apps_.end(); ++it) {
    if ((*it)->scene.pid != pid) continue;
    for (auto& w : (*it)->windows) killTree(w);
    apps_.erase(it);
    return;
  }
}

void SimDesktop::restartApplication(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& a : apps_) {
    if (a->scene.pid != pid) continue;
    for (auto& w : a->windows) killTree(w);
    SceneApplication scene = a->scene;
    double started = a->startTime + 1.0;
    a = makeLive(scene, started, nextWindowNumber_);
    return;
  }
}

void SimDesktop::setIdentity(Pid pid, std::optional<std::string> bundleId, std::optional<std::string> name) {
  std::lock_guard<std::mutex> g(mutex_);
  if (LiveApp* a = appLocked(pid)) {
    a->scene.bundleId = std::move(bundleId);
    a->scene.name = std::move(name);
  }
}

void SimDesktop::setHung(Pid pid, bool hung) {
  std::lock_guard<std::mutex> g(mutex_);
  if (auto* a = appLocked(pid)) a->scene.hung = hung;
}

bool SimDesktop::setAttribute(const std::string& id, const std::string& name, AxValue value) {
  std::lock_guard<std::mutex> g(mutex_);
  auto n = findLocked(id);
  if (!n) return false;
  n->attributes[name] = std::move(value);
  if (name == "AXTitle") postLocked(n->pid, n, "AXTitleChanged");
  else if (name == "AXValue") postLocked(n->pid, n, "AXValueChanged");
  else if (name == "AXPosition") postLocked(n->pid, n, n->isWindow ? "AXWindowMoved" : "AXLayoutChanged");
  else if (name == "AXSize") postLocked(n->pid, n, n->isWindow ? "AXWindowResized" : "AXLayoutChanged");
  return true;
}

bool SimDesktop::addElement(const std::string& parentId, const std::string& elementJson,
                            std::optional<Pid> windowOfPid) {
  SceneElement e = parseElement(elementJson, windowOfPid ? "AXWindow" : "");
  std::lock_guard<std::mutex> g(mutex_);
  if (auto parent = findLocked(parentId)) {
    auto n = build(e, parent->pid, parent);
    parent->children.push_back(n);
    postLocked(n->pid, n, "AXCreated");
    return true;
  }
  if (!windowOfPid) return false;
  LiveApp* app = appLocked(*windowOfPid);
  if (!app) return false;
  auto n = build(e, *windowOfPid, nullptr);
  n->isWindow = true;
  n->windowNumber = nextWindowNumber_++;
  app->windows.push_back(n);
  if (!app->scene.focusedWindow) app->scene.focusedWindow = app->windows.size() - 1;
  postLocked(n->pid, n, "AXWindowCreated");
  return true;
}

bool SimDesktop::removeElement(const std::string& id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto n = findLocked(id);
  if (!n) return false;
  postLocked(n->pid, n, "AXUIElementDestroyed");
  std::vector<std::shared_ptr<SimNode>>* siblings = nullptr;
  if (auto parent = n->parent.lock()) siblings = &parent->children;
  else if (LiveApp* app = appLocked(n->pid)) siblings = &app->windows;
  if (siblings) siblings->erase(std::remove(siblings->begin(), siblings->end(), n), siblings->end());
  killTree(n);
  return true;
}

bool SimDesktop::destroyElement(const std::string& id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto n = findLocked(id);
  if (!n) return false;
  killTree(n);
  return true;
}

bool SimDesktop::postNotification(const std::string& id, const std::string& notification,
                                  std::optional<Pid> pid) {
  std::lock_guard<std::mutex> g(mutex_);
  if (id.empty()) {
    if (!pid || !appLocked(*pid)) return false;
    postLocked(*pid, nullptr, notification);
    return true;
  }
  auto n = findLocked(id);
  if (!n) return false;
  postLocked(n->pid, n, notification);
  return true;
}

AxElement SimDesktop::element(const std::string& id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto n = findLocked(id);
  return n ? elementOf(n) : AxElement();
}

}  // namespace tessel::sim
