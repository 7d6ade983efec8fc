#include "platform/x11/x_window_list.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstring>

#include "platform/x11/x_window_tree.h"

namespace tessel::x11 {
namespace {

struct ClientWindow {
  Window window;
  linuxdesk::ManagedWindow described;
};

// The windows the window manager manages; only those of one process when
// `only` is given (the others are not described).
std::vector<ClientWindow> clients(Display* d, std::optional<Pid> only) {
  std::vector<ClientWindow> out;
  Window root = DefaultRootWindow(d);
  auto list = cardinalProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW);
  if (!list) return out;
  Atom gtkId = XInternAtom(d, "_GTK_APPLICATION_ID", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned long id : *list) {
    const auto w = static_cast<Window>(id);
    auto pid = windowPid(d, w);
    if (!pid || (only && static_cast<Pid>(*pid) != *only)) continue;
    linuxdesk::ManagedWindow m;
    m.pid = static_cast<Pid>(*pid);
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_name) m.resName = hint.res_name;
      if (hint.res_class) m.resClass = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (auto app = stringProperty(d, w, gtkId, utf8)) m.appId = *app;
    out.push_back(ClientWindow{w, std::move(m)});
  }
  return out;
}

}  // namespace

std::optional<std::vector<linuxdesk::ManagedWindow>> XWindowList::managedWindows(std::optional<Pid> only) {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  std::vector<linuxdesk::ManagedWindow> out;
  for (auto& c : clients(d.get(), only)) out.push_back(std::move(c.described));
  return out;
}

std::optional<Pid> XWindowList::activeWindowOwner() {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  Display* dpy = d.get();
  auto active = cardinalProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  for (const auto& c : clients(dpy, std::nullopt))
    if (c.window == static_cast<Window>((*active)[0])) return c.described.pid;
  return std::nullopt;
}

bool XWindowList::activateWindowOf(Pid pid) {
  XDisplay::Lock d(x_);
  if (!d) return false;
  Display* dpy = d.get();
  for (const auto& c : clients(dpy, pid)) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = c.window;
    e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a pager asks: window managers honour it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
    return true;
  }
  return false;
}

}  // namespace tessel::x11
