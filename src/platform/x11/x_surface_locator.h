#pragma once
// Where X11 puts the windows that AT-SPI extents are placed through: the
// managed client windows of a process (with the window manager's frame and
// the toolkit's declared margins) and its override-redirect popups, the
// stacking order for hit tests, and the owner of the active window.

#include "platform/atspi/atspi_surface_locator.h"
#include "platform/workspace.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_window_server.h"

namespace tessel::x11 {

class XSurfaceLocator final : public atspi::SurfaceLocator {
 public:
  XSurfaceLocator(XDisplay& x, XWindowServer& windows, platform::Workspace& workspace)
      : x_(x), windows_(windows), workspace_(workspace) {}

  // The managed windows on screen, front to back; empty when the display
  // cannot be reached.
  std::vector<platform::WindowDescription> windowsFrontToBack() override;
  std::optional<Pid> frontmostPid() override;
  // The process's viewable managed client windows, front to back, then its
  // viewable override-redirect children of the root, topmost first.
  std::vector<atspi::ClientSurface> surfacesOf(Pid pid) override;

 private:
  XDisplay& x_;
  XWindowServer& windows_;
  platform::Workspace& workspace_;
};

}  // namespace tessel::x11
