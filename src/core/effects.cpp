/*
 * Measures what one action did to a process by looking at it just before and just after. The
 * constructor takes the "before" look (the focused element, the action's target if any, and the
 * first few windows), notes the watcher's notification count and times the look. finish() must
 * follow the action, once: it waits for the process to settle, takes the "after" look and reports
 * focus moves, target state changes and windows opened, closed or retitled. see() reads a fixed
 * handful of attributes per element, and named() mints refs only for elements that end up in the
 * report.
 */
#include "core/effects.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "core/ax.h"
#include "core/context.h"

namespace tessel {

namespace {

using platform::AxAttribute;

// Every element is read with this one attribute list in a single copyMultiple call. The list is
// static, so it is built once.
const std::vector<AxAttribute>& seenAttributes() {
  using A = AxAttribute;
  static const std::vector<AxAttribute> names = {A::role,    A::title,   A::description, A::value,
                                                 A::enabled, A::focused, A::selected};
  return names;
}

// Returns `otherwise` both when the attribute is missing and when it holds something other than a
// bool. For example, "enabled" defaults to true, so an element that does not report it counts as
// enabled.
bool flag(const AttributeMap& m, AxAttribute attribute, bool otherwise) {
  auto it = m.find(attribute);
  if (it == m.end()) return otherwise;
  if (const bool* b = std::get_if<bool>(&it->second)) return *b;
  return otherwise;
}

// The same element in the same state, as far as an agent can tell.
bool sameState(const AxNode& a, const AxNode& b, bool aSelected, bool bSelected) {
  // Focus is left out of the comparison on purpose: gaining or losing focus is reported by the
  // focus section of finish(), not as a target change. Selection is passed in separately because
  // it lives on Seen, not on AxNode.
  return a.role == b.role && a.label == b.label && a.value == b.value && a.text == b.text && a.enabled == b.enabled &&
         aSelected == bSelected;
}

// Elements whose output is the text they show, not a value: a terminal's
// screen, a document's view (AT-SPI's "document text", "document frame",
// a spreadsheet's or a presentation's document, which the list of roles
// does not name).
bool showsOutput(const platform::AxRole& role) {
  if (role == platform::AxRoles::terminal) return true;
  // Roles the role list does not name all arrive as "other". They are told apart only by their
  // name containing "Document".
  return role == platform::AxRoles::other && Ax::name(role).find("Document") != std::string::npos;
}

}  // namespace

EffectWatch::EffectWatch(Context& ctx, Pid pid, std::optional<platform::AxElement> target,
                         const Cancellation::Token& token)
    : ctx_(ctx), pid_(pid), target_(std::move(target)), token_(token) {
  // If the process could not be watched, finish() reports zero notifications rather than a
  // difference of counts.
  watching_ = ctx_.watcher.ensureWatching(pid_);
  countBefore_ = ctx_.watcher.activity(pid_).count;
  const auto start = ctx_.watcher.now();
  before_ = look(target_);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.watcher.now() - start);
  // The first wait is four times the look's cost. A look taking 30 ms gives 120 ms; one taking 2
  // ms gives 8, raised to 20; one taking 100 ms gives 400, cut to 250.
  firstLook_ = std::clamp(took * kFirstLookFactor, std::chrono::milliseconds(kFirstLookShortest),
                          std::chrono::milliseconds(kFirstLookLongest));
}

std::optional<EffectWatch::Seen> EffectWatch::see(const platform::AxElement& element) {
  if (element.isNull()) return std::nullopt;
  AttributeMap m = Ax::copyMultiple(ctx_.platform.accessibility(), element, seenAttributes());
  const platform::AxRole* role = Ax::role(m);
  // A null element or a missing role yields nothing. finish() treats that as the element being
  // gone.
  if (!role) return std::nullopt;  // gone, or not answering
  Seen s{element, *role, {}, flag(m, AxAttribute::selected, false)};
  s.node.role = Ax::wireName(*role);
  s.node.label = Ax::label(m, *role);
  s.node.value = Ax::string(m, AxAttribute::value);
  s.node.enabled = flag(m, AxAttribute::enabled, true);
  s.node.focused = flag(m, AxAttribute::focused, false);
  // Shown text is read only when there is no value and the role shows output. If copyTextState
  // fails, text stays empty, so that part compares as unchanged.
  if (!s.node.value && showsOutput(*role)) {
    auto shown = ctx_.platform.accessibility().copyTextState(element);
    if (shown.ok()) {
      const std::string& all = shown.value().text;
      // The end is where new output appears.
      std::size_t from = all.size() > kShownTextBytes ? all.size() - kShownTextBytes : 0;
      while (from < all.size() && (static_cast<unsigned char>(all[from]) & 0xC0) == 0x80) ++from;
      // The cut point is moved forward past UTF-8 continuation bytes (10xxxxxx) so a character is
      // never split. For 20000 bytes of text, the cut starts at byte 4000 and advances to the next
      // character start.
      s.node.text = Ax::shownText(all.substr(from));
    }
  }
  return s;
}

EffectWatch::Look EffectWatch::look(const std::optional<platform::AxElement>& target) {
  auto& ax = ctx_.platform.accessibility();
  Look out;
  platform::AxElement app = Ax::application(ax, pid_);
  auto focused = ax.copyAttributeValue(app, AxAttribute::focusedUIElement);
  if (focused.ok()) {
    // A focused attribute that holds something other than an element leaves `focused` empty.
    if (auto* e = std::get_if<platform::AxElement>(&focused.value())) out.focused = see(*e);
  }
  if (target) {
    // When the target is the focused element, the focus's look is reused, saving a second round of
    // calls.
    if (out.focused && out.focused->element == *target)
      out.target = out.focused;
    else
      out.target = see(*target);
  }
  auto windows = Ax::elements(ax, app, AxAttribute::windows);
  // Only the first kWindowsLooked windows are compared. If the order changes, a window moving into
  // or out of the first eight looks opened or closed.
  for (std::size_t i = 0; i < windows.size() && i < kWindowsLooked; ++i)
    if (auto w = see(windows[i])) out.windows.push_back(std::move(*w));
  return out;
}

AxNode EffectWatch::named(const Seen& seen) {
  AxNode node = seen.node;
  // The actions are fetched and a ref is minted here, so this is called only for elements that
  // appear in the reported effect.
  std::vector<platform::AxAction> actions = Ax::actions(ctx_.platform.accessibility(), seen.element);
  for (const auto& a : actions) node.actions.push_back(Ax::wireName(a));
  node.ref = ctx_.refTable.mint(seen.element, pid_, seen.role, node.label, std::move(actions));
  return node;
}

// Waits until quietFrom or kLongest, whichever comes first. quietFrom starts at firstLook_ and is
// pushed to kQuiet after each new notification. Example: firstLook_ 80 ms and one notification at
// 90 ms gives quietFrom 120; with no more, the result is about 120.
std::chrono::milliseconds EffectWatch::settle() {
  const auto start = ctx_.watcher.now();
  const auto longest = start + kLongest;
  auto quietFrom = start + firstLook_;
  std::uint64_t count = countBefore_;
  while (!token_.isCancelled()) {
    auto now = ctx_.watcher.now();
    if (now >= quietFrom || now >= longest) break;
    // Short slices, so that a cancel is heard.
    auto wake = std::min({quietFrom, longest, now + std::chrono::milliseconds(20)});
    auto activity = ctx_.watcher.waitForActivity(pid_, count, wake);
    if (activity.count > count) {
      count = activity.count;
      // max keeps quietFrom from moving earlier than the first wait when activity comes early.
      quietFrom = std::max(quietFrom, ctx_.watcher.now() + kQuiet);
    }
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.watcher.now() - start);
}

ActionEffect EffectWatch::finish(DispatchMethod method) {
  // Raised before settle() runs, because settle() reads firstLook_.
  if (method == DispatchMethod::synthesized)
    firstLook_ = std::max(firstLook_, std::chrono::milliseconds(kFirstLookSynthesized));
  ActionEffect effect;
  effect.settledMs = settle().count();
  Look after = look(target_);
  const std::uint64_t countAfter = ctx_.watcher.activity(pid_).count;
  // If the count somehow reads lower than before, min makes the difference 0 instead of an
  // unsigned wrap-around.
  effect.notifications = watching_ ? static_cast<std::int64_t>(countAfter - std::min(countAfter, countBefore_)) : 0;

  // The focus.
  const bool hadFocus = before_.focused.has_value(), hasFocus = after.focused.has_value();
  // Only a change in which element has focus counts, or focus appearing or vanishing; a state
  // change of the same focused element is not a focus change.
  if (hadFocus != hasFocus || (hadFocus && !(before_.focused->element == after.focused->element))) {
    FocusChange& focus = effect.focus.emplace();
    if (hadFocus) focus.from = named(*before_.focused);
    if (hasFocus) focus.to = named(*after.focused);
  }

  // The target, or what had the focus when there was none.
  const auto& targetBefore = target_ ? before_.target : before_.focused;
  // Without a target, the element focused before is re-read even when focus has moved away, so its
  // own change can be reported.
  std::optional<Seen> targetAfter;
  if (target_) {
    targetAfter = after.target;
  } else if (before_.focused) {
    // The element that had the focus, looked at again wherever the focus is now.
    if (after.focused && after.focused->element == before_.focused->element)
      targetAfter = after.focused;
    else
      targetAfter = see(before_.focused->element);
  }
  if (targetBefore) {
    if (!targetAfter) {
      effect.target = TargetChange{named(*targetBefore), std::nullopt};  // it is gone
    } else if (!sameState(targetBefore->node, targetAfter->node, targetBefore->selected, targetAfter->selected)) {
      // The before-node carries no ref of its own. It takes the after-node's ref, so both sides
      // name the same element.
      TargetChange& change = effect.target.emplace(TargetChange{targetBefore->node, named(*targetAfter)});
      change.before->ref = change.after->ref;
    }
  }

  // Windows, dialogs and menus that opened or closed.
  auto among = [](const std::vector<Seen>& list, const platform::AxElement& e) {
    return std::any_of(list.begin(), list.end(), [&](const Seen& s) { return s.element == e; });
  };
  for (const auto& w : after.windows)
    if (!among(before_.windows, w.element)) effect.windowsOpened.push_back(named(w));
  // Closed windows are reported by their old node without a ref, since they no longer exist to be
  // referenced.
  for (const auto& w : before_.windows)
    if (!among(after.windows, w.element)) effect.windowsClosed.push_back(w.node);
  for (const auto& w : after.windows) {
    auto was = std::find_if(before_.windows.begin(), before_.windows.end(),
                            [&](const Seen& s) { return s.element == w.element; });
    // A window is retitled when it is present in both looks and its label differs.
    if (was != before_.windows.end() && was->node.label != w.node.label) effect.windowsRetitled.push_back(named(w));
  }

  // Any notification counts as something observed, even if no compared attribute changed.
  effect.observed = effect.focus || effect.target || !effect.windowsOpened.empty() || !effect.windowsClosed.empty() ||
                    !effect.windowsRetitled.empty() || effect.notifications > 0;
  if (!effect.observed) effect.warning = kNothingSeen;
  if (Log::debugEnabled()) {
    Log::debug("effect on pid " + std::to_string(pid_) + " after " + std::to_string(effect.settledMs) +
               " ms: " + (effect.observed ? "changes seen" : kNothingSeen) + ", " +
               std::to_string(effect.notifications) + " notifications");
  }
  return effect;
}

}  // namespace tessel
