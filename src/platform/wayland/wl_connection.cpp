/*
 * Owns the process's connection to the compositor named by WAYLAND_DISPLAY. The constructor binds
 * each known global as the registry announces it, keeping its offered version in offered_. Two
 * round trips then make outputs and their xdg descriptions known before the constructor returns.
 * After that, a reader thread polls the display fd and a wake pipe and, holding mutex_, reads and
 * dispatches events, so listeners run even when no caller is pumping. Callers wanting an answer
 * pump themselves through pumpUntil or roundTrip, both built on readOnce, which follows
 * libwayland's prepare_read / read_events sequence. Any failure sets lost_, after which every pump
 * returns false at once.
 */
#include "platform/wayland/wl_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>
#include <wlr-layer-shell-unstable-v1-client-protocol.h>
#include <wlr-screencopy-unstable-v1-client-protocol.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>
#include <xdg-output-unstable-v1-client-protocol.h>
#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"

namespace tessel::wayland {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The versions the helper speaks; a compositor offering more is bound at
// these.
constexpr std::uint32_t kOutputVersion = 4;
constexpr std::uint32_t kXdgOutputVersion = 3;
// At version 3 a screencopy frame ends its buffer list with buffer_done, which marks the frame
// described.
constexpr std::uint32_t kScreencopyVersion = 3;

// How long the start waits for the compositor's globals and outputs.
constexpr milliseconds kStartWait{2000};

void outputGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                    const char*, const char*, std::int32_t) {}
// Only the current mode sets the pixel size; other advertised modes are ignored.
void outputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
  auto* o = static_cast<Output*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    o->pixelWidth = width;
    o->pixelHeight = height;
  }
}
void outputDone(void*, wl_output*) {}
void outputScale(void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->scale = factor; }
void outputName(void* data, wl_output*, const char* name) {
  if (name) static_cast<Output*>(data)->name = name;
}
void outputDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener{outputGeometry, outputMode, outputDone,
                                         outputScale,    outputName, outputDescription};

void xdgPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
}
void xdgSize(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
  auto* o = static_cast<Output*>(data);
  o->logicalWidth = w;
  o->logicalHeight = h;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void* data, zxdg_output_v1*, const char* name) {
  auto* o = static_cast<Output*>(data);
  // The wl_output name wins whichever event comes first; the xdg name only fills in when none was
  // given.
  if (name && o->name.empty()) o->name = name;
}
void xdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener{xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

const wl_registry_listener kRegistryListener{&WlConnection::onGlobal, &WlConnection::onGlobalRemove};

// Sets the flag the waiter points to and frees the callback; roundTrip destroys the callback
// itself when it gives up.
void onSyncDone(void* data, wl_callback* cb, std::uint32_t) {
  *static_cast<bool*>(data) = true;
  wl_callback_destroy(cb);
}
const wl_callback_listener kSyncListener{onSyncDone};

}  // namespace

// The registry's listener is a friend's pair of statics so that it can
// reach the globals.
void WlConnection::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                            std::uint32_t version) {
  auto* c = static_cast<WlConnection*>(data);
  // Binds at the lower of the offered version and the ceiling; e.g. a compositor offering
  // wl_compositor 6 is bound at 4.
  auto bind = [&](const wl_interface* iface, std::uint32_t most) {
    return wl_registry_bind(registry, name, iface, std::min(version, most));
  };
  const std::string_view i(interface);
  if (i == wl_compositor_interface.name) {
    c->compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (i == wl_shm_interface.name) {
    c->shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
    c->offered_.shm = version;
  } else if (i == wl_seat_interface.name && !c->seat_) {
    c->seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
    c->offered_.seat = version;
  } else if (i == wl_output_interface.name) {
    c->addOutput(name, version);
  } else if (i == zxdg_output_manager_v1_interface.name) {
    c->xdgOutputs_ = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, kXdgOutputVersion));
    c->offered_.xdgOutput = version;
    // Outputs announced before the xdg-output manager get their descriptions now; describeOutput
    // skips any already described.
    for (auto& o : c->outputs_) c->describeOutput(*o);
  } else if (i == zwlr_screencopy_manager_v1_interface.name) {
    c->screencopy_ =
        static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, kScreencopyVersion));
    c->offered_.screencopy = version;
  } else if (i == zwlr_virtual_pointer_manager_v1_interface.name) {
    c->virtualPointers_ =
        static_cast<zwlr_virtual_pointer_manager_v1*>(bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
    c->offered_.virtualPointer = version;
  } else if (i == zwp_virtual_keyboard_manager_v1_interface.name) {
    c->virtualKeyboards_ =
        static_cast<zwp_virtual_keyboard_manager_v1*>(bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    c->offered_.virtualKeyboard = version;
  } else if (i == zwlr_data_control_manager_v1_interface.name) {
    c->dataControl_ = static_cast<zwlr_data_control_manager_v1*>(bind(&zwlr_data_control_manager_v1_interface, 1));
    c->offered_.dataControl = version;
  } else if (i == zwlr_layer_shell_v1_interface.name) {
    c->layerShell_ = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 1));
    c->offered_.layerShell = version;
  }
}

void WlConnection::onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
  auto* c = static_cast<WlConnection*>(data);
  auto& outs = c->outputs_;
  for (auto it = outs.begin(); it != outs.end(); ++it) {
    if ((*it)->globalName != name) continue;
    if ((*it)->xdg) zxdg_output_v1_destroy((*it)->xdg);
    // wl_output.release exists only from a certain version; older bindings can only be destroyed
    // on the client side.
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>((*it)->output)) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
      wl_output_release((*it)->output);
    else
      wl_output_destroy((*it)->output);
    // Erasing the unique_ptr frees the Output whose address both of its listeners were given.
    outs.erase(it);
    return;
  }
}

void WlConnection::addOutput(std::uint32_t name, std::uint32_t version) {
  auto o = std::make_unique<Output>();
  o->globalName = name;
  o->output = static_cast<wl_output*>(
      wl_registry_bind(registry_, name, &wl_output_interface, std::min(version, kOutputVersion)));
  wl_output_add_listener(o->output, &kOutputListener, o.get());
  describeOutput(*o);
  // Held by unique_ptr so the Output's address, given to both listeners as data, stays fixed while
  // the vector grows.
  outputs_.push_back(std::move(o));
}

void WlConnection::describeOutput(Output& o) {
  // Without the manager, no logical position or size is known yet; onGlobal calls this again for
  // every output once the manager arrives.
  if (!xdgOutputs_ || o.xdg) return;
  o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgOutputs_, o.output);
  zxdg_output_v1_add_listener(o.xdg, &kXdgOutputListener, &o);
}

WlConnection::WlConnection() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  // An unset or empty WAYLAND_DISPLAY leaves display_ null, which every later call checks before
  // doing anything.
  socket_ = name && *name ? name : "";
  if (socket_.empty()) return;
  display_ = wl_display_connect(socket_.c_str());
  if (!display_) {
    Log::warn("could not connect to the Wayland compositor at " + socket_ + ": " + std::strerror(errno));
    return;
  }
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  // Globals, then the outputs' descriptions they bring.
  roundTrip(kStartWait);
  roundTrip(kStartWait);
  // The wake pipe lets the destructor interrupt the reader's poll; without it no reader starts,
  // and events are read only while a caller pumps.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0) {
    reader_ = startNamedThread(label(".computerUse.wayland"), [this] { readEvents(); });
  }
}

WlConnection::~WlConnection() {
  // stopping_ is set before the wake byte so the woken reader returns, and the join keeps any
  // thread from touching display_ after it is disconnected.
  stopping_ = true;
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (display_) wl_display_disconnect(display_);
}

// Copies each Output, so the caller can use the list after releasing the connection.
std::vector<Output> WlConnection::outputs() const {
  std::vector<Output> out;
  for (const auto& o : outputs_) out.push_back(*o);
  return out;
}

bool WlConnection::readOnce(milliseconds wait) {
  if (!display_ || lost_) return false;
  // prepare_read fails while events are already queued; those must be dispatched before a read may
  // be prepared.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) {
      lost_ = true;
      return false;
    }
  }
  // Requests are sent before waiting; EAGAIN means the socket is full and the rest goes out on a
  // later flush.
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display_);
    lost_ = true;
    return false;
  }
  pollfd p{wl_display_get_fd(display_), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  // An error or hangup with nothing readable means the connection is gone.
  if (ready > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLIN)) {
    wl_display_cancel_read(display_);
    lost_ = true;
    return false;
  }
  if (ready > 0) {
    if (wl_display_read_events(display_) < 0) {
      lost_ = true;
      return false;
    }
  } else {
    // Every prepare_read must end in either read_events or cancel_read; on a timeout it is the
    // cancel.
    wl_display_cancel_read(display_);
  }
  if (wl_display_dispatch_pending(display_) < 0) {
    lost_ = true;
    return false;
  }
  return true;
}

bool WlConnection::pumpUntil(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!display_ || lost_) return false;
    if (wl_display_dispatch_pending(display_) < 0) {
      lost_ = true;
      return false;
    }
    // done is checked after the queue is dispatched, so an answer already queued is seen without
    // waiting.
    if (done()) return true;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 100 ms; e.g. with 250 ms left the waits are 100, 100, then 50.
    if (!readOnce(std::min(left, milliseconds(100)))) return false;
  }
}

bool WlConnection::roundTrip(milliseconds timeout) {
  if (!display_ || lost_) return false;
  bool done = false;
  wl_callback* cb = wl_display_sync(display_);
  wl_callback_add_listener(cb, &kSyncListener, &done);
  if (pumpUntil([&] { return done; }, timeout)) return true;
  // The callback may still come: it must not write into this frame then.
  wl_callback_destroy(cb);
  return false;
}

bool WlConnection::reachable() {
  Lock c(*this);
  return static_cast<bool>(c);
}

void WlConnection::readEvents() {
  const int fd = wl_display_get_fd(display_);
  while (!stopping_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Wakes on compositor data or the destructor's byte; the one-second timeout rechecks stopping_
    // regardless.
    int ready = ::poll(p, 2, 1000);
    if (stopping_) return;
    // Only activity on the display fd leads to a read; a wake byte alone just loops back to the
    // stopping_ check.
    if (ready <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A caller may have read the events while this thread waited for the
    // lock: read only what is there now.
    if (!readOnce(milliseconds(0))) {
      // Only a lost connection ends this thread; the warning is logged once, and every later pump
      // returns false.
      if (lost_) {
        Log::warn("the Wayland compositor at " + socket_ + " went away");
        return;
      }
    }
  }
}

}  // namespace tessel::wayland
