#include "core/actions.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.h"
#include "core/apps.h"
#include "core/ax.h"
#include "core/context.h"
#include "core/effects.h"
#include "core/geometry.h"
#include "core/keyboard.h"
#include "core/methods.h"
#include "core/synthesizer.h"
#include "core/typing.h"

namespace tessel {
namespace {

using platform::AxAttribute;
using platform::PointF;
namespace E = platform::AxErrors;
namespace R = platform::AxRoles;
namespace Act = platform::AxActions;

HelperError vanished(const std::string& context) { return helperError(E::invalidUIElement, context); }

// Roles a click gives the keyboard focus to and nothing more.
bool focusIsTheClick(const platform::AxRole& role) {
  switch (role.kind) {
    case R::textField:
    case R::textArea:
    case R::comboBox:
    case R::searchField:
    case R::secureTextField:
      return true;
    default:
      return false;
  }
}

// The role an element says it has; other (and no name) when it says none.
platform::AxRole roleOf(platform::Accessibility& ax, const platform::AxElement& element) {
  auto map = Ax::copyMultiple(ax, element, {AxAttribute::role});
  const platform::AxRole* role = Ax::role(map);
  return role ? *role : platform::AxRole();
}

// How far a walk up the parents goes to relate two elements.
constexpr int kDeepestAncestry = 64;

// Whether `ancestor` is `element` or one of its parents.
bool within(platform::Accessibility& ax, platform::AxElement element, const platform::AxElement& ancestor) {
  for (int depth = 0; depth < kDeepestAncestry; ++depth) {
    if (element == ancestor) return true;
    auto parent = ax.copyAttributeValue(element, AxAttribute::parent);
    if (!parent.ok()) return false;
    const auto* next = std::get_if<platform::AxElement>(&parent.value());
    if (!next || next->isNull()) return false;
    element = *next;
  }
  return false;
}

}  // namespace

Actions::Actions(platform::Platform& platform, RefTable& refTable, Overlay& overlay,
                 const Cancellation::Token& cancellation, std::vector<Geometry::DisplayInfo> displays)
    : platform_(platform),
      ax_(platform.accessibility()),
      refTable_(refTable),
      overlay_(overlay),
      cancellation_(cancellation),
      displays_(std::move(displays)) {}

bool Actions::onScreen(const std::optional<PointF>& point) const {
  if (!point) return false;
  for (const auto& d : displays_)
    if (Geometry::contains(d.pointBounds, point->x, point->y)) return true;
  return false;
}

PointF Actions::requireOnScreen(const std::optional<PointF>& point) const {
  if (!onScreen(point)) {
    throw HelperError(ErrorCode::targetNotFound,
                      "the target has no on-screen position, so it cannot receive a synthesized event");
  }
  return *point;
}

std::pair<Actions::Resolved, std::optional<Pid>> Actions::resolve(const Target& target) {
  Resolved out;
  if (const auto* p = std::get_if<PointTarget>(&target)) {
    auto points = Geometry::pointsFromPhysical(p->x, p->y, displays_);
    PointF at{points.x, points.y};
    if (!std::isfinite(at.x) || !std::isfinite(at.y) || !onScreen(at)) {
      throw HelperError(ErrorCode::targetNotFound, "point (" + Ax::decimal(p->x) + ", " + Ax::decimal(p->y) +
                                                       ") in physical pixels is not on any display");
    }
    out.point = at;
    out.entry = hitTest(at);
    std::optional<Pid> pid;
    if (out.entry) pid = out.entry->pid;
    return {out, pid};
  }
  const auto& ref = std::get<RefTarget>(target).ref;
  RefTable::Entry entry = refTable_.resolve(ax_, ref);
  auto position = ax_.copyAttributeValue(entry.element, AxAttribute::position);
  auto size = ax_.copyAttributeValue(entry.element, AxAttribute::size);
  auto frame = Ax::rect(position.ok() ? &position.value() : nullptr, size.ok() ? &size.value() : nullptr);
  // An element that reports no frame has no point: the synthesized routes
  // refuse it rather than act at the corner of the screen.
  if (frame) out.point = PointF{frame->x + frame->width / 2, frame->y + frame->height / 2};
  Pid pid = entry.pid;
  out.entry = std::move(entry);
  out.byRef = true;
  return {out, pid};
}

std::optional<RefTable::Entry> Actions::hitTest(PointF at) {
  if (!ax_.isProcessTrusted()) return std::nullopt;
  platform::AxElement system = ax_.systemWideElement();
  ax_.setMessagingTimeout(system, kMessagingTimeoutSeconds);
  auto hit = ax_.elementAtPosition(system, static_cast<float>(at.x), static_cast<float>(at.y));
  if (!hit.ok() || hit.value().isNull()) return std::nullopt;
  const platform::AxElement& element = hit.value();
  auto pid = ax_.pidOf(element);
  if (!pid.ok()) return std::nullopt;
  auto actions = Ax::actions(ax_, element);
  AttributeMap identity = Ax::copyMultiple(ax_, element, Ax::identityAttributes());
  const platform::AxRole* role = Ax::role(identity);
  if (!role) return std::nullopt;
  auto label = Ax::label(identity, *role);
  std::string ref = refTable_.mint(element, pid.value(), *role, label, actions);
  try {
    return refTable_.resolve(ax_, ref);
  } catch (const HelperError&) {
    return std::nullopt;
  }
}

std::optional<Rect> Actions::frameOf(const platform::AxElement& element) {
  auto position = ax_.copyAttributeValue(element, AxAttribute::position);
  auto size = ax_.copyAttributeValue(element, AxAttribute::size);
  return Ax::rect(position.ok() ? &position.value() : nullptr, size.ok() ? &size.value() : nullptr);
}

std::vector<Rect> Actions::clipsOf(const platform::AxElement& element) {
  constexpr int kDeepest = 64;
  std::vector<Rect> clips;
  platform::AxElement at = element;
  for (int depth = 0; depth < kDeepest; ++depth) {
    cancellation_.check();
    auto parent = ax_.copyAttributeValue(at, AxAttribute::parent);
    const auto* p = parent.ok() ? std::get_if<platform::AxElement>(&parent.value()) : nullptr;
    if (!p || p->isNull()) break;
    at = *p;
    platform::AxRole role = roleOf(ax_, at);
    if (role == R::application) break;
    // Only what clips by its nature: other containers may report frames
    // of nothing (0 by 0) that would hide every child.
    if (role != R::scrollArea && role != R::window) continue;
    if (auto f = frameOf(at); f && f->width > 0 && f->height > 0) clips.push_back(*f);
    if (role == R::window) break;
  }
  return clips;
}

PointF Actions::pointerPoint(const Resolved& target, bool mustBeEnabled) {
  if (!target.byRef || !target.entry) return requireOnScreen(target.point);
  const auto& element = target.entry->element;
  if (mustBeEnabled) {
    auto enabled = ax_.copyAttributeValue(element, AxAttribute::enabled);
    const bool* on = enabled.ok() ? std::get_if<bool>(&enabled.value()) : nullptr;
    if (on && !*on) {
      throw HelperError(ErrorCode::targetNotFound,
                        "the target is disabled, so a click would do nothing; wait until it is enabled, or act on "
                        "another element",
                        true);
    }
  }
  auto frame = frameOf(element);
  if (!frame) {
    throw HelperError(ErrorCode::targetNotFound,
                      "the target has no on-screen position, so it cannot receive a synthesized event");
  }
  auto same = [](const Rect& a, const Rect& b) {
    return std::fabs(a.x - b.x) < 0.5 && std::fabs(a.y - b.y) < 0.5 && std::fabs(a.width - b.width) < 0.5 &&
           std::fabs(a.height - b.height) < 0.5;
  };
  for (int check = 0;; ++check) {
    cancellation_.check();
    std::this_thread::sleep_for(kFrameApart);
    auto again = frameOf(element);
    if (!again) throw vanished("looking at the target again");
    if (same(*again, *frame)) break;
    frame = again;
    if (check + 1 >= kRestChecks) {
      throw HelperError(ErrorCode::targetNotFound,
                        "the target is still moving, so a click could land beside it; wait for it to come to rest "
                        "(settle) and try again",
                        true);
    }
  }
  auto visible = Geometry::visiblePart(*frame, clipsOf(element), displays_);
  if (!visible) {
    throw HelperError(ErrorCode::targetNotFound,
                      "no part of the target is visible (it is scrolled out of view or outside its window); scroll "
                      "it into view first",
                      true);
  }
  PointF at{visible->x + visible->width / 2, visible->y + visible->height / 2};
  requireUncovered(target, at);
  return at;
}

void Actions::requireUncovered(const Resolved& target, PointF at) {
  if (!target.byRef || !target.entry || !ax_.isProcessTrusted()) return;
  const auto& entry = *target.entry;
  platform::AxElement system = ax_.systemWideElement();
  ax_.setMessagingTimeout(system, kMessagingTimeoutSeconds);
  auto hit = ax_.elementAtPosition(system, static_cast<float>(at.x), static_cast<float>(at.y));
  if (!hit.ok() || hit.value().isNull()) return;
  const platform::AxElement& found = hit.value();
  auto pid = ax_.pidOf(found);
  if (!pid.ok()) return;
  if (pid.value() == entry.pid && (within(ax_, found, entry.element) || within(ax_, entry.element, found))) return;
  // Name what covers it: the element, and the window or application it is in.
  AttributeMap identity = Ax::copyMultiple(ax_, found, Ax::identityAttributes());
  const platform::AxRole* role = Ax::role(identity);
  std::string what = role ? Ax::wireName(*role) : "an element";
  if (auto label = role ? Ax::label(identity, *role) : std::nullopt; label && !label->empty())
    what += " '" + *label + "'";
  std::string where;
  auto window = ax_.copyAttributeValue(found, AxAttribute::window);
  if (const auto* w = window.ok() ? std::get_if<platform::AxElement>(&window.value()) : nullptr; w && !w->isNull()) {
    auto title = ax_.copyAttributeValue(*w, AxAttribute::title);
    if (auto t = title.ok() ? Ax::string(title.value()) : std::nullopt; t && !t->empty())
      where = " in window '" + *t + "'";
  }
  if (pid.value() != entry.pid) where += " of another application (pid " + std::to_string(pid.value()) + ")";
  throw HelperError(ErrorCode::targetNotFound,
                    "the target is covered by " + what + where + ", so a synthesized event would reach that instead",
                    false);
}

DispatchMethod Actions::synthesizedClick(const ClickParams& params, const Resolved& target) {
  PointF at = pointerPoint(target);
  // Where the click goes may be off the middle of the element's frame
  // (only part of it shows): the overlay points there.
  if (!target.point || !(*target.point == at))
    overlay_.announce("Clicking", target.entry ? std::optional(target.entry->element) : std::nullopt, at);
  Synthesizer::click(platform_.windowServer(), at, params.button.value_or(MouseButton::left),
                     Synthesizer::modifierKeys(params.modifiers),
                     std::max<std::int64_t>(1, params.clickCount.value_or(1)), cancellation_);
  return DispatchMethod::synthesized;
}

DispatchMethod Actions::click(const ClickParams& params, const Resolved& target) {
  if (params.option) {
    if (!target.entry || !target.byRef)
      throw HelperError(ErrorCode::targetNotFound,
                        "an option is chosen by the ref of its combo box, list or menu, not at a point");
    overlay_.announce("Choosing " + *params.option + " in", target.entry->element, target.point);
    return chooseOption(*target.entry, *params.option);
  }
  overlay_.announce("Clicking", target.entry ? std::optional(target.entry->element) : std::nullopt, target.point);
  if (!target.entry) return synthesizedClick(params, target);

  const auto& entry = *target.entry;
  MouseButton button = params.button.value_or(MouseButton::left);
  std::int64_t count = params.clickCount.value_or(1) < 2 ? 1 : *params.clickCount;
  bool plain = !params.modifiers || params.modifiers->empty();

  bool tryFocus = false;
  std::optional<platform::AxAction> action;
  if (button == MouseButton::right) {
    if (Ax::offers(entry.actions, Act::showMenu)) action = Act::showMenu;
  } else if (button == MouseButton::left && count == 1 && plain) {
    if (Ax::offers(entry.actions, Act::press))
      action = Act::press;
    else
      tryFocus = true;
  }

  if (action) {
    cancellation_.check();
    platform::AxError e = ax_.performAction(entry.element, *action);
    if (e == E::success) return DispatchMethod::accessibility;
    if (e == E::invalidUIElement) throw vanished("pressing the target element");
    Log::warn("AX action " + Ax::name(*action) + " failed with " + std::to_string(Ax::errorNumber(e)) +
              "; falling back to synthesis");
    tryFocus = button == MouseButton::left;
  }
  if (tryFocus) {
    if (auto done = selectOrFocus(entry)) return *done;
  }
  return synthesizedClick(params, target);
}

namespace {

// Options under a container, as far down as a menu or list inside it goes.
constexpr int kDeepestOption = 4;
constexpr std::size_t kMostOptionsVisited = 400;

struct Option {
  platform::AxElement element;
  std::string label;
};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isOptionRole(const platform::AxRole& role) {
  switch (role.kind) {
    case R::menuItem:
    case R::row:
    case R::cell:
    case R::staticText:
    case R::radioButton:
    case R::checkBox:
    case R::button:
    case R::option:
      return true;
    default:
      return false;
  }
}

void collectOptions(platform::Accessibility& ax, const platform::AxElement& under, int depth, std::vector<Option>& out,
                    std::size_t& visited) {
  if (depth > kDeepestOption) return;
  for (const auto& child : Ax::children(ax, under)) {
    if (++visited > kMostOptionsVisited) return;
    auto attributes = Ax::copyMultiple(ax, child, Ax::identityAttributes());
    const platform::AxRole* role = Ax::role(attributes);
    auto label = Ax::label(attributes, role ? *role : platform::AxRole());
    if (label && role && isOptionRole(*role)) {
      out.push_back(Option{child, *label});
      continue;
    }
    collectOptions(ax, child, depth + 1, out, visited);
  }
}

}  // namespace

DispatchMethod Actions::chooseOption(const RefTable::Entry& entry, const std::string& option) {
  std::vector<Option> options;
  std::size_t visited = 0;
  collectOptions(ax_, entry.element, 1, options, visited);
  const Option* chosen = nullptr;
  for (const auto& o : options)
    if (o.label == option) chosen = chosen ? chosen : &o;
  if (!chosen) {
    // Case aside, one match only: two would be a guess.
    const Option* loose = nullptr;
    int matches = 0;
    for (const auto& o : options)
      if (lowered(o.label) == lowered(option)) ++matches, loose = &o;
    if (matches == 1) chosen = loose;
  }
  if (!chosen) {
    std::string names;
    for (std::size_t i = 0; i < options.size() && i < 20; ++i) names += (i ? ", " : "") + options[i].label;
    throw HelperError(ErrorCode::targetNotFound,
                      "no option \"" + option + "\" under the target" +
                          (names.empty() ? std::string(": it lists no options") : "; it has: " + names),
                      false);
  }
  // The container reads the option as chosen: a combo box shows it as its
  // name or value (an option highlighted in its closed menu is not
  // chosen); a list, a menu or a combo box that shows neither, by the
  // option reading as selected.
  auto reads = [&] {
    auto attributes = Ax::copyMultiple(ax_, entry.element, Ax::identityAttributes());
    const platform::AxRole* role = Ax::role(attributes);
    auto label = Ax::label(attributes, role ? *role : platform::AxRole());
    auto value = Ax::string(attributes, AxAttribute::value);
    if (label == chosen->label || value == chosen->label) return true;
    if (role && (*role == R::comboBox || *role == R::popUpButton) && (label || value)) return false;
    auto selected = ax_.copyAttributeValue(chosen->element, AxAttribute::selected);
    const bool* on = selected.ok() ? std::get_if<bool>(&selected.value()) : nullptr;
    return on && *on;
  };
  auto settles = [&] {
    const auto until = std::chrono::steady_clock::now() + kChoiceShowsAtMost;
    for (;;) {
      if (reads()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      cancellation_.check();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  if (reads()) return DispatchMethod::accessibility;  // chosen already
  auto settable = [&](const platform::AxElement& e, AxAttribute attribute) {
    auto r = ax_.isAttributeSettable(e, attribute);
    return r.ok() && r.value();
  };
  cancellation_.check();
  if (settable(entry.element, AxAttribute::selectedChildren)) {
    auto e = ax_.setAttributeValue(entry.element, AxAttribute::selectedChildren,
                                   std::vector<platform::AxElement>{chosen->element});
    if (e == E::invalidUIElement) throw vanished("choosing an option");
    if (e == E::success && settles()) return DispatchMethod::accessibility;
  }
  cancellation_.check();
  if (settable(chosen->element, AxAttribute::selected)) {
    auto e = ax_.setAttributeValue(chosen->element, AxAttribute::selected, true);
    if (e == E::invalidUIElement) throw vanished("choosing an option");
    if (e == E::success && settles()) return DispatchMethod::accessibility;
  }
  cancellation_.check();
  if (Ax::offers(Ax::actions(ax_, chosen->element), Act::press)) {
    auto e = ax_.performAction(chosen->element, Act::press);
    if (e == E::invalidUIElement) throw vanished("choosing an option");
    if (e == E::success && settles()) return DispatchMethod::accessibility;
  }
  // As a person does it: open the list, then click the option once it
  // shows (Qt chooses only what its open list is clicked on).
  cancellation_.check();
  std::optional<platform::AxAction> opener;
  if (Ax::offers(entry.actions, Act::press))
    opener = Act::press;
  else if (Ax::offers(entry.actions, Act::showMenu))
    opener = Act::showMenu;
  if (opener && ax_.performAction(entry.element, *opener) == E::success) {
    std::optional<Rect> shownAt;
    const auto until = std::chrono::steady_clock::now() + kListOpensAtMost;
    while (!shownAt && std::chrono::steady_clock::now() < until) {
      cancellation_.check();
      auto showing = ax_.copyAttributeValue(chosen->element, AxAttribute::showing);
      const bool* on = showing.ok() ? std::get_if<bool>(&showing.value()) : nullptr;
      auto frame = frameOf(chosen->element);
      if ((!on || *on) && frame && frame->width > 0 && frame->height > 0)
        shownAt = frame;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (shownAt) {
      Resolved item;
      auto attributes = Ax::copyMultiple(ax_, chosen->element, Ax::identityAttributes());
      const platform::AxRole* role = Ax::role(attributes);
      item.entry = RefTable::Entry{chosen->element, entry.pid, role ? *role : platform::AxRole(), chosen->label,
                                   Ax::actions(ax_, chosen->element)};
      item.point = PointF{shownAt->x + shownAt->width / 2, shownAt->y + shownAt->height / 2};
      item.byRef = true;
      PointF at = pointerPoint(item);
      overlay_.announce("Choosing " + chosen->label + " in", chosen->element, at);
      Synthesizer::click(platform_.windowServer(), at, MouseButton::left, 0, 1, cancellation_);
      if (settles()) return DispatchMethod::synthesized;
    }
    // Whatever was opened is closed again: the choice did not happen.
    Keyboard::Chord escape = Keyboard::parse("escape");
    Synthesizer::key(platform_.windowServer(), escape.key, escape.modifiers, cancellation_);
  }
  throw HelperError(ErrorCode::timeout,
                    "the option \"" + chosen->label +
                        "\" was not chosen: the target does not read it as chosen; click the target to open its "
                        "list, then click the option",
                    false);
}

// What a plain click gives an element without a press: a selectable one
// (a list row, a table cell, a tab) is selected and focused; editable
// text takes the focus. Anything else needs the pointer itself: focus
// alone would answer success for a click that did nothing.
std::optional<DispatchMethod> Actions::selectOrFocus(const RefTable::Entry& entry) {
  auto focus = [&] {
    auto settable = ax_.isAttributeSettable(entry.element, AxAttribute::focused);
    if (!settable.ok() || !settable.value()) return false;
    cancellation_.check();
    return ax_.setAttributeValue(entry.element, AxAttribute::focused, true) == E::success;
  };
  auto selectable = ax_.isAttributeSettable(entry.element, AxAttribute::selected);
  if (selectable.ok() && selectable.value()) {
    cancellation_.check();
    platform::AxError e = ax_.setAttributeValue(entry.element, AxAttribute::selected, true);
    if (e == E::success) {
      focus();
      return DispatchMethod::accessibility;
    }
    if (e == E::invalidUIElement) throw vanished("selecting the target element");
    Log::warn(std::string(Ax::name(AxAttribute::selected)) + " set failed with " + std::to_string(Ax::errorNumber(e)) +
              "; falling back to synthesis");
    return std::nullopt;
  }
  if (!focusIsTheClick(entry.role)) return std::nullopt;
  if (focus()) return DispatchMethod::accessibility;
  Log::warn(std::string(Ax::name(AxAttribute::focused)) + " set failed; falling back to synthesis");
  return std::nullopt;
}

DispatchMethod Actions::type(const TypeParams& params, const std::optional<Resolved>& target) {
  std::optional<platform::AxElement> element;
  if (target && target->entry) element = target->entry->element;
  overlay_.announce("Typing into", element, target ? target->point : std::nullopt);
  // Where the text lands and when it counts as typed: core/typing.h.
  Typing::Target where;
  where.given = target.has_value();
  where.element = element;
  // A click into the target, when one is needed, goes where a pointer
  // click by ref would, after the same checks; a point off every display
  // gets none.
  if (target) {
    where.clickPoint = [this, &target]() -> std::optional<PointF> {
      if (target->byRef && target->entry) return pointerPoint(*target);
      if (onScreen(target->point)) return target->point;
      return std::nullopt;
    };
  }
  return Typing(platform_, cancellation_).type(params.text, where);
}

DispatchMethod Actions::key(const KeyParams& params) {
  overlay_.announce("Pressing " + params.chord + " in", std::nullopt, std::nullopt);
  Keyboard::Chord chord = Keyboard::parse(params.chord);
  std::int64_t repeat = params.repeatCount.value_or(1) < 2 ? 1 : *params.repeatCount;
  for (std::int64_t i = 0; i < repeat; ++i)
    Synthesizer::key(platform_.windowServer(), chord.key, chord.modifiers, cancellation_);
  return DispatchMethod::synthesized;
}

DispatchMethod Actions::scroll(const ScrollParams& params, const Resolved& target) {
  overlay_.announce("Scrolling", target.entry ? std::optional(target.entry->element) : std::nullopt, target.point);
  std::int64_t ticks = std::max<std::int64_t>(1, Geometry::roundHalfAway(std::fabs(params.amount)));
  if (target.entry) {
    bool up = params.direction == ScrollDirection::up || params.direction == ScrollDirection::left;
    platform::AxAction action = up ? Act::increment : Act::decrement;
    if (Ax::offers(target.entry->actions, action.kind)) {
      std::int64_t done = 0;
      platform::AxError failure = E::success;
      for (; done < ticks; ++done) {
        cancellation_.check();
        failure = ax_.performAction(target.entry->element, action);
        if (failure != E::success) break;
      }
      if (done == ticks) return DispatchMethod::accessibility;
      if (failure == E::invalidUIElement) throw vanished("scrolling the target element");
      Log::warn("AX " + Ax::name(action) + " completed " + std::to_string(done) + "/" + std::to_string(ticks) +
                " ticks; falling back to synthesis");
    }
  }
  // A wheel turns a disabled list too: only where it is seen matters.
  PointF at = pointerPoint(target, false);
  if (!target.point || !(*target.point == at))
    overlay_.announce("Scrolling", target.entry ? std::optional(target.entry->element) : std::nullopt, at);
  Synthesizer::scroll(platform_.windowServer(), at, params.direction, params.amount, cancellation_);
  return DispatchMethod::synthesized;
}

}  // namespace tessel
