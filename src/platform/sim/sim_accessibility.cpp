/*
 * Answers accessibility calls from the scripted scene. Each public call goes through onLive, which
 * locks the scene, resolves the element, counts the call against its application's hang and quit
 * limits, and then either runs the operation under the lock or, for a hung application, releases
 * the lock, sleeps out the messaging timeout and fails. Reads all go through attribute, which
 * routes system-wide, application and node elements to their own rules. Writes go through
 * setNodeAttribute, which applies the editable-text behaviour and posts notifications through the
 * scene.
 */
#include "platform/sim/sim_accessibility.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/utf8.h"
#include "platform/sim/sim_observer.h"

namespace tessel::sim {

using platform::AxAction;
using platform::AxAttribute;
using platform::AxElement;
using platform::AxError;
using platform::AxResult;
using platform::AxValue;
namespace E = platform::AxErrors;

namespace {
// These three adapters are what onLive calls on failure for each result type; the batch adapter
// drops the error code and answers no values.
template <class T>
AxResult<T> resultFailure(AxError code) {
  return AxResult<T>::failure(code);
}
AxError plainFailure(AxError code) { return code; }
std::optional<std::vector<AxValue>> noValues(AxError) { return std::nullopt; }

// The system-wide element's attributes: what has the focus.
AxResult<AxValue> systemWideAttribute(SceneState::Locked& scene, AxAttribute name) {
  using R = AxResult<AxValue>;
  // Frontmost applications are searched in order, and the first focused element found in their
  // windows answers; with none found the read fails with noValue.
  if (name == AxAttribute::focusedUIElement) {
    for (const auto& a : scene.apps()) {
      if (!a->scene.frontmost) continue;
      if (auto f = firstFocused(a->windows)) return AxValue(elementOf(f));
    }
    return R::failure(E::noValue);
  }
  if (name == AxAttribute::focusedApplication) {
    for (const auto& a : scene.apps())
      if (a->scene.frontmost) return AxValue(appElementOf(a->scene.pid));
    return R::failure(E::noValue);
  }
  // The system-wide element answers nothing but these two attributes.
  return R::failure(E::attributeUnsupported);
}

// An application element's attributes. An application that builds its
// tree only when asked (populate) shows no windows until then.
AxResult<AxValue> applicationAttribute(const LiveApp& app, AxAttribute name) {
  using R = AxResult<AxValue>;
  // True unless the application is in populate mode and exposeAccessibility has not yet run. Role
  // and title answer either way.
  bool populated = app.scene.manualAccessibility != ManualAccessibility::populate || app.manualOn;
  if (name == AxAttribute::role) return AxValue(platform::AxRole(platform::AxRoles::application));
  if (name == AxAttribute::title) {
    if (app.scene.name) return AxValue(*app.scene.name);
    return R::failure(E::noValue);
  }
  // Windows and children give the same list, destroyed windows skipped; an unpopulated application
  // answers an empty list, not an error.
  if (name == AxAttribute::windows || name == AxAttribute::children) {
    std::vector<AxElement> list;
    if (populated)
      for (auto& w : app.windows)
        if (!w->destroyed) list.push_back(elementOf(w));
    return AxValue(list);
  }
  if (name == AxAttribute::focusedWindow || name == AxAttribute::mainWindow) {
    // The scene's window index is checked against the live list; an index out of range or a
    // destroyed window gives noValue. The main window is always the focused one.
    if (populated && app.scene.focusedWindow && *app.scene.focusedWindow < app.windows.size()) {
      auto& w = app.windows[*app.scene.focusedWindow];
      if (!w->destroyed) return AxValue(elementOf(w));
    }
    return R::failure(E::noValue);
  }
  if (name == AxAttribute::focusedUIElement) {
    if (populated)
      if (auto f = firstFocused(app.windows)) return AxValue(elementOf(f));
    return R::failure(E::noValue);
  }
  return R::failure(E::attributeUnsupported);
}

}  // namespace

// The counter rises before the limits are checked, so with hangsAfterCalls 3 the fourth call marks
// the application hung for good and itself waits; with quitsAfterCalls 3 the fourth call quits it
// and fails with invalidUIElement.
template <class Result, class Op>
Result SimAccessibility::onLive(const AxElement& element, Op op, Result (*failed)(AxError)) {
  bool hung;
  {
    auto scene = scene_.lock();
    Resolved r = scene.resolve(element);
    if (r.error != E::success) return failed(r.error);
    if (r.app) {
      const auto& app = r.app->scene;
      ++r.app->calls;
      if (app.hangsAfterCalls && r.app->calls > *app.hangsAfterCalls) r.app->scene.hung = true;
      if (app.quitsAfterCalls && r.app->calls > *app.quitsAfterCalls) {
        scene.quit(app.pid);
        return failed(E::invalidUIElement);
      }
    }
    hung = r.app && r.app->scene.hung;
    // The operation runs with the scene locked; a hung call leaves the block first, so other
    // threads can use the scene while it sleeps.
    if (!hung) return op(scene, r);
  }
  return failed(waitIfHung(element, hung));
}

// The wait is the element's own timeout if positive, else its application's, else 6 seconds;
// element 0 and application 2.5 sleep 2.5 s. The scene is locked only for that lookup.
AxError SimAccessibility::waitIfHung(const AxElement& element, bool hung) {
  if (!hung) return E::success;
  double seconds = simElement(element).timeout.load();
  if (seconds <= 0) {
    auto scene = scene_.lock();
    if (LiveApp* app = scene.app(simElement(element).pid)) seconds = app->messagingTimeout;
  }
  if (seconds <= 0) seconds = 6.0;  // the platform's default
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return E::cannotComplete;
}

AxResult<AxValue> SimAccessibility::attribute(SceneState::Locked& scene, const Resolved& r, AxAttribute name) {
  using R = AxResult<AxValue>;
  if (r.element->kind == SimElement::Kind::systemWide) return systemWideAttribute(scene, name);
  LiveApp& app = *r.app;
  if (!r.node) return applicationAttribute(app, name);
  const SimNode& n = *r.node;
  // Checked before the computed attributes below, so a failing children or parent read fails too.
  // Application elements have no failing set.
  if (n.failing.count(name)) return R::failure(E::failure);
  if (name == AxAttribute::children) {
    std::vector<AxElement> list;
    for (auto& c : n.children) list.push_back(elementOf(c));
    return AxValue(list);
  }
  if (name == AxAttribute::parent) {
    if (auto p = n.parent.lock()) return AxValue(elementOf(p));
    // A top-level node's parent is its application's element.
    return AxValue(appElementOf(n.pid));
  }
  if (name == AxAttribute::window) {
    if (auto w = windowOf(r.node)) return AxValue(elementOf(w));
    return R::failure(E::noValue);
  }
  // Without labelledBy the title element falls through to whatever the node stores.
  if (name == AxAttribute::titleUIElement && !n.labelledBy.empty()) {
    // The label is sought across every window of the element's application; an id matching nothing
    // gives noValue.
    if (auto label = nodeWithId(app.windows, n.labelledBy)) return AxValue(elementOf(label));
    return R::failure(E::noValue);
  }
  // On editable text the range is always computed by selectionOf, never read as stored.
  if (name == AxAttribute::selectedTextRange && isEditableText(n)) return AxValue(selectionOf(n));
  auto it = n.attributes.find(name);
  if (it == n.attributes.end()) return R::failure(E::attributeUnsupported);
  return it->second;
}

// On an application element the timeout is also kept on the live application, so its elements
// without one of their own fall back to it while hung.
void SimAccessibility::setMessagingTimeout(const AxElement& element, double seconds) {
  if (element.isNull()) return;
  const SimElement& e = simElement(element);
  e.timeout.store(seconds);
  if (e.kind == SimElement::Kind::application) {
    auto scene = scene_.lock();
    if (LiveApp* app = scene.app(e.pid)) app->messagingTimeout = seconds;
  }
}

AxResult<AxValue> SimAccessibility::copyAttributeValue(const AxElement& element, AxAttribute name) {
  return onLive<AxResult<AxValue>>(
      element, [&](SceneState::Locked& scene, const Resolved& r) { return attribute(scene, r, name); },
      &resultFailure<AxValue>);
}

std::optional<std::vector<AxValue>> SimAccessibility::copyMultipleAttributeValues(
    const AxElement& element, const std::vector<AxAttribute>& names) {
  return onLive<std::optional<std::vector<AxValue>>>(
      element,
      [&](SceneState::Locked& scene, const Resolved& r) -> std::optional<std::vector<AxValue>> {
        // A failed batch answers like a failed call: no values.
        if (r.node && r.node->batch == SceneElement::Batch::fails) return std::nullopt;
        std::vector<AxValue> values;
        for (AxAttribute name : names) {
          auto v = attribute(scene, r, name);
          // Each failed read keeps its slot as an error value, so answers line up with names.
          values.push_back(v.ok() ? v.value() : AxValue(platform::AxErrorValue{v.error()}));
        }
        // shortAnswer drops the last value: three names get two answers.
        if (r.node && r.node->batch == SceneElement::Batch::shortAnswer && !values.empty()) values.pop_back();
        return values;
      },
      &noValues);
}

AxResult<std::vector<AxAction>> SimAccessibility::copyActionNames(const AxElement& element) {
  return onLive<AxResult<std::vector<AxAction>>>(
      element,
      [&](SceneState::Locked&, const Resolved& r) -> AxResult<std::vector<AxAction>> {
        // An element without a node answers an empty list, not an error.
        if (!r.node) return std::vector<AxAction>{};
        return r.node->actions;
      },
      &resultFailure<std::vector<AxAction>>);
}

AxError SimAccessibility::performAction(const AxElement& element, const AxAction& action) {
  return onLive<AxError>(
      element,
      [&](SceneState::Locked& scene, const Resolved& r) -> AxError {
        if (!r.node) return E::actionUnsupported;
        SimNode& n = *r.node;
        if (std::find(n.actions.begin(), n.actions.end(), action) == n.actions.end()) return E::actionUnsupported;
        if (auto err = n.actionErrors.find(action); err != n.actionErrors.end()) {
          // With after 2 the first two performs succeed and are counted; from the third on the
          // code is returned and the count stops, so it keeps failing.
          if (n.performed[action] >= err->second.after) return err->second.code;
        }
        ++n.performed[action];
        namespace Act = platform::AxActions;
        if (action == Act::press) scene.runEffects(r.node, n.onPress);
        if (action == Act::showMenu) scene.runEffects(r.node, n.onShowMenu);
        if (action == Act::increment || action == Act::decrement) {
          auto& value = n.attributes[AxAttribute::value];
          // A value that is not a number is left as it is and the action still succeeds without a
          // notification; integer and real stay integer and real, stepping by one.
          if (auto* number = std::get_if<platform::AxNumber>(&value)) {
            std::int64_t step = action == Act::increment ? 1 : -1;
            *number = number->integral ? platform::AxNumber::ofInteger(number->integer + step)
                                       : platform::AxNumber::ofReal(number->real + static_cast<double>(step));
            scene.post(n.pid, r.node, platform::AxNotification::valueChanged);
          }
        }
        return E::success;
      },
      &plainFailure);
}

AxResult<bool> SimAccessibility::isAttributeSettable(const AxElement& element, AxAttribute name) {
  return onLive<AxResult<bool>>(
      element,
      [&](SceneState::Locked&, const Resolved& r) -> AxResult<bool> {
        if (!r.node) return false;
        // A caret range is settable on any editable text even when not listed.
        return r.node->settable.count(name) > 0 || (name == AxAttribute::selectedTextRange && isEditableText(*r.node));
      },
      &resultFailure<bool>);
}

AxError SimAccessibility::setAttributeValue(const AxElement& element, AxAttribute name, const AxValue& value) {
  return onLive<AxError>(
      element,
      [&](SceneState::Locked& scene, const Resolved& r) -> AxError {
        if (!r.node) return E::attributeUnsupported;
        return setNodeAttribute(scene, r.node, name, value);
      },
      &plainFailure);
}

AxError SimAccessibility::exposeAccessibility(const AxElement& application) {
  return onLive<AxError>(
      application,
      [&](SceneState::Locked& scene, const Resolved& r) -> AxError {
        // Only application elements can expose accessibility.
        if (r.node || !r.app) return E::attributeUnsupported;
        LiveApp& app = *r.app;
        if (app.scene.manualAccessibility == ManualAccessibility::refuse) return E::attributeUnsupported;
        bool wasOn = app.manualOn;
        app.manualOn = true;
        // A populate application announces each of its windows once, on the first successful call;
        // later calls post nothing.
        if (!wasOn && app.scene.manualAccessibility == ManualAccessibility::populate)
          for (auto& w : app.windows) scene.post(app.scene.pid, w, platform::AxNotification::windowCreated);
        return E::success;
      },
      &plainFailure);
}

AxError SimAccessibility::setNodeAttribute(SceneState::Locked& scene, const std::shared_ptr<SimNode>& node,
                                           AxAttribute name, const AxValue& value) {
  SimNode& n = *node;
  bool caret = name == AxAttribute::selectedTextRange && isEditableText(n);
  // Settability is checked before ignoredWrites, so an ignored write to an unlisted attribute
  // still fails.
  if (!n.settable.count(name) && !caret) return E::attributeUnsupported;
  if (n.ignoredWrites.count(name)) return E::success;
  if (name == AxAttribute::focused) {
    auto* on = std::get_if<bool>(&value);
    if (!on) return E::illegalArgument;
    // Only focusing goes through the scene; unfocusing clears this node's flag alone, and neither
    // posts here.
    if (*on)
      scene.focus(node);
    else
      n.attributes[AxAttribute::focused] = false;
    if (*on && n.focusSelectsAll && isEditableText(n))
      n.attributes[AxAttribute::selectedTextRange] =
          platform::AxRange{0, static_cast<std::int64_t>(utf16Length(textOf(n)))};
    return E::success;
  }
  if (name == AxAttribute::selectedText) {
    // Replaces the selection, or goes in at the caret.
    auto* text = std::get_if<std::string>(&value);
    if (!text) return E::illegalArgument;
    auto before = selectionOf(n);
    replaceSelection(n, *text);
    // A selection {2, 3} replaced by "ab" leaves the caret at {2, 0}.
    if (n.insertionKeepsCaret) n.attributes[AxAttribute::selectedTextRange] = platform::AxRange{before.location, 0};
    scene.post(n.pid, node, platform::AxNotification::valueChanged);
    scene.post(n.pid, node, platform::AxNotification::selectedTextChanged);
    return E::success;
  }
  if (caret) {
    auto* range = std::get_if<platform::AxRange>(&value);
    if (!range) return E::illegalArgument;
    n.attributes[AxAttribute::selectedTextRange] = *range;
    // The range is stored, then replaced by what selectionOf reads back from it, so the stored
    // range is the one later reads answer.
    n.attributes[AxAttribute::selectedTextRange] = selectionOf(n);
    scene.post(n.pid, node, platform::AxNotification::selectedTextChanged);
    return E::success;
  }
  // Any other settable attribute takes the value as given, with no check of its type.
  n.attributes[name] = value;
  if (name == AxAttribute::value && isEditableText(n) && std::holds_alternative<std::string>(value)) {
    // All the text replaced: what fits, the caret at its end.
    n.attributes.erase(AxAttribute::selectedTextRange);
    std::u16string text = utf16FromUtf8(textOf(n));
    // The limit counts UTF-16 units: maxLength 3 keeps "abc" of "abcdef".
    if (n.maxLength && text.size() > *n.maxLength)
      n.attributes[AxAttribute::value] = utf8FromUtf16(text.substr(0, *n.maxLength));
  }
  // Every value write notifies, editable text or not.
  if (name == AxAttribute::value) scene.post(n.pid, node, platform::AxNotification::valueChanged);
  return E::success;
}

AxResult<AxElement> SimAccessibility::elementAtPosition(const AxElement& systemWide, float x, float y) {
  using R = AxResult<AxElement>;
  auto scene = scene_.lock();
  // The scene is locked and hit-tested directly, not through onLive, so this call is neither
  // counted nor held up by a hung application.
  if (systemWide.isNull()) return R::failure(E::illegalArgument);
  if (auto hit = scene.hitTest(x, y)) return elementOf(hit);
  return R::failure(E::noValue);
}

AxResult<Pid> SimAccessibility::pidOf(const AxElement& element) {
  if (element.isNull()) return AxResult<Pid>::failure(E::illegalArgument);
  const SimElement& e = simElement(element);
  if (e.kind == SimElement::Kind::systemWide) return AxResult<Pid>::failure(E::illegalArgument);
  // Answered from the element alone, without the scene lock.
  return e.pid;  // known even for an element that died, as the platform's is
}

AxResult<std::shared_ptr<platform::AxObserver>> SimAccessibility::createObserver(Pid pid, ObserverCallback callback) {
  using R = AxResult<std::shared_ptr<platform::AxObserver>>;
  // The application must be live when the observer is made; the observer then shares the scene
  // with this object.
  if (!scene_.lock().app(pid)) return R::failure(E::invalidUIElement);
  return std::shared_ptr<platform::AxObserver>(std::make_shared<SimObserver>(scene_, pid, std::move(callback)));
}

std::unique_ptr<platform::AxEventLoop> SimAccessibility::makeEventLoop() {
  return std::make_unique<SimEventLoop>(scene_);
}

}  // namespace tessel::sim
