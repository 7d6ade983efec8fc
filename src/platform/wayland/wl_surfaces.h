#pragma once
// What sway's tree tells the rest of the desktop: where a process's
// windows are (for placing accessible extents), which windows it manages
// (for the workspace), and bringing one to the front.
//
// A native Wayland client is told nothing of where its windows are: its
// toolkit reports extents relative to them, and they are placed through
// the window's rectangle here. An X11 client under XWayland knows its
// place and reports screen coordinates as on X11.

#include "platform/atspi/atspi_surface_locator.h"
#include "platform/linux/linux_workspace.h"
#include "platform/wayland/sway_ipc.h"

namespace tessel::wayland {

class SwaySurfaces final : public atspi::SurfaceLocator, public linuxdesk::WindowList {
 public:
  explicit SwaySurfaces(SwayIpc& sway) : sway_(sway) {}

  // SurfaceLocator
  std::vector<platform::WindowDescription> windowsFrontToBack() override;
  std::optional<Pid> frontmostPid() override;
  // The process's visible windows, focused first. sway lists no popups.
  std::vector<atspi::ClientSurface> surfacesOf(Pid pid) override;
  // True unless the process's windows are X11 ones (XWayland).
  bool extentsRelativeToSurfaces(Pid pid) override;

  // WindowList
  std::optional<std::vector<linuxdesk::ManagedWindow>> managedWindows(std::optional<Pid> only) override;
  std::optional<Pid> activeWindowOwner() override { return frontmostPid(); }
  // sway focuses the process's window (switching to its workspace).
  bool activateWindowOf(Pid pid) override;

 private:
  SwayIpc& sway_;
};

}  // namespace tessel::wayland
