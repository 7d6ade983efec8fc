#include "platform/x11/x_display.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <poll.h>

#include <vector>

#include "base/log.h"

namespace tessel::x11 {
namespace {

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Returning lets the connection's exit handler decide; Xlib's default
// prints and exits.
int returnFromServerLoss(Display*) { return 0; }

}  // namespace

void surviveServerLoss(Display* display, std::atomic<bool>& broken) {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(returnFromServerLoss); });
  XSetIOErrorExitHandler(
      display,
      [](Display*, void* flag) {
        auto* lost = static_cast<std::atomic<bool>*>(flag);
        if (!lost->exchange(true)) Log::warn("x11: the connection to the X server was lost");
      },
      &broken);
}

XDisplay::Lock::Lock(XDisplay& owner)
    : lock_(owner.mutex_), display_(owner.ensureLocked()), generation_(owner.generation_), broken_(owner.broken_) {}

XDisplay::~XDisplay() {
  std::lock_guard<std::mutex> g(mutex_);
  if (display_ && !broken_) XCloseDisplay(display_);
}

Display* XDisplay::ensureLocked() {
  if (display_ && broken_) {
    // The connection died; Xlib's structures are unusable, so they are left
    // behind rather than closed.
    display_ = nullptr;
    broken_ = false;
  }
  if (display_) return display_;
  display_ = XOpenDisplay(nullptr);
  if (!display_) return nullptr;
  name_ = DisplayString(display_);
  ++generation_;
  XSetErrorHandler(ignoreErrors);
  surviveServerLoss(display_, broken_);
  return display_;
}

Atom XDisplay::atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::optional<std::string> XDisplay::lost() {
  std::lock_guard<std::mutex> g(mutex_);
  if (display_ && !broken_) {
    // A server that ended closed its end of the socket. Asking it instead
    // would block on one that is merely stopped, and a call that meets the
    // loss answers with made-up values before the connection knows.
    pollfd p{ConnectionNumber(display_), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) {
      if (!broken_.exchange(true)) Log::warn("x11: the connection to the X server was lost");
    }
  }
  if (ensureLocked() || name_.empty()) return std::nullopt;
  return name_;
}

namespace {
// One property read: the server's copy of the value, freed with the reader.
struct PropertyValue {
  unsigned char* data = nullptr;
  int format = 0;
  unsigned long count = 0;
  PropertyValue(Display* d, Window w, Atom property, Atom type, long maxLength) {
    Atom actualType;
    unsigned long after;
    if (XGetWindowProperty(d, w, property, 0, maxLength, False, type, &actualType, &format, &count, &after, &data) !=
        Success)
      data = nullptr;
  }
  ~PropertyValue() {
    if (data) XFree(data);
  }
  PropertyValue(const PropertyValue&) = delete;
  PropertyValue& operator=(const PropertyValue&) = delete;
};
}  // namespace

std::optional<std::vector<unsigned long>> cardinalProperty(Display* d, Window w, Atom property, Atom type) {
  PropertyValue v(d, w, property, type, 1 << 20);
  if (!v.data || v.format != 32) return std::nullopt;
  // Format-32 items arrive as longs, whatever the platform's long size.
  auto* items = reinterpret_cast<unsigned long*>(v.data);
  return std::vector<unsigned long>(items, items + v.count);
}

std::optional<long> windowPid(Display* d, Window w) {
  if (auto pid = cardinalProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL); pid && !pid->empty())
    return static_cast<long>((*pid)[0]);
  // Clients written without a toolkit often never set the property; the server still
  // knows which local process is on the other end of the connection.
  int event = 0, error = 0;
  if (!XResQueryExtension(d, &event, &error)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(d, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<long> out;
  for (long i = 0; i < count && !out; ++i) {
    if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
    pid_t pid = XResGetClientPid(&values[i]);
    if (pid > 0) out = pid;
  }
  XResClientIdsDestroy(count, values);
  return out;
}

std::optional<std::string> stringProperty(Display* d, Window w, Atom property, Atom type) {
  PropertyValue v(d, w, property, type, 1 << 16);
  if (!v.data || v.format != 8) return std::nullopt;
  return std::string(reinterpret_cast<char*>(v.data), v.count);
}

}  // namespace tessel::x11
