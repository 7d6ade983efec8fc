// Input on X11: pointer and keyboard events synthesized through XTest, the
// pointer's position, and the round trip that tells the focused client has
// read them.

#include "platform/x11/x_window_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/linux/keysyms.h"

namespace tessel::x11 {
namespace {

using linuxdesk::codePoints;
using linuxdesk::keysymFor;
using linuxdesk::keysymForCodePoint;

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

// The modifier keys to the keys held for them (fn has no X equivalent).
void syncModifiers(Display* d, Held& source, std::uint32_t modifiers) {
  namespace M = platform::ModifierKeys;
  static const std::pair<std::uint32_t, KeySym> table[] = {
      {M::shift, XK_Shift_L},
      {M::control, XK_Control_L},
      {M::alt, XK_Alt_L},
      {M::meta, XK_Super_L},
  };
  for (const auto& [flag, sym] : table) {
    KeyCode k = XKeysymToKeycode(d, sym);
    if (!k) continue;
    bool want = (modifiers & flag) != 0;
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
    case platform::MouseButtonNumber::left:
      return 1;
    case platform::MouseButtonNumber::right:
      return 3;
    case platform::MouseButtonNumber::center:
      return 2;
  }
  return 1;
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
      if (auto it = present.find(sym); it != present.end())
        press(it->second.first, it->second.second);
      else if (auto r = remapped.find(sym); r != remapped.end())
        press(r->second, false);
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

}  // namespace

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
  syncModifiers(dpy, static_cast<Held&>(source), e.modifiers);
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
      KeySym sym = keysymFor(e.key);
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

}  // namespace tessel::x11
