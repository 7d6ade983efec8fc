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
    // Whether the connection broke while held (a call met the server's
    // loss): what was read since is Xlib's placeholder, not the server's
    // answer.
    bool broken() const { return broken_.load(); }

   private:
    std::unique_lock<std::mutex> lock_;
    Display* display_;
    unsigned generation_;
    const std::atomic<bool>& broken_;
  };

  XDisplay() = default;
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Atom atom(Display* display, const char* name);

  // The display's name while its connection is lost: the server went away
  // after this connection had reached it, and none answers there yet. A
  // server that went away is noticed from the socket, before any call meets
  // it; a server that is back is connected to again here. nullopt while the
  // display answers, and when it was never reached.
  std::optional<std::string> lost();

 private:
  Display* ensureLocked();
  std::mutex mutex_;
  Display* display_ = nullptr;
  std::atomic<bool> broken_{false};
  unsigned generation_ = 0;
  std::string name_;  // of the display last reached; empty: none yet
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
