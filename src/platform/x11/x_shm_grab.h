#pragma once
// Screen grabs through one MIT-SHM segment kept for the life of the
// connection. A fresh segment per grab costs more than the grab itself
// (tens of milliseconds of page faults on both sides for a full screen);
// a kept one turns a full-screen grab into a copy of well under a
// millisecond. The segment grows to the largest area asked for and is
// dropped when the connection it was attached on goes away.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>

namespace tessel::x11 {

class ShmGrab {
 public:
  ShmGrab() = default;
  ~ShmGrab();
  ShmGrab(const ShmGrab&) = delete;
  ShmGrab& operator=(const ShmGrab&) = delete;

  // Reads the root window's pixels in the given area into the kept segment.
  // `generation` names the connection (XDisplay::Lock::generation). Answers
  // the image (owned by this object, valid until the next call), or nullptr
  // when shared memory cannot be used on this display.
  XImage* grab(Display* display, unsigned generation, int x, int y, unsigned width, unsigned height);
  // The same from any drawable of the given depth; the image's channel
  // masks are the visual's (none for a null visual).
  XImage* grab(Display* display, unsigned generation, Drawable drawable, Visual* visual, unsigned depth, int x, int y,
               unsigned width, unsigned height);

  // Detaches from the server and frees the segment (the caller holds the
  // connection's lock).
  void release(Display* display);

 private:
  bool ensureCapacity(Display* display, std::size_t bytes);
  void detach(Display* display);  // the segment only, not the image header
  void dropSegment();

  XShmSegmentInfo info_{};
  std::size_t capacity_ = 0;
  Display* attachedTo_ = nullptr;
  unsigned generation_ = 0;
  XImage* image_ = nullptr;
  bool unavailable_ = false;
};

}  // namespace tessel::x11
