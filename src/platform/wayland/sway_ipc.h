#pragma once
// sway's IPC: the window tree (each view's rectangle, pid, app_id, title,
// focus), and commands (bringing a window to the front). A connection per
// request, so any thread may ask; each waits at most a bounded time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/window_server.h"

namespace tessel::wayland {

// One window (a view) as sway describes it.
struct SwayView {
  std::int64_t id = 0;  // the container's id
  Pid pid = 0;
  std::string appId;              // a native window's app_id; empty for an X11 one
  std::string xClass, xInstance;  // an X11 (XWayland) window's WM_CLASS
  std::string title;
  platform::PointRect bounds;  // the window's content in layout points
  bool focused = false;
  bool visible = false;
  bool floating = false;
  bool xwayland = false;
};

class SwayIpc {
 public:
  // The socket named by SWAYSOCK, else the newest sway socket of a live
  // sway in XDG_RUNTIME_DIR; empty when there is none.
  static std::string findSocket();
  explicit SwayIpc(std::string socketPath) : path_(std::move(socketPath)) {}

  const std::string& path() const { return path_; }
  // The views on screen and off, front to back as far as sway says: the
  // focused one first, then floating before tiled, each container's
  // children in their focus order. nullopt when sway does not answer.
  std::optional<std::vector<SwayView>> views();
  // Runs a command ("[con_id=4] focus"); true when sway says it succeeded.
  bool command(const std::string& text);
  // sway's version string ("1.7"); nullopt when it does not answer.
  std::optional<std::string> version();

  // The views on screen as the window server describes windows, front to
  // back; nullopt when sway does not answer.
  std::optional<std::vector<platform::WindowDescription>> visibleWindows();

  // The views of a GET_TREE answer (see views()); exposed for tests.
  static std::vector<SwayView> viewsOf(const std::string& treeJson);

 private:
  // One request and its answer; nullopt on any failure or after the time
  // allowed.
  std::optional<std::string> request(std::uint32_t type, const std::string& payload);

  std::string path_;
};

}  // namespace tessel::wayland
