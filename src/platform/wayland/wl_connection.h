#pragma once
// One connection to the Wayland compositor for the helper's life: the
// globals the desktop needs, the outputs as they are now, and the one lock
// under which every request is made and every event handled.
//
// Threads: any thread may take the connection (`Lock`) and make requests,
// waiting for their answers with `pumpUntil`, which reads and dispatches
// events for at most its timeout; a thread of the connection's own reads
// the events no caller waits for (a paste from the clipboard the helper
// holds, an output that comes or goes). Event handlers run with the lock
// held, on whichever of those threads read them. A compositor that stops
// answering costs a caller its timeout, never a hang; one that goes away
// leaves the connection lost, and every call answers absent.

#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_screencopy_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_layer_shell_v1;

namespace tessel::wayland {

// One output as the compositor describes it. Positions and logical sizes
// are layout points (xdg-output); the mode is in pixels.
struct Output {
  std::uint32_t globalName = 0;  // the registry's name: the display's id
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;  // the connector ("HEADLESS-1"), when said
  std::int32_t x = 0, y = 0;
  std::int32_t logicalWidth = 0, logicalHeight = 0;
  std::int32_t pixelWidth = 0, pixelHeight = 0;
  std::int32_t scale = 1;
  bool described() const { return logicalWidth > 0 && logicalHeight > 0 && pixelWidth > 0; }
};

// The protocols the helper uses, by whether the compositor offers them.
struct Offered {
  std::uint32_t screencopy = 0;  // the version offered; 0: not offered
  std::uint32_t virtualPointer = 0;
  std::uint32_t virtualKeyboard = 0;
  std::uint32_t dataControl = 0;
  std::uint32_t layerShell = 0;
  std::uint32_t xdgOutput = 0;
  std::uint32_t shm = 0;
  std::uint32_t seat = 0;
};

class WlConnection {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY (in
  // XDG_RUNTIME_DIR), binds the globals and learns the outputs. Without a
  // compositor the connection is simply absent.
  WlConnection();
  ~WlConnection();
  WlConnection(const WlConnection&) = delete;
  WlConnection& operator=(const WlConnection&) = delete;

  // The compositor's socket as named, for messages.
  const std::string& socketName() const { return socket_; }

  // The connection with its lock held; false when there is none (never
  // made, or lost).
  class Lock {
   public:
    explicit Lock(WlConnection& c) : c_(c), hold_(c.mutex_) {}
    explicit operator bool() const { return c_.display_ && !c_.lost_; }
    WlConnection* operator->() const { return &c_; }

   private:
    WlConnection& c_;
    std::unique_lock<std::recursive_mutex> hold_;
  };

  // Under the lock:
  wl_display* display() const { return display_; }
  wl_compositor* compositor() const { return compositor_; }
  wl_shm* shm() const { return shm_; }
  wl_seat* seat() const { return seat_; }
  zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
  zwlr_virtual_pointer_manager_v1* virtualPointers() const { return virtualPointers_; }
  zwp_virtual_keyboard_manager_v1* virtualKeyboards() const { return virtualKeyboards_; }
  zwlr_data_control_manager_v1* dataControl() const { return dataControl_; }
  zwlr_layer_shell_v1* layerShell() const { return layerShell_; }
  // The outputs as described so far (copies: their objects stay the
  // connection's).
  std::vector<Output> outputs() const;
  const Offered& offered() const { return offered_; }
  // Sends what is buffered and handles events until `done` answers true,
  // the timeout passes or the connection fails; true when done.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Every request made so far handled by the compositor (a sync round
  // trip); false when it did not answer in time.
  bool roundTrip(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // Whether the compositor was reached at start and is still there.
  bool reachable();

  // The registry's listener (a new global, a global gone).
  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
  static void onGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);

 private:
  void addOutput(std::uint32_t name, std::uint32_t version);
  void describeOutput(Output& o);
  // The connection's own reader of events nobody waits for.
  void readEvents();
  // Reads what the socket holds, waiting at most `wait`, and dispatches.
  bool readOnce(std::chrono::milliseconds wait);

  std::recursive_mutex mutex_;
  std::string socket_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_seat* seat_ = nullptr;
  zxdg_output_manager_v1* xdgOutputs_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  zwlr_virtual_pointer_manager_v1* virtualPointers_ = nullptr;
  zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
  zwlr_data_control_manager_v1* dataControl_ = nullptr;
  zwlr_layer_shell_v1* layerShell_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  Offered offered_;
  bool lost_ = false;
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace tessel::wayland
