#include "platform/x11/x_overlay.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/linux/overlay_marks.h"
#include "platform/x11/x_display.h"

namespace tessel::x11 {

using linuxdesk::paintMarks;

XOverlay::~XOverlay() {
  if (display_ && !broken_) XCloseDisplay(display_);
}

void XOverlay::dropIfLost() {
  if (!display_ || !broken_) return;
  display_ = nullptr;
  window_ = 0;
  visual_ = nullptr;
  colormap_ = 0;
  visible_ = false;
  broken_ = false;
}

bool XOverlay::open() {
  dropIfLost();
  if (display_) return true;
  display_ = XOpenDisplay(nullptr);
  if (!display_) return false;
  surviveServerLoss(display_, broken_);
  return true;
}

std::vector<platform::PointRect> XOverlay::screenFrames() {
  std::vector<platform::PointRect> out;
  if (!open()) return out;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &n);
  if (!monitors) return out;
  int main = 0;
  for (int i = 0; i < n; ++i)
    if (monitors[i].primary) main = i;
  if (n > 0) mainTop_ = monitors[main].y + monitors[main].height;
  // Bottom-left coordinates, the main monitor first.
  auto frame = [&](const XRRMonitorInfo& m) {
    return platform::PointRect{static_cast<double>(m.x), mainTop_ - m.y - m.height, static_cast<double>(m.width),
                               static_cast<double>(m.height)};
  };
  if (n > 0) out.push_back(frame(monitors[main]));
  for (int i = 0; i < n; ++i)
    if (i != main) out.push_back(frame(monitors[i]));
  XRRFreeMonitors(monitors);
  return out;
}

std::optional<double> XOverlay::mainScreenBackingScale() {
  if (!open()) return std::nullopt;
  return 1.0;  // no per-monitor scaling on X11
}

void XOverlay::place() {
  double rootTop = mainTop_ - frame_.y - frame_.height;
  XMoveResizeWindow(display_, window_, static_cast<int>(frame_.x), static_cast<int>(rootTop),
                    static_cast<unsigned>(std::max(1.0, frame_.width)),
                    static_cast<unsigned>(std::max(1.0, frame_.height)));
}

bool XOverlay::createPanel(const platform::PointRect& frame, double) {
  if (!open()) return false;
  XVisualInfo info;
  if (!XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &info)) return false;
  visual_ = info.visual;
  colormap_ = XCreateColormap(display_, DefaultRootWindow(display_), visual_, AllocNone);
  XSetWindowAttributes a{};
  a.override_redirect = True;  // no window manager frame, never focused
  a.colormap = colormap_;
  a.background_pixel = 0;
  a.border_pixel = 0;
  frame_ = frame;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 32, InputOutput, visual_,
                          CWOverrideRedirect | CWColormap | CWBackPixel | CWBorderPixel, &a);
  if (!window_) return false;
  long pid = getpid();
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XStoreName(display_, window_, "tessel-computer-use overlay");
  // Clicks go through: an empty input shape.
  XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  place();
  XFlush(display_);
  return true;
}

void XOverlay::setPanelFrame(const platform::PointRect& frame) {
  frame_ = frame;
  if (window_) {
    place();
    XFlush(display_);
  }
}

void XOverlay::draw(const platform::OverlayMarks& marks) {
  if (!window_) return;
  marks_ = marks;
  // An unmapped window keeps no pixels: the marks are painted once the
  // panel is in front (and again on every draw while it is).
  if (visible_) paintWindow();
}

void XOverlay::paintWindow() {
  if (!window_ || !marks_) return;
  const platform::OverlayMarks& marks = *marks_;
  const int w = static_cast<int>(std::max(1.0, frame_.width)), h = static_cast<int>(std::max(1.0, frame_.height));
  // The window's shape: exactly the marks, so no compositor is needed.
  cairo_surface_t* maskSurface = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
  cairo_t* mcr = cairo_create(maskSurface);
  paintMarks(mcr, marks, h, true);
  cairo_destroy(mcr);
  cairo_surface_flush(maskSurface);
  int stride = cairo_image_surface_get_stride(maskSurface);
  const unsigned char* bits = cairo_image_surface_get_data(maskSurface);
  // Cairo's A1 rows are 32-bit words, least significant bit first on this
  // machine, which is the X bitmap order Xlib expects here.
  std::vector<char> data(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
  std::copy(bits, bits + data.size(), data.begin());
  XImage* image = XCreateImage(display_, visual_, 1, XYBitmap, 0, data.data(), static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 32, stride);
  image->byte_order = LSBFirst;
  image->bitmap_bit_order = LSBFirst;
  Pixmap mask = XCreatePixmap(display_, window_, static_cast<unsigned>(w), static_cast<unsigned>(h), 1);
  // Set bits of a bitmap are drawn in the GC's foreground: 1 means inside.
  XGCValues values{};
  values.foreground = 1;
  values.background = 0;
  GC gc = XCreateGC(display_, mask, GCForeground | GCBackground, &values);
  XPutImage(display_, mask, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(display_, gc);
  image->data = nullptr;
  XDestroyImage(image);
  cairo_surface_destroy(maskSurface);
  XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, mask, ShapeSet);
  XFreePixmap(display_, mask);

  cairo_surface_t* surface = cairo_xlib_surface_create(display_, window_, visual_, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  paintMarks(cr, marks, h, false);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  XFlush(display_);
}

void XOverlay::bringToFront() {
  if (!window_) return;
  XMapRaised(display_, window_);
  XSync(display_, False);
  visible_ = true;
  paintWindow();
}

void XOverlay::orderOut() {
  if (!window_) return;
  XUnmapWindow(display_, window_);
  XFlush(display_);
  visible_ = false;
}

}  // namespace tessel::x11
