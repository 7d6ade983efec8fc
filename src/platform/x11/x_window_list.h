#pragma once
// The managed windows on X11, for the Linux workspace: the window
// manager's client list (EWMH _NET_CLIENT_LIST), each window's pid, GTK
// application id and WM_CLASS; the active window is _NET_ACTIVE_WINDOW,
// and a window is brought to the front by asking the window manager as a
// pager does.

#include "platform/linux/linux_workspace.h"
#include "platform/x11/x_display.h"

namespace tessel::x11 {

class XWindowList final : public linuxdesk::WindowList {
 public:
  explicit XWindowList(XDisplay& x) : x_(x) {}
  std::optional<std::vector<linuxdesk::ManagedWindow>> managedWindows(std::optional<Pid> only) override;
  std::optional<Pid> activeWindowOwner() override;
  bool activateWindowOf(Pid pid) override;

 private:
  XDisplay& x_;
};

}  // namespace tessel::x11
