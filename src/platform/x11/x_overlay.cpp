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

#include "base/utf8.h"
#include "platform/x11/x_display.h"

namespace tessel::x11 {
namespace {

// The system accent blue of the marks.
constexpr double kBlueR = 0.0, kBlueG = 122.0 / 255, kBlueB = 1.0;

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Draws the marks (window coordinates, y down). With mask set, everything
// is drawn opaque so the same paths give the window's shape.
void paint(cairo_t* cr, const platform::OverlayMarks& m, double height, bool mask) {
  auto flipY = [&](double y) { return height - y; };
  if (m.ring) {
    const auto& r = *m.ring;
    double top = flipY(r.y + r.height);
    roundedRect(cr, r.x, top, r.width, r.height, 6);
    if (!mask) {
      cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, 0.1);
      cairo_fill_preserve(cr);
      cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, 1);
    }
    cairo_set_line_width(cr, mask ? 4 : 2);
    cairo_stroke(cr);
  }
  // The arrow: its tip at the pointer, drawn in panel units (y up).
  static const double arrow[][2] = {{0, 0}, {0, -18}, {5, -13.5}, {8.5, -20}, {12, -18.5}, {8.5, -12}, {14, -11.5}};
  double tx = m.pointer.x, ty = flipY(m.pointer.y);
  cairo_move_to(cr, tx + arrow[0][0], ty - arrow[0][1]);
  for (const auto& p : arrow) cairo_line_to(cr, tx + p[0], ty - p[1]);
  cairo_close_path(cr);
  if (!mask) cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, 1);
  cairo_fill_preserve(cr);
  if (!mask) cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_set_line_width(cr, mask ? 3 : 1.5);
  cairo_stroke(cr);
  if (!m.caption.empty()) {
    const auto& c = m.captionFrame;
    double top = flipY(c.y + c.height);
    roundedRect(cr, c.x, top, c.width, c.height, 5);
    if (!mask) cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, 0.92);
    cairo_fill(cr);
    if (mask) return;
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 12);
    std::string text = fittedCaption(cr, m.caption, c.width - 12);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_move_to(cr, c.x + (c.width - ext.x_advance) / 2, top + c.height / 2 + 4);
    cairo_show_text(cr, text.c_str());
  }
}

}  // namespace

std::string fittedCaption(cairo_t* cr, std::string_view caption, double width) {
  // Nothing wider than the widest box is drawn, so a text from outside
  // (an element's value, a path being typed) is cut to what could show
  // before it is measured at all.
  std::string shown(utf8PrefixCharacters(caption, kCaptionCharactersMeasured));
  if (shown.size() < caption.size()) shown += "\u2026";
  return utf8FitWithEllipsis(shown, width, [cr](std::string_view text) {
    cairo_text_extents_t ext;
    std::string z(text);
    cairo_text_extents(cr, z.c_str(), &ext);
    return ext.x_advance;
  });
}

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
  paint(mcr, marks, h, true);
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
  paint(cr, marks, h, false);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  XFlush(display_);
}

void XOverlay::orderFrontRegardless() {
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
