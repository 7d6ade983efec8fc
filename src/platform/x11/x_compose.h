#pragma once
// Pictures put together in the X server from the top-level windows' own
// contents. Composite keeps every child of the root in an off-screen pixmap
// (once the root's children are redirected), whole even where others cover
// it; XRender draws those pixmaps, bottom to top, into one pixmap that is
// read back once. Nothing is drawn on the screen and no pixel crosses the
// socket until the read.

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <vector>

#include "platform/x11/x_window_tree.h"

namespace tessel::x11 {

// Whether a compositing manager draws the screen: then windows with an
// alpha channel are blended over what lies beneath them. Without one the
// server copies every window's pixels as they are, alpha or not.
bool compositingManagerRunning(Display* display);

// A pixmap covering `area` (root coordinates) that windows are drawn into.
// With `alpha` it is 32-bit ARGB (premultiplied, transparent at first);
// otherwise it has the root's depth and visual, so it reads back like the
// screen. Every call is a request without a reply: a window that went away
// meanwhile only leaves its part undrawn.
class Composition {
 public:
  Composition(Display* display, Box area, bool alpha);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  bool valid() const { return picture_ != 0; }
  const Box& area() const { return area_; }
  Pixmap pixmap() const { return pixmap_; }

  // From now on only these parts (root coordinates) are drawn; none: all.
  void clipTo(const std::vector<Box>& parts);
  // The desktop's background: the pixmap desktop setters publish on the
  // root (_XROOTPMAP_ID, ESETROOT_PMAP_ID) when one is set and alive,
  // otherwise the root window's own background. The root's children must
  // be redirected; for that moment a window of the helper's sits at the
  // bottom of the stack, so the caller should hold the server.
  void drawRootBackground();
  // The window's Composite pixmap at its place, within its bounding shape.
  // `blend`: composed over what is there by its alpha (a window with an
  // alpha channel under a compositing manager); otherwise copied.
  void drawWindow(const TopLevel& window, bool blend);

 private:
  void clipWithin(XserverRegion extra);
  void drawRootOwnBackground();
  Display* display_;
  Box area_;
  Pixmap pixmap_ = 0;
  Picture picture_ = 0;
  XserverRegion clip_ = 0;  // in the pixmap's coordinates; 0: none
};

}  // namespace tessel::x11
