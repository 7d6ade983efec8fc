#pragma once
// Synthesized input, posted as a person would produce it: each sequence
// uses a fresh event source, posts its events in order and sleeps 8 ms
// after each. Cancellation is checked where each sequence says (before a
// chunk, a click, a tick, a drag step or a settle slice); events already
// posted stay posted. All points are global points.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "core/protocol.h"
#include "platform/window_server.h"

namespace tessel::Synthesizer {

inline constexpr auto kPacing = std::chrono::milliseconds(8);
inline constexpr std::size_t kChunkUnits = 16;
// The modifier keys held for the wire's modifiers (platform::ModifierKeys);
// 0 for none.
std::uint32_t modifierKeys(const std::optional<std::vector<Modifier>>& modifiers);

// One key press: down and up with the modifier keys held; no separate
// modifier events.
void key(platform::WindowServer& ws, platform::Key key, std::uint32_t modifiers,
         const Cancellation::Token& cancellation);

// Text as Unicode keyboard events in chunks of at most 16 UTF-16 units (a
// surrogate pair is never split). A line feed (CR, LF, or CR LF as one)
// presses Return and a tab presses Tab instead, as a keyboard's would.
void type(platform::WindowServer& ws, std::string_view text, const Cancellation::Token& cancellation);

// Line scrolling: a move to the point, then one wheel event of 3 lines per
// tick (|amount| rounded halves away from zero, at least 1).
void scroll(platform::WindowServer& ws, platform::PointF at, ScrollDirection direction, double amount,
            const Cancellation::Token& cancellation);

// A move, then clickCount down/up pairs with click states 1..n.
void click(platform::WindowServer& ws, platform::PointF at, MouseButton button, std::uint32_t modifiers,
           std::int64_t clickCount, const Cancellation::Token& cancellation);

// A plain left click that gives the point keyboard focus before typing.
void focusingClick(platform::WindowServer& ws, platform::PointF at, const Cancellation::Token& cancellation);

// 8..120 steps from the duration (31 by default).
int dragSteps(std::optional<std::int64_t> durationMs);

// Move, button down, the steps, a last dragged event at the end, button up.
// When a cancellation or a failed event ends the drag after the button went
// down, the button is released before the error is reported, so the user's
// mouse is never left pressed.
void drag(platform::WindowServer& ws, platform::PointF from, platform::PointF to, MouseButton button,
          std::uint32_t modifiers, std::optional<std::int64_t> durationMs, const Cancellation::Token& cancellation);

// A move with no pause after it, then the settle time in slices of at most
// 50 ms, checking for cancellation before each.
void pointerMove(platform::WindowServer& ws, platform::PointF at, std::optional<std::int64_t> settleMs,
                 const Cancellation::Token& cancellation);

// UTF-8 to UTF-16 (ill-formed bytes become U+FFFD).
std::u16string utf16(std::string_view text);

}  // namespace tessel::Synthesizer
