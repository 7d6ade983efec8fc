#pragma once
// Typing: text lands the way a keyboard's would, and the action answers
// done only once it has.
//
// Where the text goes. Without a target it goes to the element that has
// the keyboard focus, which is left as it is: the text goes in at its caret
// and replaces only a selection the user or the agent made. (Giving it the
// focus again would have a GTK entry select all its text, and the typed
// text replace it.) A target that has the focus keeps its caret and
// selection the same way. A target that does not have the focus is given
// it first, as a click into it would; a click leaves the caret where it
// lands and selects nothing, so a selection that appears with the focus (a
// GTK entry selects all its text when it takes the focus) is dropped and
// the caret put at the end of the text, wherever the field last had it:
// the text is added after what the field holds, never in place of it.
// Where the focus cannot be given through accessibility and keys are
// needed, a click at the target's point gives it before the first key,
// and the caret is where that click put it.
//
// Line feeds and tabs. In a field of one line a line feed (CR, LF or CR LF)
// is the Return key and a tab the Tab key, as a keyboard's would be: the
// field is activated or the focus moves on, and the text after them goes to
// whatever has the focus once the application has taken the key. A field
// of many lines takes them as text.
//
// Routes. Each run of text between such keys goes into the field through
// its text interface (inserted at the caret, replacing the selection),
// else through its value (only into an empty field), else as keys. A route
// counts as done only when the field's text shows the run where it was
// typed, read through the text interface (a spin button's text, not the
// number it commits later). A route that answered success but left the
// field as it was, or with only the selection gone, gives way to the next:
// nothing of the run arrived. Once any of the run may have arrived, no
// other route types it again; the field is read until it shows the run,
// and one that ends showing something else fails the action (`timeout`,
// not retryable) with what it shows.
//
// Keys are answered once the application has taken them: the field shows
// the run, or, for an element whose text cannot be read (a terminal, a
// check box), the application answered the window server's round trip
// after the keys (WindowServer::awaitInputTaken). Where no such round trip
// exists the keys are answered once they are posted.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.h"
#include "core/protocol.h"
#include "platform/platform.h"

namespace tessel {

// How long the field may take to show a run after the accessibility route
// reported success, before the run counts as not having arrived.
inline constexpr auto kTextRouteShowsWithin = std::chrono::milliseconds(300);
// How long the field may take to show a run typed as keys, counted from the
// last key (a browser hands keys to its page's process, which answers
// later), and what a long run adds for each UTF-16 unit.
inline constexpr auto kKeysShowWithin = std::chrono::milliseconds(3000);
inline constexpr auto kKeysShowWithinPerUnit = std::chrono::microseconds(2000);
// How long an application may take to say it has the focus once given it.
inline constexpr auto kFocusTakenWithin = std::chrono::milliseconds(1000);
// How long an application may take to answer the round trip after keys.
inline constexpr auto kInputTakenWithin = std::chrono::milliseconds(2000);

// How much of a run a field's text shows, compared with the text before it
// was typed: all of it where it was typed (text after it, such as an inline
// completion, is allowed); nothing (the text as it was, or with only the
// selection taken out); or something else (part of the run, or text the
// application changed).
enum class Landing { nothing, whole, other };
Landing landingOf(const platform::AxTextState& before, std::string_view run, std::string_view now);

class Typing {
 public:
  struct Target {
    // A target was named (a ref or a point); false: the focused element.
    bool given = false;
    // The target's element, when it has one.
    std::optional<platform::AxElement> element;
    // Where a click that gives the target the focus goes (asked only when
    // one is needed; it may throw for a target a click must not be aimed
    // at); nothing for no click.
    std::function<std::optional<platform::PointF>()> clickPoint;
  };

  Typing(platform::Platform& platform, const Cancellation::Token& cancellation);

  // Types the text. `accessibility` when every part went through the
  // accessibility interface, `synthesized` when any part was keys (a
  // Return or Tab included). Throws HelperError.
  DispatchMethod type(std::string_view text, const Target& target);

 private:
  // The element's text when it is a field text can be typed into.
  std::optional<platform::AxTextState> fieldState(const platform::AxElement& element);
  bool isFocused(const platform::AxElement& element);
  // Gives the element the focus through accessibility, and waits (a
  // moment) for the application to say it has it.
  void takeFocus(const platform::AxElement& element);
  // For a target that lacked the focus: no selection, the caret at the
  // end of its text.
  platform::AxTextState caretToEnd(const platform::AxElement& element, platform::AxTextState state);
  // Types one run into the field; answers whether keys did it.
  bool insertRun(const platform::AxElement& element, platform::AxTextState before, std::string_view run);
  // One accessibility write of the run: true when the field shows it;
  // false when nothing of it arrived; throws when something else did.
  bool write(const platform::AxElement& element, platform::AxAttribute attribute, const platform::AxTextState& before,
             std::string_view run);
  // After an accessibility insertion, the caret goes after the run, where
  // keys would leave it, when the application left it before.
  void caretAfter(const platform::AxElement& element, const platform::AxTextState& before, std::string_view run,
                  const platform::AxTextState& now);
  // Reads the field until it shows the run or the time is up.
  std::pair<Landing, std::optional<platform::AxTextState>> awaitLanding(const platform::AxElement& element,
                                                                        const platform::AxTextState& before,
                                                                        std::string_view run,
                                                                        std::chrono::milliseconds within);
  // Before the first key of a typing aimed at a target that lacks the
  // focus: a click at its point. Answers whether it clicked.
  bool clickIntoTarget();
  // Waits for the application to take what was posted; `what` names it.
  void requireTaken(const char* what);
  [[noreturn]] void notArrived(const platform::AxTextState& before, const std::optional<platform::AxTextState>& now,
                               std::string_view run, const char* route);

  platform::Accessibility& ax_;
  platform::WindowServer& ws_;
  const Cancellation::Token& cancellation_;
  Target target_;
  // The run being typed is the first, aimed at the target.
  bool atTarget_ = false;
  bool clicked_ = false;
};

}  // namespace tessel
