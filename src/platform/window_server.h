#pragma once
// Display, event and window-image services of the window server. Global
// coordinates are points with the origin at the top left of the main
// display and y growing downwards.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/keys.h"
#include "platform/types.h"

namespace tessel::platform {

using DisplayId = std::uint32_t;

struct PointRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PointRect&) const = default;
};

// One active display as the window server describes it.
struct DisplayDescription {
  DisplayId id = 0;
  PointRect bounds;  // global points
  // The current mode's width in points and in pixels; absent when the
  // display has no current mode.
  std::optional<double> modePointWidth;
  std::optional<double> modePixelWidth;
};

struct PointF {
  double x = 0, y = 0;
  bool operator==(const PointF&) const = default;
};

// What a mouse event does, and with which button.
enum class MouseEventType {
  leftDown,
  leftUp,
  rightDown,
  rightUp,
  moved,
  leftDragged,
  rightDragged,
  otherDown,
  otherUp,
  otherDragged,
};
enum class MouseButtonNumber { left, right, center };

// One synthesized input event, as a typed record.
struct InputEvent {
  enum class Kind { mouse, keyboard, scrollWheel } kind = Kind::mouse;
  // mouse
  MouseEventType mouseType = MouseEventType::moved;
  MouseButtonNumber button = MouseButtonNumber::left;
  PointF location;              // also the location of a scroll-wheel event
  std::int64_t clickState = 0;  // 0: not set
  // keyboard
  Key key = Key::none;
  bool keyDown = false;
  std::u16string unicode;  // the event's Unicode string; empty: none
  // scroll wheel, in lines
  std::int32_t verticalLines = 0;
  std::int32_t horizontalLines = 0;
  // all kinds: the modifier keys held (ModifierKeys)
  std::uint32_t modifiers = 0;
};

// Whether an application has taken the input posted to it (awaitInputTaken).
enum class InputTaken { taken, notAnswered, unknown };

// A fresh private event source; one per synthesized sequence.
class EventSource {
 public:
  virtual ~EventSource() = default;
};

// One on-screen window as the window server describes it. A field the
// description lacks (or holds with another type) is absent.
struct WindowDescription {
  std::optional<Pid> ownerPid;
  std::optional<std::uint32_t> number;
  std::optional<PointRect> bounds;  // global points
};

enum class ImageResolution { best, nominal };

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // Whether screen contents may be captured. Never prompts.
  virtual bool preflightScreenCaptureAccess() = 0;
  // Asks the user (the system's prompt); true only if already granted.
  virtual bool requestScreenCaptureAccess() = 0;

  // On-screen windows, front to back, desktop elements excluded; nullopt
  // when the window server gives no list.
  virtual std::optional<std::vector<WindowDescription>> onScreenWindows() = 0;
  // Everything on screen within the rectangle (global points), at best
  // resolution; nullopt when it cannot be captured.
  virtual std::optional<Image> screenImage(const PointRect& rect) = 0;
  // Exactly the listed windows, composited in stacking order within the
  // rectangle; nominal resolution is one pixel per point. An empty list or
  // a failure gives nullopt.
  virtual std::optional<Image> windowsImage(const std::vector<std::uint32_t>& windowNumbers, const PointRect& rect,
                                            ImageResolution resolution) = 0;
  // The rectangle (global points, best resolution) as the screen shows it
  // with only the listed windows among the on-screen ones, the others left
  // out. By default the listed windows' composite alone, so the desktop is
  // left out as well; a window server that can show what lies beneath the
  // left-out windows, desktop included, answers that. An empty list or a
  // failure may give nullopt.
  virtual std::optional<Image> filteredScreenImage(const std::vector<std::uint32_t>& windowNumbers,
                                                   const PointRect& rect) {
    return windowsImage(windowNumbers, rect, ImageResolution::best);
  }

  // Whether the window server can leave windows out of a capture
  // (filteredScreenImage). One that cannot (sway) captures the screen as it
  // is, and the core names the windows it could not leave out.
  virtual bool leavesWindowsOut() { return true; }

  // The active displays in the window server's order; nullopt when the
  // window server answers with an error.
  virtual std::optional<std::vector<DisplayDescription>> activeDisplays() = 0;
  virtual DisplayId mainDisplayId() = 0;

  // The name of the display whose connection was lost (its server went away
  // after the helper had reached it) and is being re-established; nullopt
  // while the display answers, and on a window server whose connection
  // cannot be lost. Tries to connect again first, so the answer turns to
  // nullopt as soon as the display is back. Waits only for a call in flight
  // on the same connection, or for a returning server's greeting.
  virtual std::optional<std::string> lostDisplayConnection() { return std::nullopt; }

  // The pointer's location in global points; nullopt when it cannot be read.
  virtual std::optional<PointF> pointerLocation() = 0;

  // Events enter the input stream in posting order. post answers false when
  // the event could not be created (nothing is posted then). A source is
  // never null.
  virtual std::unique_ptr<EventSource> createEventSource() = 0;
  virtual bool post(EventSource& source, const InputEvent& event) = 0;

  // Waits until the application that has the keyboard focus has taken the
  // input posted before the call, by a round trip that application answers
  // only after reading that input: `taken` once it answered, `notAnswered`
  // when it did not within the timeout, `unknown` when it cannot be told (no
  // application has the focus, or it answers no such round trip). A window
  // server that delivers posted events at once answers `taken`.
  virtual InputTaken awaitInputTaken(std::chrono::milliseconds timeout) {
    (void)timeout;
    return InputTaken::unknown;
  }
};

}  // namespace tessel::platform
