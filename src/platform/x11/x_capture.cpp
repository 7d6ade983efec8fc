// Images on X11: the screen's pixels through the shared-memory grab, window
// images composed with Composite and XRender, and the pixel conversion both
// share. Built with -O3 for the conversion loops.

#include "platform/x11/x_window_server.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>

#include "base/log.h"
#include "platform/x11/x_compose.h"
#include "platform/x11/x_window_tree.h"

namespace tessel::x11 {
namespace {

// Where each channel sits in a pixel value. Images of pixmaps arrive
// without masks (a pixmap has no visual), so they are always given.
struct ChannelMasks {
  unsigned long red = 0, green = 0, blue = 0;
  unsigned long alpha = 0;  // 0: opaque; otherwise premultiplied
};

ChannelMasks masksOf(const Visual* v) { return ChannelMasks{v->red_mask, v->green_mask, v->blue_mask, 0}; }

// XRender's standard 32-bit ARGB.
constexpr ChannelMasks kArgb32{0xFF0000, 0xFF00, 0xFF, 0xFF000000};

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

// Premultiplied colour back to straight colour, as images cross the seam.
void unpremultiply(std::uint8_t* p) {
  unsigned a = p[3];
  if (a == 255) return;
  if (a == 0) {
    p[0] = p[1] = p[2] = 0;
    return;
  }
  for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(std::min(255u, (p[i] * 255u + a / 2) / a));
}

// Copies the image's pixels within `from` (image coordinates) to `out`,
// moved by (dx, dy) and clipped to it.
bool copyPixels(XImage* image, const ChannelMasks& m, Box from, platform::Image& out, int dx, int dy) {
  if (!image) return false;
  from = from.intersect(Box{0, 0, image->width, image->height}).intersect(Box{-dx, -dy, out.width, out.height});
  if (from.empty()) return true;
  auto at = [&](int x, int y) {
    return &out.rgba[(static_cast<std::size_t>(y + dy) * static_cast<std::size_t>(out.width) +
                      static_cast<std::size_t>(x + dx)) *
                     4];
  };
  if (std::endian::native == std::endian::little && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
      m.red == 0xFF0000 && m.green == 0xFF00 && m.blue == 0xFF && (m.alpha == 0 || m.alpha == 0xFF000000)) {
    // The common layout (BGRX or BGRA in memory): whole pixels are moved
    // as words, at the speed of memory; XGetPixel per pixel costs tens of
    // milliseconds on a full screen.
    const std::uint32_t opaque = m.alpha ? 0 : 0xFF000000u;
    for (int y = from.y; y < from.y + from.height; ++y) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) +
                        static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line) +
                        static_cast<std::size_t>(from.x) * 4;
      std::uint8_t* dst = at(from.x, y);
      for (int x = 0; x < from.width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, src + static_cast<std::size_t>(x) * 4, 4);
        v = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16 | opaque;
        std::memcpy(dst + static_cast<std::size_t>(x) * 4, &v, 4);
      }
      if (m.alpha)
        for (int x = 0; x < from.width; ++x) unpremultiply(dst + static_cast<std::size_t>(x) * 4);
    }
    return true;
  }
  for (int y = from.y; y < from.y + from.height; ++y) {
    for (int x = from.x; x < from.x + from.width; ++x) {
      unsigned long px = XGetPixel(image, x, y);
      std::uint8_t* p = at(x, y);
      p[0] = channel(px, m.red);
      p[1] = channel(px, m.green);
      p[2] = channel(px, m.blue);
      p[3] = m.alpha ? channel(px, m.alpha) : 255;
      if (m.alpha) unpremultiply(p);
    }
  }
  return true;
}

// An image for a grab or a composition to fill, not cleared first: each
// writes every pixel (a grab of an area reaching off the screen clears
// what lies outside it itself).
platform::Image imageToFill(int width, int height) {
  platform::Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  return out;
}

Box boxOf(const platform::PointRect& r) {
  return Box{static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
             static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height))};
}

}  // namespace

bool XWindowServer::preflightScreenCaptureAccess() {
  XDisplay::Lock d(x_);
  if (!d) return false;
  XImage* image = XGetImage(d.get(), DefaultRootWindow(d.get()), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  XDestroyImage(image);
  return true;
}

namespace {
// The helper's own overlay (an override-redirect window carrying our pid)
// is never part of a screenshot: it is taken down before the grab. It comes
// back with the next action's announcement. Answers whether any was shown.
bool hideOwnWindows(Display* dpy, const std::vector<TopLevel>& tops, const Box& area) {
  std::vector<Window> menus;
  for (const auto& t : tops)
    if (t.overrideRedirect && !t.outer.intersect(area).empty()) menus.push_back(t.window);
  auto owners = ownersOf(dpy, menus);
  const Pid self = static_cast<Pid>(getpid());
  bool any = false;
  for (std::size_t i = 0; i < menus.size(); ++i) {
    if (owners[i] != self) continue;
    XUnmapWindow(dpy, menus[i]);
    any = true;
  }
  if (any) XSync(dpy, False);
  return any;
}

// Holds the server for the life of the object: what is read of the window
// tree and the screen's pixels under it belong to one moment, so a window
// that moves meanwhile cannot show outside the place it was read at.
class ServerGrab {
 public:
  explicit ServerGrab(Display* d) : d_(d) { XGrabServer(d_); }
  ~ServerGrab() {
    XUngrabServer(d_);
    XFlush(d_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* d_;
};
}  // namespace

bool XWindowServer::prepareComposition(Display* dpy, unsigned generation) {
  if (preparedFor_ == generation) return prepared_;
  preparedFor_ = generation;
  int event = 0, error = 0;
  prepared_ = XCompositeQueryExtension(dpy, &event, &error) && XRenderQueryExtension(dpy, &event, &error) &&
              XFixesQueryExtension(dpy, &event, &error);
  if (!prepared_) {
    if (Log::debugEnabled()) Log::debug("x11: no Composite, RENDER or XFIXES: window images are unavailable");
    return false;
  }
  int major = 5, minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  // Automatic redirection keeps every top-level window's contents in an
  // off-screen pixmap (the server still draws the screen), so a window can
  // be read whole even where others cover it.
  XCompositeRedirectSubwindows(dpy, DefaultRootWindow(dpy), CompositeRedirectAutomatic);
  XSync(dpy, False);
  return true;
}

bool XWindowServer::grabScreen(Display* dpy, unsigned generation, const Box& area, platform::Image& out) {
  int screen = DefaultScreen(dpy);
  Box on = area.intersect(Box{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)});
  if (on.empty()) return false;
  // Off the screen there is nothing: transparent black.
  if (on.width != area.width || on.height != area.height) std::fill(out.rgba.begin(), out.rgba.end(), 0);
  ChannelMasks masks = masksOf(DefaultVisual(dpy, screen));
  // Shared memory spares copying the whole screen through the socket;
  // without MIT-SHM (a remote display) the plain request serves.
  if (XImage* image =
          shm_.grab(dpy, generation, on.x, on.y, static_cast<unsigned>(on.width), static_cast<unsigned>(on.height))) {
    return copyPixels(image, masks, Box{0, 0, on.width, on.height}, out, on.x - area.x, on.y - area.y);
  }
  if (Log::debugEnabled()) Log::debug("x11: the shared-memory screen grab failed; copying through the socket");
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), on.x, on.y, static_cast<unsigned>(on.width),
                            static_cast<unsigned>(on.height), AllPlanes, ZPixmap);
  bool ok = copyPixels(image, masks, Box{0, 0, on.width, on.height}, out, on.x - area.x, on.y - area.y);
  if (image) XDestroyImage(image);
  return ok;
}

bool XWindowServer::readComposition(Display* dpy, unsigned generation, const Composition& c, bool alpha,
                                    const std::vector<Box>& parts, const Box& origin, platform::Image& out) {
  int screen = DefaultScreen(dpy);
  const Box& area = c.area();
  Visual* visual = alpha ? nullptr : DefaultVisual(dpy, screen);
  unsigned depth = alpha ? 32u : static_cast<unsigned>(DefaultDepth(dpy, screen));
  ChannelMasks masks = alpha ? kArgb32 : masksOf(visual);
  XImage* image = shm_.grab(dpy, generation, c.pixmap(), visual, depth, 0, 0, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height));
  XImage* copied = nullptr;
  if (!image) {
    copied = XGetImage(dpy, c.pixmap(), 0, 0, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                       AllPlanes, ZPixmap);
    image = copied;
  }
  bool ok = image != nullptr;
  for (const auto& part : parts) {
    Box p = part.intersect(area);
    ok = ok && copyPixels(image, masks, Box{p.x - area.x, p.y - area.y, p.width, p.height}, out, area.x - origin.x,
                          area.y - origin.y);
  }
  if (copied) XDestroyImage(copied);
  return ok;
}

void XWindowServer::prepareCaptures() {
  XDisplay::Lock d(x_);
  if (!d) return;
  Display* dpy = d.get();
  prepareComposition(dpy, d.generation());
  // The segment's pages are first written by the server and then read
  // here, as a grab does: both sides fault them in now, not mid-capture.
  int screen = DefaultScreen(dpy);
  XImage* image = shm_.grab(dpy, d.generation(), 0, 0, static_cast<unsigned>(DisplayWidth(dpy, screen)),
                            static_cast<unsigned>(DisplayHeight(dpy, screen)));
  if (!image) return;
  const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
  std::uint8_t touched = 0;
  for (std::size_t i = 0; i < bytes; i += 4096) touched ^= static_cast<std::uint8_t>(image->data[i]);
  volatile std::uint8_t keep = touched;
  (void)keep;
}

std::optional<platform::Image> XWindowServer::screenImage(const platform::PointRect& rect) {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  Display* dpy = d.get();
  Box area = boxOf(rect);
  if (area.empty()) return std::nullopt;
  hideOwnWindows(dpy, viewableTopLevels(dpy), area);
  platform::Image out = imageToFill(area.width, area.height);
  if (!grabScreen(dpy, d.generation(), area, out) || d.broken()) return std::nullopt;
  return out;
}

std::optional<platform::Image> XWindowServer::filteredScreenImage(const std::vector<std::uint32_t>& keep,
                                                                  const platform::PointRect& rect) {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  Display* dpy = d.get();
  Box area = boxOf(rect);
  if (area.empty() || !prepareComposition(dpy, d.generation())) return std::nullopt;
  auto tops = viewableTopLevels(dpy);
  if (hideOwnWindows(dpy, tops, area)) tops = viewableTopLevels(dpy);
  ServerGrab hold(dpy);

  // Which of the root's children are left out: the frames of managed
  // windows not kept, and whatever else their owners show (menus, tooltips,
  // pop-ups: override-redirect windows) or the helper still shows.
  std::unordered_map<Window, bool> frameKept;
  std::set<Pid> leftOutOwners;
  for (const auto& c : managedWindows(dpy)) {
    if (!c.viewable) continue;
    bool kept = std::find(keep.begin(), keep.end(), static_cast<std::uint32_t>(c.client)) != keep.end();
    frameKept[c.frame] = kept;
    if (!kept && c.pid) leftOutOwners.insert(*c.pid);
  }
  const Pid self = static_cast<Pid>(getpid());
  int screen = DefaultScreen(dpy);
  Box visible = area.intersect(Box{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)});
  std::vector<bool> kept(tops.size(), true);
  std::vector<Window> unmanaged;
  std::vector<std::size_t> unmanagedAt;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    if (auto f = frameKept.find(tops[i].window); f != frameKept.end()) {
      kept[i] = f->second;
    } else if (!tops[i].outer.intersect(visible).empty()) {
      unmanaged.push_back(tops[i].window);
      unmanagedAt.push_back(i);
    }
  }
  auto owners = ownersOf(dpy, unmanaged);
  for (std::size_t k = 0; k < unmanaged.size(); ++k)
    if (owners[k]) kept[unmanagedAt[k]] = *owners[k] != self && !leftOutOwners.count(*owners[k]);
  std::vector<Box> leftOut;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    if (!kept[i]) {
      Box part = tops[i].outer.intersect(visible);
      if (!part.empty()) leftOut.push_back(part);
    }
  }

  platform::Image out = imageToFill(area.width, area.height);
  if (!grabScreen(dpy, d.generation(), area, out) || d.broken()) return std::nullopt;
  if (leftOut.empty()) return out;
  // Where left-out windows were, what lies beneath them: the desktop's
  // background and the kept windows, bottom to top, in the server.
  Box patch;
  for (const auto& b : leftOut) patch = patch.unite(b);
  Composition composition(dpy, patch, false);
  if (!composition.valid()) return std::nullopt;
  composition.clipTo(leftOut);
  composition.drawRootBackground();
  bool blend = compositingManagerRunning(dpy);
  for (std::size_t i = 0; i < tops.size(); ++i)
    if (kept[i] && !tops[i].outer.intersect(patch).empty()) composition.drawWindow(tops[i], blend);
  if (!readComposition(dpy, d.generation(), composition, false, leftOut, area, out) || d.broken()) return std::nullopt;
  return out;
}

std::optional<platform::Image> XWindowServer::windowsImage(const std::vector<std::uint32_t>& numbers,
                                                           const platform::PointRect& rect, platform::ImageResolution) {
  if (numbers.empty()) return std::nullopt;
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  Display* dpy = d.get();
  Box area = boxOf(rect);
  if (area.empty() || !prepareComposition(dpy, d.generation())) return std::nullopt;
  // The listed windows' frames, and the menus and pop-ups their owners
  // show: those are part of what the application shows, though the window
  // list names only managed windows.
  std::set<Window> frames;
  std::set<Pid> owners;
  for (const auto& c : managedWindows(dpy)) {
    if (!c.viewable) continue;
    if (std::find(numbers.begin(), numbers.end(), static_cast<std::uint32_t>(c.client)) == numbers.end()) continue;
    frames.insert(c.frame);
    if (c.pid) owners.insert(*c.pid);
  }
  if (frames.empty()) return std::nullopt;
  auto tops = viewableTopLevels(dpy);
  std::vector<Window> menus;
  for (const auto& t : tops)
    if (t.overrideRedirect && !t.outer.intersect(area).empty()) menus.push_back(t.window);
  auto menuOwners = ownersOf(dpy, menus);
  std::set<Window> theirMenus;
  for (std::size_t i = 0; i < menus.size(); ++i)
    if (menuOwners[i] && owners.count(*menuOwners[i])) theirMenus.insert(menus[i]);
  std::vector<TopLevel> layers;
  for (const auto& t : tops)
    if (frames.count(t.window) || theirMenus.count(t.window)) layers.push_back(t);
  Composition composition(dpy, area, true);
  if (!composition.valid()) return std::nullopt;
  bool blend = compositingManagerRunning(dpy);
  for (const auto& t : layers) composition.drawWindow(t, blend);
  platform::Image out = imageToFill(area.width, area.height);
  if (!readComposition(dpy, d.generation(), composition, true, {area}, area, out) || d.broken()) return std::nullopt;
  return out;
}

}  // namespace tessel::x11
