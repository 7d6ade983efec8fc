#include "platform/x11/x_window_server.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "platform/x11/x_compose.h"
#include "platform/x11/x_window_tree.h"

namespace tessel::x11 {
namespace {

using platform::InputEvent;
using platform::MouseEventType;

struct Held final : public platform::EventSource {
  explicit Held(XDisplay& connection) : x(connection) {}
  ~Held() override {
    if (held.empty()) return;
    XDisplay::Lock d(x);
    if (!d) return;
    for (KeyCode k : held) XTestFakeKeyEvent(d.get(), k, False, CurrentTime);
    XFlush(d.get());
  }
  XDisplay& x;
  std::set<KeyCode> held;  // modifier keys this sequence holds down
};

// Modifier flags to the keys held for them (fn has no X equivalent).
void syncModifiers(Display* d, Held& source, std::uint64_t flags) {
  static const std::pair<std::uint64_t, KeySym> table[] = {
      {platform::EventFlags::shift, XK_Shift_L},
      {platform::EventFlags::control, XK_Control_L},
      {platform::EventFlags::option, XK_Alt_L},
      {platform::EventFlags::command, XK_Super_L},
  };
  for (const auto& [flag, sym] : table) {
    KeyCode k = XKeysymToKeycode(d, sym);
    if (!k) continue;
    bool want = (flags & flag) != 0;
    bool held = source.held.count(k) > 0;
    if (want && !held) {
      XTestFakeKeyEvent(d, k, True, CurrentTime);
      source.held.insert(k);
    } else if (!want && held) {
      XTestFakeKeyEvent(d, k, False, CurrentTime);
      source.held.erase(k);
    }
  }
}

unsigned int buttonOf(platform::MouseButtonNumber b) {
  switch (b) {
    case platform::MouseButtonNumber::left: return 1;
    case platform::MouseButtonNumber::right: return 3;
    case platform::MouseButtonNumber::center: return 2;
  }
  return 1;
}

std::vector<char32_t> codePoints(const std::u16string& units) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

KeySym keysymForCodePoint(char32_t cp) {
  if (cp == U'\t') return XK_Tab;
  if (cp == U'\b') return XK_BackSpace;
  if (cp == 0x1B) return XK_Escape;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

// Types text through XTest. Characters whose keysym the keymap lacks are
// mapped onto spare key codes (those with no symbols) in batches: the new
// mapping is made visible to clients before the keys are pressed, and the
// spare codes are restored once the batch is typed. Order is kept.
bool typeText(Display* d, const std::u16string& units) {
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  if (!map) return false;
  std::unordered_map<KeySym, std::pair<KeyCode, bool>> present;  // keysym -> (code, needs shift)
  std::vector<KeyCode> spare;
  for (int code = minCode; code <= maxCode; ++code) {
    KeySym* syms = map + (code - minCode) * perCode;
    bool empty = true;
    for (int i = 0; i < perCode; ++i) {
      if (syms[i] != NoSymbol) empty = false;
      if (i < 2 && syms[i] != NoSymbol && !present.count(syms[i]))
        present[syms[i]] = {static_cast<KeyCode>(code), i == 1};
    }
    if (empty) spare.push_back(static_cast<KeyCode>(code));
  }
  XFree(map);
  KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);

  auto press = [&](KeyCode code, bool withShift) {
    if (withShift && shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (withShift && shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
  };

  std::vector<char32_t> cps = codePoints(units);
  std::size_t i = 0;
  while (i < cps.size()) {
    // The longest run that fits the spare codes.
    std::map<KeySym, KeyCode> remapped;
    std::size_t end = i;
    for (; end < cps.size(); ++end) {
      KeySym sym = keysymForCodePoint(cps[end]);
      if (cps[end] < 0x20 && sym == static_cast<KeySym>(cps[end])) continue;
      if (present.count(sym) || remapped.count(sym)) continue;
      if (remapped.size() == spare.size()) break;
      remapped[sym] = spare[remapped.size()];
    }
    if (end == i) return false;  // no spare key code at all
    for (const auto& [sym, code] : remapped) {
      KeySym s = sym;
      XChangeKeyboardMapping(d, code, 1, &s, 1);
    }
    if (!remapped.empty()) {
      XSync(d, False);
      // Clients read the MappingNotify before the first key of the batch.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    for (; i < end; ++i) {
      KeySym sym = keysymForCodePoint(cps[i]);
      if (auto it = present.find(sym); it != present.end()) press(it->second.first, it->second.second);
      else if (auto r = remapped.find(sym); r != remapped.end()) press(r->second, false);
    }
    if (!remapped.empty()) {
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      for (const auto& [sym, code] : remapped) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(d, code, 1, &none, 1);
      }
    }
  }
  XSync(d, False);
  return true;
}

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
    return &out.rgba[(static_cast<std::size_t>(y + dy) * static_cast<std::size_t>(out.width) + static_cast<std::size_t>(x + dx)) * 4];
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

platform::Image blankImage(int width, int height) {
  platform::Image out;
  out.width = width;
  out.height = height;
  out.rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return out;
}

Box boxOf(const platform::PointRect& r) {
  return Box{static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
             static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height))};
}

}  // namespace

unsigned long keysymForKeyCode(std::uint16_t code) {
  static const std::unordered_map<std::uint16_t, unsigned long> table = {
      {36, XK_Return}, {48, XK_Tab}, {49, XK_space}, {51, XK_BackSpace}, {117, XK_Delete}, {53, XK_Escape},
      {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up}, {115, XK_Home}, {119, XK_End},
      {116, XK_Prior}, {121, XK_Next}, {114, XK_Insert}, {76, XK_KP_Enter}, {57, XK_Caps_Lock},
      {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6}, {98, XK_F7},
      {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12}, {105, XK_F13}, {107, XK_F14},
      {113, XK_F15}, {106, XK_F16}, {64, XK_F17}, {79, XK_F18}, {80, XK_F19}, {90, XK_F20},
      {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x}, {8, XK_c},
      {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y}, {17, XK_t},
      {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {24, XK_equal}, {25, XK_9},
      {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o}, {32, XK_u},
      {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {37, XK_l}, {38, XK_j}, {39, XK_apostrophe}, {40, XK_k},
      {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma}, {44, XK_slash}, {45, XK_n}, {46, XK_m},
      {47, XK_period}, {50, XK_grave},
  };
  auto it = table.find(code);
  return it == table.end() ? 0 : it->second;
}

bool XWindowServer::preflightScreenCaptureAccess() {
  XDisplay::Lock d(x_);
  if (!d) return false;
  XImage* image = XGetImage(d.get(), DefaultRootWindow(d.get()), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  XDestroyImage(image);
  return true;
}

std::optional<std::vector<platform::DisplayDescription>> XWindowServer::activeDisplays() {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d.get(), DefaultRootWindow(d.get()), True, &n);
  if (!monitors) return std::nullopt;
  std::vector<platform::DisplayDescription> out;
  for (int i = 0; i < n; ++i) {
    const auto& m = monitors[i];
    platform::DisplayDescription desc;
    // The monitor's name atom is stable across calls for the same output.
    desc.id = static_cast<platform::DisplayId>(m.name);
    desc.bounds = platform::PointRect{static_cast<double>(m.x), static_cast<double>(m.y),
                                      static_cast<double>(m.width), static_cast<double>(m.height)};
    desc.modePointWidth = m.width;
    desc.modePixelWidth = m.width;  // no per-monitor scaling on X11
    out.push_back(desc);
  }
  XRRFreeMonitors(monitors);
  if (d.broken()) return std::nullopt;
  return out;
}

platform::DisplayId XWindowServer::mainDisplayId() {
  XDisplay::Lock d(x_);
  if (!d) return 0;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d.get(), DefaultRootWindow(d.get()), True, &n);
  if (!monitors) return 0;
  // The primary monitor; without one, the monitor at the origin (where
  // global coordinates start), else the first listed.
  const XRRMonitorInfo* main = nullptr;
  for (int i = 0; i < n && !main; ++i)
    if (monitors[i].primary) main = &monitors[i];
  for (int i = 0; i < n && !main; ++i)
    if (monitors[i].x == 0 && monitors[i].y == 0) main = &monitors[i];
  if (!main && n > 0) main = &monitors[0];
  platform::DisplayId id = main ? static_cast<platform::DisplayId>(main->name) : 0;
  XRRFreeMonitors(monitors);
  return id;
}

std::optional<platform::PointF> XWindowServer::pointerLocation() {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask;
  if (!XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &rx, &ry, &wx, &wy, &mask) || d.broken())
    return std::nullopt;
  return platform::PointF{static_cast<double>(rx), static_cast<double>(ry)};
}

std::unique_ptr<platform::EventSource> XWindowServer::createEventSource() { return std::make_unique<Held>(x_); }

bool XWindowServer::post(platform::EventSource& source, const InputEvent& e) {
  XDisplay::Lock d(x_);
  if (!d) return false;
  Display* dpy = d.get();
  int xi = 0, yi = 0;
  if (!std::isfinite(e.location.x) || !std::isfinite(e.location.y)) return false;
  xi = static_cast<int>(std::lround(std::clamp(e.location.x, -1e6, 1e6)));
  yi = static_cast<int>(std::lround(std::clamp(e.location.y, -1e6, 1e6)));
  syncModifiers(dpy, static_cast<Held&>(source), e.flags);
  switch (e.kind) {
    case InputEvent::Kind::mouse: {
      XTestFakeMotionEvent(dpy, -1, xi, yi, CurrentTime);
      switch (e.mouseType) {
        case MouseEventType::leftDown:
        case MouseEventType::rightDown:
        case MouseEventType::otherDown:
          XTestFakeButtonEvent(dpy, buttonOf(e.button), True, CurrentTime);
          break;
        case MouseEventType::leftUp:
        case MouseEventType::rightUp:
        case MouseEventType::otherUp:
          XTestFakeButtonEvent(dpy, buttonOf(e.button), False, CurrentTime);
          break;
        default:
          break;
      }
      break;
    }
    case InputEvent::Kind::scrollWheel: {
      XTestFakeMotionEvent(dpy, -1, xi, yi, CurrentTime);
      auto clicks = [&](int lines, unsigned int positive, unsigned int negative) {
        unsigned int button = lines > 0 ? positive : negative;
        for (int i = 0; i < std::abs(lines); ++i) {
          XTestFakeButtonEvent(dpy, button, True, CurrentTime);
          XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        }
      };
      clicks(e.verticalLines, 4, 5);
      clicks(e.horizontalLines, 6, 7);
      break;
    }
    case InputEvent::Kind::keyboard: {
      if (!e.unicode.empty()) {
        if (e.keyDown && !typeText(dpy, e.unicode)) return false;
        break;
      }
      KeySym sym = keysymForKeyCode(e.keyCode);
      KeyCode code = sym ? XKeysymToKeycode(dpy, sym) : 0;
      if (!code) return false;
      XTestFakeKeyEvent(dpy, code, e.keyDown ? True : False, CurrentTime);
      break;
    }
  }
  XFlush(dpy);
  // Events written to a server that went away reached nothing.
  return !d.broken();
}

namespace {

// The client window (one that names its WM_PROTOCOLS) at or above w.
std::optional<Window> clientAbove(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
    int n = 0;
    Atom* props = XListProperties(d, w, &n);
    bool has = false;
    for (int i = 0; i < n && !has; ++i) has = props[i] == protocols;
    if (props) XFree(props);
    if (has) return w;
    Window r = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &r, &parent, &kids, &count)) return std::nullopt;
    if (kids) XFree(kids);
    w = parent;
  }
  return std::nullopt;
}

bool offersPing(Display* d, Window client) {
  Atom* list = nullptr;
  int n = 0;
  if (!XGetWMProtocols(d, client, &list, &n)) return false;
  Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  bool has = false;
  for (int i = 0; i < n && !has; ++i) has = list[i] == ping;
  if (list) XFree(list);
  return has;
}

}  // namespace

platform::InputTaken XWindowServer::awaitInputTaken(std::chrono::milliseconds timeout) {
  using platform::InputTaken;
  Window client = None;
  {
    XDisplay::Lock d(x_);
    if (!d) return InputTaken::unknown;
    // Every event posted so far has been handled by the server, so is in
    // the focused client's queue before anything sent from now on.
    XSync(d.get(), False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d.get(), &focus, &revert);
    if (focus == None || focus == PointerRoot) return InputTaken::unknown;
    auto found = clientAbove(d.get(), focus);
    if (!found || !offersPing(d.get(), *found) || d.broken()) return InputTaken::unknown;
    client = *found;
  }
  // A connection of its own hears the answer, which goes to the root
  // window, without taking events from the shared one.
  Display* own = XOpenDisplay(nullptr);
  if (!own) return InputTaken::unknown;
  std::atomic<bool> lost{false};
  surviveServerLoss(own, lost);
  Window root = DefaultRootWindow(own);
  Atom protocols = XInternAtom(own, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(own, "_NET_WM_PING", False);
  XSelectInput(own, root, SubstructureNotifyMask);
  static std::atomic<long> stamps{1};
  long stamp = stamps.fetch_add(1) & 0x7FFFFFFF;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = client;
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(ping);
  e.xclient.data.l[1] = stamp;
  e.xclient.data.l[2] = static_cast<long>(client);
  XSendEvent(own, client, False, NoEventMask, &e);
  XFlush(own);
  auto until = std::chrono::steady_clock::now() + timeout;
  InputTaken answer = InputTaken::notAnswered;
  while (answer == InputTaken::notAnswered && !lost) {
    while (XPending(own) && !lost) {
      XEvent r;
      XNextEvent(own, &r);
      if (r.type == ClientMessage && r.xclient.message_type == protocols &&
          static_cast<Atom>(r.xclient.data.l[0]) == ping && r.xclient.data.l[1] == stamp)
        answer = InputTaken::taken;
    }
    if (answer == InputTaken::taken) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(own), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  if (lost) return InputTaken::unknown;  // its structures are left behind, as with the shared one
  XCloseDisplay(own);
  return answer;
}

std::optional<std::vector<platform::WindowDescription>> XWindowServer::onScreenWindows() {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  std::vector<platform::WindowDescription> out;
  const Pid self = static_cast<Pid>(getpid());
  for (const auto& c : managedWindows(d.get())) {
    if (!c.viewable) continue;
    if (c.pid && *c.pid == self) continue;  // the helper's own overlay is never listed
    platform::WindowDescription w;
    w.ownerPid = c.pid;
    w.number = static_cast<std::uint32_t>(c.client);
    w.bounds = c.bounds;
    out.push_back(w);
  }
  if (d.broken()) return std::nullopt;
  return out;
}

std::vector<atspi::ClientSurface> XWindowServer::surfacesOf(Pid pid) {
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
    if (auto t = stringProperty(dpy, c.client, XInternAtom(dpy, "_NET_WM_NAME", False), utf8)) s.title = *t;
    else if (auto t2 = stringProperty(dpy, c.client, XA_WM_NAME, XA_STRING)) s.title = *t2;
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
  ChannelMasks masks = masksOf(DefaultVisual(dpy, screen));
  // Shared memory spares copying the whole screen through the socket;
  // without MIT-SHM (a remote display) the plain request serves.
  if (XImage* image = shm_.grab(dpy, generation, on.x, on.y, static_cast<unsigned>(on.width),
                                static_cast<unsigned>(on.height))) {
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
  platform::Image out = blankImage(area.width, area.height);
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

  platform::Image out = blankImage(area.width, area.height);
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
  platform::Image out = blankImage(area.width, area.height);
  if (!readComposition(dpy, d.generation(), composition, true, {area}, area, out) || d.broken()) return std::nullopt;
  return out;
}

}  // namespace tessel::x11
