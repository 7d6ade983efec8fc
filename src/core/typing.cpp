#include "core/typing.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "core/ax.h"
#include "core/synthesizer.h"

namespace tessel {
namespace {

namespace E = platform::AxErrors;
using platform::AxElement;
using platform::AxTextState;
using Clock = std::chrono::steady_clock;

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8Next(text, i).length) ++n;
  return n;
}

// A field's text as a message shows it: quoted, its first 40 characters.
std::string shown(const std::string& text) {
  constexpr std::size_t kShown = 40;
  std::string head(utf8PrefixCharacters(sanitizedUtf8(text), kShown));
  return "\"" + head + (head.size() < text.size() ? "\u2026\"" : "\"");
}

std::string seconds(std::chrono::milliseconds d) { return Ax::decimal(static_cast<double>(d.count()) / 1000.0); }

std::chrono::milliseconds keysShowWithin(std::string_view run) {
  return kKeysShowWithin + std::chrono::duration_cast<std::chrono::milliseconds>(
                               kKeysShowWithinPerUnit * static_cast<std::int64_t>(utf16Length(run)));
}

}  // namespace

Landing landingOf(const AxTextState& before, std::string_view run, std::string_view now) {
  if (before.concealed) {
    // One bullet a character: only the count tells.
    std::size_t was = codePoints(before.text), is = codePoints(now), typed = codePoints(run);
    std::size_t selected = 0;
    if (before.selection) {
      auto loc = static_cast<std::size_t>(
          std::clamp<std::int64_t>(before.selection->location, 0, static_cast<std::int64_t>(was)));
      selected = static_cast<std::size_t>(
          std::clamp<std::int64_t>(before.selection->length, 0, static_cast<std::int64_t>(was - loc)));
    }
    if (is == was - selected + typed) return Landing::whole;
    if (now == before.text || is == was - selected) return Landing::nothing;
    return Landing::other;
  }
  std::u16string was = utf16FromUtf8(before.text), is = utf16FromUtf8(now), typed = utf16FromUtf8(run);
  if (before.selection) {
    auto loc = static_cast<std::size_t>(
        std::clamp<std::int64_t>(before.selection->location, 0, static_cast<std::int64_t>(was.size())));
    auto len = static_cast<std::size_t>(
        std::clamp<std::int64_t>(before.selection->length, 0, static_cast<std::int64_t>(was.size() - loc)));
    std::u16string head = was.substr(0, loc), tail = was.substr(loc + len);
    std::u16string expected = head + typed;
    if (is.size() >= expected.size() + tail.size() && is.starts_with(expected) && is.ends_with(tail))
      return Landing::whole;
    if (is == was || is == head + tail) return Landing::nothing;
    return Landing::other;
  }
  // Where the caret was is not known: the run anywhere in a changed text.
  if (is != was && is.find(typed) != std::u16string::npos) return Landing::whole;
  if (is == was) return Landing::nothing;
  return Landing::other;
}

Typing::Typing(platform::Platform& platform, const Cancellation::Token& cancellation)
    : ax_(platform.accessibility()), ws_(platform.windowServer()), cancellation_(cancellation) {}

std::optional<AxTextState> Typing::fieldState(const AxElement& element) {
  auto state = ax_.copyTextState(element);
  if (!state.ok()) {
    if (state.error() == E::invalidUIElement) throw helperError(E::invalidUIElement, "reading the field's text");
    return std::nullopt;
  }
  if (!state.value().editable) return std::nullopt;
  return state.value();
}

bool Typing::isFocused(const AxElement& element) {
  auto focused = ax_.copyAttributeValue(element, platform::AxAttribute::focused);
  const bool* on = focused.ok() ? std::get_if<bool>(&focused.value()) : nullptr;
  return on && *on;
}

void Typing::takeFocus(const AxElement& element) {
  auto settable = ax_.isAttributeSettable(element, platform::AxAttribute::focused);
  if (!settable.ok() || !settable.value()) return;
  cancellation_.check();
  platform::AxError e = ax_.setAttributeValue(element, platform::AxAttribute::focused, true);
  if (e == E::invalidUIElement) throw helperError(e, "focusing the target");
  if (e != E::success) {
    Log::warn(std::string(Ax::name(platform::AxAttribute::focused)) + " set failed with " +
              std::to_string(Ax::errorNumber(e)) + "; the target is clicked before any keys");
    return;
  }
  // An application may take the focus a moment after it is asked (a
  // browser hands it to its page's process): keys sent before would go
  // where the focus was.
  auto until = Clock::now() + kFocusTakenWithin;
  while (!isFocused(element) && Clock::now() < until) {
    cancellation_.check();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

AxTextState Typing::caretToEnd(const AxElement& element, AxTextState state) {
  auto end = static_cast<std::int64_t>(utf16Length(state.text));
  if (state.selection == platform::AxRange{end, 0}) return state;
  cancellation_.check();
  platform::AxError e =
      ax_.setAttributeValue(element, platform::AxAttribute::selectedTextRange, platform::AxRange{end, 0});
  if (e == E::invalidUIElement) throw helperError(e, "placing the caret in the target");
  if (e != E::success) {
    Log::warn("the caret could not be put at the end of the target's text (" + std::to_string(Ax::errorNumber(e)) +
              "); the text goes in at its caret, replacing its selection");
    return state;
  }
  auto after = fieldState(element);
  return after ? *after : state;
}

std::pair<Landing, std::optional<AxTextState>> Typing::awaitLanding(const AxElement& element, const AxTextState& before,
                                                                    std::string_view run,
                                                                    std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  auto pause = std::chrono::milliseconds(5);
  Landing last = Landing::nothing;
  std::optional<AxTextState> seen;
  for (;;) {
    auto state = ax_.copyTextState(element);
    if (!state.ok() && state.error() == E::invalidUIElement)
      throw helperError(E::invalidUIElement, "reading the field's text");
    if (state.ok()) {
      seen = state.value();
      last = landingOf(before, run, seen->text);
      if (last == Landing::whole) return {last, seen};
    }
    if (Clock::now() >= until) return {last, seen};
    cancellation_.check();
    std::this_thread::sleep_for(std::min(
        pause,
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + std::chrono::milliseconds(1)));
    pause = std::min(pause * 2, std::chrono::milliseconds(40));
  }
}

void Typing::notArrived(const AxTextState& before, const std::optional<AxTextState>& now, std::string_view run,
                        const char* route) {
  std::string what = std::to_string(utf8Characters(run)) + " character" + (utf8Characters(run) == 1 ? "" : "s");
  std::string message;
  if (!now) {
    message = "the field's text could not be read back after typing " + what + " " + route;
  } else if (landingOf(before, run, now->text) == Landing::nothing) {
    message =
        "the field did not show the " + what + " typed " + route + " within " + seconds(keysShowWithin(run)) + " s";
  } else {
    message = "the field did not show the " + what + " typed " + route + " as typed";
  }
  if (now && !now->concealed) message += ": it shows " + shown(now->text);
  message += " \u2014 read it before typing again";
  throw HelperError(ErrorCode::timeout, message, false);
}

bool Typing::write(const AxElement& element, platform::AxAttribute attribute, const AxTextState& before,
                   std::string_view run) {
  cancellation_.check();
  platform::AxError e = ax_.setAttributeValue(element, attribute, std::string(run));
  if (e == E::invalidUIElement) throw helperError(e, "setting the target's value");
  auto within = e == E::success ? kTextRouteShowsWithin : std::chrono::milliseconds(0);
  auto [landing, now] = awaitLanding(element, before, run, within);
  if (landing == Landing::whole) {
    caretAfter(element, before, run, *now);
    return true;
  }
  // Part of the run may have arrived: another route would type it again.
  if (landing == Landing::other) notArrived(before, now, run, "through the accessibility interface");
  if (e == E::success) {
    Log::warn(std::string(Ax::name(attribute)) +
              " reported success but the field does not show the text; trying the next route");
  } else {
    Log::warn(std::string(Ax::name(attribute)) + " set failed with " + std::to_string(Ax::errorNumber(e)) +
              "; trying the next route");
  }
  return false;
}

void Typing::caretAfter(const AxElement& element, const AxTextState& before, std::string_view run,
                        const AxTextState& now) {
  if (!before.selection || !now.selection) return;
  auto after =
      std::clamp<std::int64_t>(before.selection->location, 0, static_cast<std::int64_t>(utf16Length(before.text))) +
      static_cast<std::int64_t>(utf16Length(run));
  // Left before the text (LibreOffice leaves it where it was); a caret or
  // a selection (an inline completion) after it is the application's.
  if (now.selection->location >= after) return;
  platform::AxError e =
      ax_.setAttributeValue(element, platform::AxAttribute::selectedTextRange, platform::AxRange{after, 0});
  if (e != E::success)
    Log::warn("the caret could not be put after the inserted text (" + std::to_string(Ax::errorNumber(e)) + ")");
}

bool Typing::insertRun(const AxElement& element, AxTextState before, std::string_view run) {
  using A = platform::AxAttribute;
  auto settable = [&](A attribute) {
    auto s = ax_.isAttributeSettable(element, attribute);
    return s.ok() && s.value();
  };
  auto refreshed = [&] {
    auto now = fieldState(element);
    if (!now) throw HelperError(ErrorCode::targetNotFound, "the field no longer takes text");
    return *now;
  };
  if (settable(A::selectedText)) {
    if (write(element, A::selectedText, before, run)) return false;
    before = refreshed();
  }
  if (settable(A::value)) {
    if (!before.text.empty()) {
      Log::warn(std::string(Ax::name(A::value)) + " would overwrite " + std::to_string(utf8Characters(before.text)) +
                " existing characters; typing with keys");
    } else {
      if (write(element, A::value, before, run)) return false;
      before = refreshed();
    }
  }
  if (clickIntoTarget()) before = refreshed();
  Synthesizer::type(ws_, run, cancellation_);
  auto [landing, now] = awaitLanding(element, before, run, keysShowWithin(run));
  if (landing == Landing::whole) return true;
  notArrived(before, now, run, "as keys");
}

bool Typing::clickIntoTarget() {
  if (!atTarget_ || clicked_ || !target_.given) return false;
  clicked_ = true;
  if (target_.element && isFocused(*target_.element)) return false;
  auto at = target_.clickPoint ? target_.clickPoint() : std::nullopt;
  if (!at) return false;
  Synthesizer::focusingClick(ws_, *at, cancellation_);
  requireTaken("the click");
  return true;
}

void Typing::requireTaken(const char* what) {
  if (ws_.awaitInputTaken(kInputTakenWithin) != platform::InputTaken::notAnswered) return;
  throw HelperError(ErrorCode::timeout,
                    std::string("the application with the keyboard focus did not take ") + what + " within " +
                        seconds(kInputTakenWithin) + " s (it may be busy) \u2014 read it before typing again",
                    false);
}

DispatchMethod Typing::type(std::string_view text, const Target& target) {
  target_ = target;
  atTarget_ = target.given;
  clicked_ = false;
  std::optional<AxElement> element = target.element;
  if (!element && !target.given) element = Ax::systemWideFocusedElement(ax_);

  if (text.empty()) {
    // Nothing to type: a target only takes the focus, as a click gives it.
    if (!target.given) return DispatchMethod::synthesized;
    if (element && !isFocused(*element)) takeFocus(*element);
    if (element && isFocused(*element)) return DispatchMethod::accessibility;
    clickIntoTarget();
    return DispatchMethod::synthesized;
  }

  bool keys = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    cancellation_.check();
    // A target without the focus takes it, as a click into it gives it.
    bool lacked = atTarget_ && element && !isFocused(*element);
    if (lacked) takeFocus(*element);
    std::optional<AxTextState> state = element ? fieldState(*element) : std::nullopt;
    if (!state) {
      // No field whose text can be read: the rest goes as keys, which the
      // application takes in the order a keyboard's would come.
      clickIntoTarget();
      Synthesizer::type(ws_, rest, cancellation_);
      requireTaken("the keys");
      return DispatchMethod::synthesized;
    }
    if (lacked) state = caretToEnd(*element, *state);
    std::size_t end = state->multiLine ? rest.size() : std::min(rest.find_first_of("\r\n\t"), rest.size());
    if (end > 0) keys = insertRun(*element, *state, rest.substr(0, end)) || keys;
    rest.remove_prefix(end);
    if (rest.empty()) break;
    // A line feed or a tab in a field of one line: the key a keyboard has
    // for it, then the rest goes wherever the focus is once it is taken.
    bool tab = rest.front() == '\t';
    rest.remove_prefix(rest.starts_with("\r\n") ? 2 : 1);
    clickIntoTarget();
    Synthesizer::key(ws_, tab ? platform::Key::tab : platform::Key::returnKey, 0, cancellation_);
    keys = true;
    requireTaken(tab ? "the Tab key" : "the Return key");
    atTarget_ = false;
    std::optional<AxElement> before = element;
    element = Ax::systemWideFocusedElement(ax_);
    // Tab moves the focus on; an application may say so a moment after it
    // took the key (a browser's page moves it in another process).
    auto until = Clock::now() + kFocusTakenWithin;
    while (tab && before && element == before && Clock::now() < until) {
      cancellation_.check();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      element = Ax::systemWideFocusedElement(ax_);
    }
  }
  return keys ? DispatchMethod::synthesized : DispatchMethod::accessibility;
}

}  // namespace tessel
