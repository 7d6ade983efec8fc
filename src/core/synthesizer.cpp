#include "core/synthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/utf8.h"
#include "core/geometry.h"

namespace tessel::Synthesizer {
namespace {

using platform::InputEvent;
using platform::MouseButtonNumber;
using platform::MouseEventType;
using platform::PointF;

void pace() { std::this_thread::sleep_for(kPacing); }

[[noreturn]] void fail(const char* message) { throw HelperError(ErrorCode::internalError, message); }

struct ButtonTypes {
  MouseButtonNumber number;
  MouseEventType down, up, dragged;
};

ButtonTypes typesOf(MouseButton b) {
  switch (b) {
    case MouseButton::left:
      return {MouseButtonNumber::left, MouseEventType::leftDown, MouseEventType::leftUp, MouseEventType::leftDragged};
    case MouseButton::right:
      return {MouseButtonNumber::right, MouseEventType::rightDown, MouseEventType::rightUp,
              MouseEventType::rightDragged};
    case MouseButton::middle:
      return {MouseButtonNumber::center, MouseEventType::otherDown, MouseEventType::otherUp,
              MouseEventType::otherDragged};
  }
  return {MouseButtonNumber::left, MouseEventType::leftDown, MouseEventType::leftUp, MouseEventType::leftDragged};
}

InputEvent mouse(MouseEventType type, MouseButtonNumber button, PointF at, std::uint32_t modifiers,
                 std::int64_t clickState = 0) {
  InputEvent e;
  e.kind = InputEvent::Kind::mouse;
  e.mouseType = type;
  e.button = button;
  e.location = at;
  e.modifiers = modifiers;
  e.clickState = clickState;
  return e;
}

InputEvent keyboard(platform::Key key, bool down, std::uint32_t modifiers, std::u16string unicode = {}) {
  InputEvent e;
  e.kind = InputEvent::Kind::keyboard;
  e.key = key;
  e.keyDown = down;
  e.modifiers = modifiers;
  e.unicode = std::move(unicode);
  return e;
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

}  // namespace

std::uint32_t modifierKeys(const std::optional<std::vector<Modifier>>& modifiers) {
  namespace M = platform::ModifierKeys;
  std::uint32_t out = 0;
  if (!modifiers) return out;
  for (Modifier m : *modifiers) {
    switch (m) {
      case Modifier::shift:
        out |= M::shift;
        break;
      case Modifier::control:
        out |= M::control;
        break;
      case Modifier::alt:
        out |= M::alt;
        break;
      case Modifier::meta:
        out |= M::meta;
        break;
    }
  }
  return out;
}

void key(platform::WindowServer& ws, platform::Key k, std::uint32_t modifiers,
         const Cancellation::Token& cancellation) {
  cancellation.check();
  auto source = ws.createEventSource();
  if (!ws.post(*source, keyboard(k, true, modifiers))) fail("could not create a keyboard event");
  pace();
  if (!ws.post(*source, keyboard(k, false, modifiers))) fail("could not create a keyboard event");
  pace();
}

void type(platform::WindowServer& ws, std::string_view text, const Cancellation::Token& cancellation) {
  if (text.empty()) return;
  auto source = ws.createEventSource();
  std::u16string chunk;
  chunk.reserve(kChunkUnits);
  auto flush = [&] {
    if (chunk.empty()) return;
    cancellation.check();
    if (!ws.post(*source, keyboard(platform::Key::none, true, 0, chunk))) fail("could not create a keyboard event");
    pace();
    if (!ws.post(*source, keyboard(platform::Key::none, false, 0, chunk))) fail("could not create a keyboard event");
    pace();
    chunk.clear();
  };
  std::u16string units = utf16FromUtf8(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (unit == u'\r' || unit == u'\n' || unit == u'\t') {
      flush();
      key(ws, unit == u'\t' ? platform::Key::tab : platform::Key::returnKey, 0, cancellation);
      if (unit == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') ++i;
      continue;
    }
    // Keep a surrogate pair in one chunk.
    if (isHighSurrogate(unit) && chunk.size() == kChunkUnits - 1) flush();
    chunk += unit;
    if (chunk.size() == kChunkUnits) flush();
  }
  flush();
}

void scroll(platform::WindowServer& ws, PointF at, ScrollDirection direction, double amount,
            const Cancellation::Token& cancellation) {
  auto source = ws.createEventSource();
  ws.post(*source, mouse(MouseEventType::moved, MouseButtonNumber::left, at, 0));
  pace();
  std::int64_t ticks = std::max<std::int64_t>(1, Geometry::roundHalfAway(std::fabs(amount)));
  std::int32_t vertical = 0, horizontal = 0;
  switch (direction) {
    case ScrollDirection::up:
      vertical = 3;
      break;
    case ScrollDirection::down:
      vertical = -3;
      break;
    case ScrollDirection::left:
      horizontal = 3;
      break;
    case ScrollDirection::right:
      horizontal = -3;
      break;
  }
  for (std::int64_t i = 0; i < ticks; ++i) {
    cancellation.check();
    InputEvent e;
    e.kind = InputEvent::Kind::scrollWheel;
    e.location = at;
    e.verticalLines = vertical;
    e.horizontalLines = horizontal;
    if (!ws.post(*source, e)) fail("could not create a scroll event");
    pace();
  }
}

void click(platform::WindowServer& ws, PointF at, MouseButton button, std::uint32_t f, std::int64_t clickCount,
           const Cancellation::Token& cancellation) {
  ButtonTypes t = typesOf(button);
  auto source = ws.createEventSource();
  ws.post(*source, mouse(MouseEventType::moved, t.number, at, f));
  pace();
  for (std::int64_t n = 1; n <= std::max<std::int64_t>(1, clickCount); ++n) {
    cancellation.check();
    if (!ws.post(*source, mouse(t.down, t.number, at, f, n))) fail("could not create a mouse event");
    pace();
    if (!ws.post(*source, mouse(t.up, t.number, at, f, n))) fail("could not create a mouse event");
    pace();
  }
}

void focusingClick(platform::WindowServer& ws, PointF at, const Cancellation::Token& cancellation) {
  auto source = ws.createEventSource();
  ws.post(*source, mouse(MouseEventType::moved, MouseButtonNumber::left, at, 0));
  pace();
  cancellation.check();
  if (!ws.post(*source, mouse(MouseEventType::leftDown, MouseButtonNumber::left, at, 0, 1)))
    fail("could not create a mouse event");
  pace();
  if (!ws.post(*source, mouse(MouseEventType::leftUp, MouseButtonNumber::left, at, 0, 1)))
    fail("could not create a mouse event");
  pace();
}

int dragSteps(std::optional<std::int64_t> durationMs) {
  double raw = durationMs ? static_cast<double>(*durationMs) / 1000.0 / 0.008 : 31.25;
  double steps = std::trunc(raw);
  return static_cast<int>(std::clamp(steps, 8.0, 120.0));
}

void drag(platform::WindowServer& ws, PointF from, PointF to, MouseButton button, std::uint32_t f,
          std::optional<std::int64_t> durationMs, const Cancellation::Token& cancellation) {
  ButtonTypes t = typesOf(button);
  int steps = dragSteps(durationMs);
  auto source = ws.createEventSource();
  if (!ws.post(*source, mouse(MouseEventType::moved, t.number, from, f))) fail("could not create a drag event");
  pace();
  if (!ws.post(*source, mouse(t.down, t.number, from, f))) fail("could not create a drag event");
  pace();
  PointF last = from;
  try {
    for (int i = 1; i <= steps; ++i) {
      cancellation.check();
      double k = static_cast<double>(i) / static_cast<double>(steps);
      PointF step{from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k};
      if (!ws.post(*source, mouse(t.dragged, t.number, step, f))) fail("could not create a drag event");
      last = step;
      pace();
    }
    if (!ws.post(*source, mouse(t.dragged, t.number, to, f))) fail("could not create a drag event");
    last = to;
    pace();
  } catch (...) {
    // Release where the pointer is, so the button is not left held down.
    ws.post(*source, mouse(t.up, t.number, last, f));
    throw;
  }
  if (!ws.post(*source, mouse(t.up, t.number, to, f))) fail("could not create a drag event");
  pace();
}

void pointerMove(platform::WindowServer& ws, PointF at, std::optional<std::int64_t> settleMs,
                 const Cancellation::Token& cancellation) {
  auto source = ws.createEventSource();
  if (!ws.post(*source, mouse(MouseEventType::moved, MouseButtonNumber::left, at, 0)))
    fail("could not create a mouse-move event");
  double settle = settleMs ? static_cast<double>(*settleMs) / 1000.0 : 0.0;
  for (double elapsed = 0; settle > 0 && elapsed < settle; elapsed += 0.05) {
    cancellation.check();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(settle - elapsed, 0.05)));
  }
}

}  // namespace tessel::Synthesizer
