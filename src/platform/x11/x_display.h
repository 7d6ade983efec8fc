#pragma once
// One Xlib connection shared by the backend's services. Xlib calls are
// serialised by the connection's mutex (callers hold a Lock while they use
// the Display). A connection that breaks (the server went away) is dropped
// and opened again on the next use, instead of ending the process as
// Xlib's default handler would.

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel::x11 {

class XDisplay {
 public:
  class Lock {
   public:
    explicit Lock(XDisplay& owner);
    // The display, or nullptr when no X server can be reached.
    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }
    // Changes each time the connection is opened anew, so state bound to an
    // earlier connection (a shared-memory attachment) can tell it is stale.
    unsigned generation() const { return generation_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Display* display_;
    unsigned generation_;
  };

  XDisplay() = default;
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Atom atom(Display* display, const char* name);

 private:
  Display* ensureLocked();
  std::mutex mutex_;
  Display* display_ = nullptr;
  std::atomic<bool> broken_{false};
  unsigned generation_ = 0;
  friend class Lock;
};

// Makes losing the X server survivable for one connection. Xlib's own
// handlers end the process; with these, the call that met the loss
// returns, `broken` becomes true, and the connection answers nothing
// more. Its owner then leaves it behind (closing it would touch the dead
// socket's structures) and opens a new one when it next needs the server.
void surviveServerLoss(Display* display, std::atomic<bool>& broken);

// Reads a window property of 32-bit items (CARDINAL, WINDOW, ATOM ...).
std::optional<std::vector<unsigned long>> cardinalProperty(Display* d, Window w, Atom property, Atom type);
std::optional<std::string> stringProperty(Display* d, Window w, Atom property, Atom type);

// The process that owns a window: the pid the client advertises, else the
// pid the X server knows for the connection that created the window (local
// clients only). Absent when neither is known.
std::optional<long> windowPid(Display* d, Window w);

}  // namespace tessel::x11
