#include "platform/x11/x_shm_grab.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "base/log.h"

namespace tessel::x11 {

ShmGrab::~ShmGrab() {
  // The connection may already be gone at exit; the segment is marked for
  // removal since it was attached, so unmapping our side frees it.
  if (image_) {
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  dropSegment();
}

void ShmGrab::dropSegment() {
  if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
  info_ = XShmSegmentInfo{};
  capacity_ = 0;
  attachedTo_ = nullptr;
}

void ShmGrab::release(Display* display) {
  if (image_) {
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }
  detach(display);
}

void ShmGrab::detach(Display* display) {
  if (attachedTo_ && attachedTo_ == display) {
    XShmDetach(display, &info_);
    XSync(display, False);
  }
  dropSegment();
}

bool ShmGrab::ensureCapacity(Display* display, std::size_t bytes) {
  if (capacity_ >= bytes && attachedTo_ == display) return true;
  detach(display);
  info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (info_.shmid < 0) return false;
  info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
  info_.readOnly = False;
  bool attached = info_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &info_);
  if (attached) XSync(display, False);  // the server has attached before the id is removed
  // Marked for removal at once: the segment disappears when both sides
  // detach, even if the helper is killed.
  shmctl(info_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    dropSegment();
    return false;
  }
  capacity_ = bytes;
  attachedTo_ = display;
  return true;
}

XImage* ShmGrab::grab(Display* display, unsigned generation, int x, int y, unsigned width, unsigned height) {
  int screen = DefaultScreen(display);
  return grab(display, generation, DefaultRootWindow(display), DefaultVisual(display, screen),
              static_cast<unsigned>(DefaultDepth(display, screen)), x, y, width, height);
}

XImage* ShmGrab::grab(Display* display, unsigned generation, Drawable drawable, Visual* visual, unsigned depth, int x,
                      int y, unsigned width, unsigned height) {
  if (generation != generation_) {
    // A new connection: the old attachment died with the old server
    // connection; only our mapping is left to undo.
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    dropSegment();
    generation_ = generation;
    unavailable_ = !XShmQueryExtension(display);
  }
  if (unavailable_) return nullptr;
  if (image_) {
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }
  XShmSegmentInfo probe = info_;
  image_ = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &probe, width, height);
  if (!image_) return nullptr;
  std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
  if (!ensureCapacity(display, bytes)) {
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    if (Log::debugEnabled()) Log::debug("x11: no shared-memory segment for the screen grab");
    return nullptr;
  }
  // The image header names the segment it reads into (obdata points at
  // `probe`, a local); point it at the kept segment instead.
  image_->obdata = reinterpret_cast<char*>(&info_);
  image_->data = info_.shmaddr;
  if (!XShmGetImage(display, drawable, image_, x, y, AllPlanes)) return nullptr;
  return image_;
}

}  // namespace tessel::x11
