/*
 * Builds images of screen areas inside the X server. A Composition owns a pixmap and an XRender
 * picture covering one area, optionally clipped by an XFixes region. Callers draw the root
 * background and then windows into it from their Composite pixmaps, and coordinates given in root
 * space are shifted by the area's origin. drawWindow narrows the clip to a window's shape for its
 * one composite and then restores the stored clip, so clipTo's region applies to every later draw.
 */
#include "platform/x11/x_compose.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <string>

#include "platform/x11/x_display.h"

namespace tessel::x11 {

bool compositingManagerRunning(Display* d) {
  // The selection for screen 0 is _NET_WM_CM_S0; any owner counts as a compositing manager.
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
}

Composition::Composition(Display* display, Box area, bool alpha) : display_(display), area_(area) {
  // An empty area or a missing format leaves picture_ at 0, so valid() is false and every draw
  // returns early.
  if (area.empty()) return;
  int screen = DefaultScreen(display);
  Window root = DefaultRootWindow(display);
  XRenderPictFormat* format = alpha ? XRenderFindStandardFormat(display, PictStandardARGB32)
                                    : XRenderFindVisualFormat(display, DefaultVisual(display, screen));
  if (!format) return;
  pixmap_ = XCreatePixmap(display, root, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                          static_cast<unsigned>(alpha ? 32 : DefaultDepth(display, screen)));
  picture_ = XRenderCreatePicture(display, pixmap_, format, 0, nullptr);
  if (alpha) {
    // PictOpSrc writes transparent black over the whole pixmap, whose contents start undefined.
    XRenderColor clear{0, 0, 0, 0};
    XRenderFillRectangle(display, PictOpSrc, picture_, &clear, 0, 0, static_cast<unsigned>(area.width),
                         static_cast<unsigned>(area.height));
  }
}

Composition::~Composition() {
  if (clip_) XFixesDestroyRegion(display_, clip_);
  if (picture_) XRenderFreePicture(display_, picture_);
  if (pixmap_) XFreePixmap(display_, pixmap_);
}

void Composition::clipTo(const std::vector<Box>& parts) {
  if (!valid()) return;
  if (clip_) XFixesDestroyRegion(display_, clip_);
  clip_ = 0;
  if (parts.empty()) {
    // Region 0 removes the clip, so the whole pixmap can be drawn.
    XFixesSetPictureClipRegion(display_, picture_, 0, 0, 0);
    return;
  }
  std::vector<XRectangle> rects;
  for (const auto& p : parts) {
    // Parts are cut to the area and shifted into pixmap coordinates: a part at (110, 50) of 40×20
    // in an area at (100, 40) becomes (10, 10) of 40×20. If no part overlaps, the region is empty
    // and nothing gets drawn.
    Box b = p.intersect(area_);
    if (b.empty()) continue;
    rects.push_back(XRectangle{static_cast<short>(b.x - area_.x), static_cast<short>(b.y - area_.y),
                               static_cast<unsigned short>(b.width), static_cast<unsigned short>(b.height)});
  }
  clip_ = XFixesCreateRegion(display_, rects.data(), static_cast<int>(rects.size()));
  XFixesSetPictureClipRegion(display_, picture_, 0, 0, clip_);
}

void Composition::clipWithin(XserverRegion extra) {
  // Intersects extra with the stored clip in place, changing the caller's region; with no stored
  // clip, extra alone applies.
  if (clip_) XFixesIntersectRegion(display_, extra, extra, clip_);
  XFixesSetPictureClipRegion(display_, picture_, 0, 0, extra);
}

void Composition::drawRootBackground() {
  if (!valid()) return;
  Display* d = display_;
  Window root = DefaultRootWindow(d);
  int screen = DefaultScreen(d);
  Pixmap background = 0;
  // Tried in order; the first that names a live pixmap of the screen's depth is used.
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    auto id = cardinalProperty(d, root, XInternAtom(d, name, False), XA_PIXMAP);
    if (!id || id->empty() || !(*id)[0]) continue;
    // A setter that exited may leave the property naming a freed pixmap.
    Window r;
    int x, y;
    unsigned w, h, border, depth;
    // XGetGeometry fails for a freed pixmap, and the depth must match the default visual's format
    // used below.
    if (XGetGeometry(d, static_cast<Pixmap>((*id)[0]), &r, &x, &y, &w, &h, &border, &depth) &&
        static_cast<int>(depth) == DefaultDepth(d, screen)) {
      background = static_cast<Pixmap>((*id)[0]);
      break;
    }
  }
  if (!background) {
    drawRootOwnBackground();
    return;
  }
  XRenderPictureAttributes repeat{};
  repeat.repeat = RepeatNormal;  // tiled from the root's origin, as the server draws it
  Picture source =
      XRenderCreatePicture(d, background, XRenderFindVisualFormat(d, DefaultVisual(d, screen)), CPRepeat, &repeat);
  // The source is read at the area's root position, so the tiling lines up with the screen.
  XRenderComposite(d, PictOpSrc, source, 0, picture_, area_.x, area_.y, 0, 0, 0, 0, static_cast<unsigned>(area_.width),
                   static_cast<unsigned>(area_.height));
  XRenderFreePicture(d, source);
}

void Composition::drawRootOwnBackground() {
  // The server paints a window whose background is its parent's with the
  // root's background, whatever it is (a colour, a pattern, a pixmap), and
  // Composite keeps what it painted like any window's contents. Lowest of
  // the root's children, it shows only where the desktop shows anyway.
  Display* d = display_;
  const auto width = static_cast<unsigned>(area_.width), height = static_cast<unsigned>(area_.height);
  XSetWindowAttributes a{};
  a.background_pixmap = ParentRelative;
  a.override_redirect = True;
  Window probe = XCreateWindow(d, DefaultRootWindow(d), area_.x, area_.y, width, height, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixmap | CWOverrideRedirect, &a);
  XLowerWindow(d, probe);
  XMapWindow(d, probe);
  // The probe's Composite pixmap starts at the area's origin, so it is copied to the pixmap at (0,
  // 0); the probe is destroyed once its contents are copied.
  Pixmap painted = XCompositeNameWindowPixmap(d, probe);
  Picture source =
      XRenderCreatePicture(d, painted, XRenderFindVisualFormat(d, DefaultVisual(d, DefaultScreen(d))), 0, nullptr);
  XRenderComposite(d, PictOpSrc, source, 0, picture_, 0, 0, 0, 0, 0, 0, width, height);
  XRenderFreePicture(d, source);
  XFreePixmap(d, painted);
  XDestroyWindow(d, probe);
}

void Composition::drawWindow(const TopLevel& w, bool blend) {
  if (!valid()) return;
  Box part = w.outer.intersect(area_);
  if (part.empty()) return;
  XRenderPictFormat* format = XRenderFindVisualFormat(display_, w.visual);
  if (!format) return;
  Pixmap contents = XCompositeNameWindowPixmap(display_, w.window);
  if (!contents) return;
  Picture source = XRenderCreatePicture(display_, contents, format, 0, nullptr);
  // Only what the window shows: its bounding shape (its rectangle unless it
  // is shaped), given relative to its inside corner.
  XserverRegion shape = XFixesCreateRegionFromWindow(display_, w.window, WindowRegionBounding);
  // A window with outer corner (200, 100) and border 1, in an area at (100, 40), has its shape
  // moved by (101, 61).
  XFixesTranslateRegion(display_, shape, w.outer.x + w.border - area_.x, w.outer.y + w.border - area_.y);
  clipWithin(shape);
  // Source offsets are from the window's outer corner and destination offsets from the area's, so
  // only the overlapping part is composited.
  XRenderComposite(display_, blend ? PictOpOver : PictOpSrc, source, 0, picture_, part.x - w.outer.x,
                   part.y - w.outer.y, 0, 0, part.x - area_.x, part.y - area_.y, static_cast<unsigned>(part.width),
                   static_cast<unsigned>(part.height));
  // Puts back the stored clip, which clipWithin replaced for this one draw.
  XFixesSetPictureClipRegion(display_, picture_, 0, 0, clip_);
  XFixesDestroyRegion(display_, shape);
  XRenderFreePicture(display_, source);
  XFreePixmap(display_, contents);
}

}  // namespace tessel::x11
