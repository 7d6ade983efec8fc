#pragma once
// The window server on X11: XRandR monitors as displays (scale 1), XTest
// for input, EWMH for the window list, Composite for window images.

#include "platform/window_server.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_shm_grab.h"
#include "platform/x11/x_surface.h"

namespace tessel::x11 {

class XWindowServer final : public platform::WindowServer {
 public:
  explicit XWindowServer(XDisplay& x) : x_(x) {}

  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override { return preflightScreenCaptureAccess(); }
  std::optional<std::vector<platform::DisplayDescription>> activeDisplays() override;
  platform::DisplayId mainDisplayId() override;
  std::optional<platform::PointF> pointerLocation() override;
  std::unique_ptr<platform::EventSource> createEventSource() override;
  bool post(platform::EventSource& source, const platform::InputEvent& event) override;
  std::optional<std::vector<platform::WindowDescription>> onScreenWindows() override;
  std::optional<platform::Image> screenImage(const platform::PointRect& rect) override;
  std::optional<platform::Image> windowsImage(const std::vector<std::uint32_t>& windowNumbers,
                                              const platform::PointRect& rect,
                                              platform::ImageResolution resolution) override;

  // A process's viewable top-level client windows, front to back.
  std::vector<ClientSurface> surfacesOf(Pid pid);

 private:
  XDisplay& x_;
  bool redirected_ = false;
  ShmGrab shm_;  // used under the connection's lock
};

// The X keysym for a macOS virtual key code, or 0.
unsigned long keysymForKeyCode(std::uint16_t code);

}  // namespace tessel::x11
