#pragma once
// The clipboard on X11: the CLIPBOARD selection. Writing makes the helper
// the owner through a hidden window on a connection and thread of its own,
// which answers other clients' requests (TARGETS, UTF8_STRING, STRING,
// TEXT, text/plain;charset=utf-8; INCR for large texts). Reading asks the
// owner for its targets and text with a timeout, or answers our own
// content directly when we own the selection.

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pasteboard.h"
#include "platform/x11/x_display.h"

namespace tessel::x11 {

class XClipboard final : public platform::Pasteboard {
 public:
  XClipboard() = default;
  ~XClipboard() override;

  std::optional<std::string> string() override;
  std::vector<std::string> types() override;
  void clearContents() override;
  bool setString(const std::string& text) override;

 private:
  struct Atoms {
    Atom clipboard, targets, utf8, text, plain, incr, property, timestamp, multiple, saveTargets;
  };
  struct Transfer {  // an INCR transfer we serve
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset;
  };

  // The connection, opened (again, after the server was lost) as needed;
  // with the lock held, which it may let go while the old loop ends.
  bool ensureLocked(std::unique_lock<std::mutex>& lock);
  void run();
  void serve(const XSelectionRequestEvent& request);
  void continueTransfer(const XPropertyEvent& event);
  // Converts CLIPBOARD to target into our property and returns its bytes
  // and type; nullopt when the owner does not answer in time.
  std::optional<std::pair<Atom, std::string>> convert(Atom target);

  std::mutex mutex_;
  std::condition_variable changed_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atoms atoms_{};
  // The event loop runs on a detached thread (a helper that ends without
  // destroying its clipboard leaves no finished thread unjoined); this
  // becomes ready when it has returned.
  std::future<void> loopEnded_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> broken_{false};
  std::optional<std::string> owned_;  // our content while we own the selection
  bool owner_ = false;
  std::deque<XEvent> incoming_;  // SelectionNotify / PropertyNotify for readers
  std::vector<Transfer> transfers_;
};

}  // namespace tessel::x11
