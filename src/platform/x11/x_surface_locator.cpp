// A process's surfaces, the stacking order and the active window's owner,
// as the AT-SPI layer asks for them.

#include "platform/x11/x_surface_locator.h"

#include <X11/Xatom.h>

#include <array>

#include "platform/x11/x_window_tree.h"

namespace tessel::x11 {

std::vector<platform::WindowDescription> XSurfaceLocator::windowsFrontToBack() {
  return windows_.onScreenWindows().value_or(std::vector<platform::WindowDescription>{});
}

std::optional<Pid> XSurfaceLocator::frontmostPid() {
  auto front = workspace_.frontmostApplication();
  if (!front) return std::nullopt;
  return front->pid;
}

std::vector<atspi::ClientSurface> XSurfaceLocator::surfacesOf(Pid pid) {
  XDisplay::Lock d(x_);
  std::vector<atspi::ClientSurface> out;
  if (!d) return out;
  Display* dpy = d.get();
  Window root = DefaultRootWindow(dpy);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  for (const auto& c : managedWindows(dpy)) {
    if (!c.viewable || !c.pid || *c.pid != pid) continue;
    XWindowAttributes a;
    int x = 0, y = 0;
    Window child = 0;
    if (!XGetWindowAttributes(dpy, c.client, &a) || !XTranslateCoordinates(dpy, c.client, root, 0, 0, &x, &y, &child))
      continue;
    atspi::ClientSurface s;
    s.bounds = platform::PointRect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(a.width),
                                   static_cast<double>(a.height)};
    s.frame = c.bounds;
    if (auto t = stringProperty(dpy, c.client, XInternAtom(dpy, "_NET_WM_NAME", False), utf8))
      s.title = *t;
    else if (auto t2 = stringProperty(dpy, c.client, XA_WM_NAME, XA_STRING))
      s.title = *t2;
    if (auto e = cardinalProperty(dpy, c.client, XInternAtom(dpy, "_GTK_FRAME_EXTENTS", False), XA_CARDINAL);
        e && e->size() == 4) {
      s.frameExtents = std::array<int, 4>{static_cast<int>((*e)[0]), static_cast<int>((*e)[1]),
                                          static_cast<int>((*e)[2]), static_cast<int>((*e)[3])};
    }
    out.push_back(std::move(s));
  }
  // Popups are the root's override-redirect children, topmost last.
  Window rootReturn, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, root, &rootReturn, &parent, &children, &n)) {
    for (unsigned int i = n; i-- > 0;) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, children[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
      auto owner = windowPid(dpy, children[i]);
      if (!owner || static_cast<Pid>(*owner) != pid) continue;
      atspi::ClientSurface s;
      s.bounds = platform::PointRect{static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.width),
                                     static_cast<double>(a.height)};
      s.frame = s.bounds;
      s.popup = true;
      out.push_back(std::move(s));
    }
    if (children) XFree(children);
  }
  return out;
}

}  // namespace tessel::x11
