// The window list, from the managed windows.

#include "platform/x11/x_window_server.h"

#include <unistd.h>

#include "platform/x11/x_window_tree.h"

namespace tessel::x11 {

std::optional<std::vector<platform::WindowDescription>> XWindowServer::onScreenWindows() {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  std::vector<platform::WindowDescription> out;
  const Pid self = static_cast<Pid>(getpid());
  for (const auto& c : managedWindows(d.get())) {
    if (!c.viewable) continue;
    if (c.pid && *c.pid == self) continue;  // the helper's own overlay is never listed
    platform::WindowDescription w;
    w.ownerPid = c.pid;
    w.number = static_cast<std::uint32_t>(c.client);
    w.bounds = c.bounds;
    out.push_back(w);
  }
  if (d.broken()) return std::nullopt;
  return out;
}

}  // namespace tessel::x11
