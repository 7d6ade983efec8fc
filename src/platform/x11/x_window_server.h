#pragma once
// The window server on X11: XRandR monitors as displays (scale 1), XTest
// for input, EWMH for the window list, Composite and XRender for window
// images. x_displays.cpp holds the displays, x_capture.cpp the images,
// x_input.cpp the input, x_window_server.cpp the window list.

#include "platform/window_server.h"
#include "platform/x11/x_compose.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_shm_grab.h"

namespace tessel::x11 {

class XWindowServer final : public platform::WindowServer {
 public:
  explicit XWindowServer(XDisplay& x) : x_(x) {}

  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override { return preflightScreenCaptureAccess(); }
  std::optional<std::vector<platform::DisplayDescription>> activeDisplays() override;
  platform::DisplayId mainDisplayId() override;
  std::optional<std::string> lostDisplayConnection() override { return x_.lost(); }
  std::optional<platform::PointF> pointerLocation() override;
  std::unique_ptr<platform::EventSource> createEventSource() override;
  bool post(platform::EventSource& source, const platform::InputEvent& event) override;
  // The round trip is the window manager's ping (_NET_WM_PING) to the
  // client window that has the input focus, sent once the server has
  // handled every event posted before: the client reads its events in
  // order, so its answer comes after it read those events. `unknown` for a
  // client that does not offer the ping (an xterm).
  platform::InputTaken awaitInputTaken(std::chrono::milliseconds timeout) override;
  std::optional<std::vector<platform::WindowDescription>> onScreenWindows() override;
  std::optional<platform::Image> screenImage(const platform::PointRect& rect) override;
  // Exactly the listed windows, with the menus and pop-ups their owners
  // show, on a transparent background.
  std::optional<platform::Image> windowsImage(const std::vector<std::uint32_t>& windowNumbers,
                                              const platform::PointRect& rect,
                                              platform::ImageResolution resolution) override;
  // The screen's own pixels, except where windows that are not kept (and
  // their owners' menus and pop-ups) were: there, what lies beneath them.
  std::optional<platform::Image> filteredScreenImage(const std::vector<std::uint32_t>& keep,
                                                     const platform::PointRect& rect) override;

  // Readies what a first capture would otherwise set up on its way: the
  // connection, Composite's redirection, and the shared-memory segment at
  // the screen's size with its pages in place on both sides.
  void prepareCaptures();

 private:
  // Redirects the root's children and checks the extensions window images
  // need, once per connection; false when the server lacks one.
  bool prepareComposition(Display* display, unsigned generation);
  // The screen's pixels within `area` into `out` (area-sized); parts off
  // the screen stay as they were.
  bool grabScreen(Display* display, unsigned generation, const Box& area, platform::Image& out);
  // Reads the composition's pixels within `parts` (root coordinates) into
  // `out`, whose top left is `origin`'s.
  bool readComposition(Display* display, unsigned generation, const Composition& composition, bool alpha,
                       const std::vector<Box>& parts, const Box& origin, platform::Image& out);

  XDisplay& x_;
  unsigned preparedFor_ = 0;  // the connection generation prepared; 0: none
  bool prepared_ = false;
  ShmGrab shm_;  // used under the connection's lock
};

}  // namespace tessel::x11
