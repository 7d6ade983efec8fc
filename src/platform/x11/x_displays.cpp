// Displays on X11: the RandR monitors, at scale 1.

#include "platform/x11/x_window_server.h"

#include <X11/extensions/Xrandr.h>

namespace tessel::x11 {

std::optional<std::vector<platform::DisplayDescription>> XWindowServer::activeDisplays() {
  XDisplay::Lock d(x_);
  if (!d) return std::nullopt;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d.get(), DefaultRootWindow(d.get()), True, &n);
  if (!monitors) return std::nullopt;
  std::vector<platform::DisplayDescription> out;
  for (int i = 0; i < n; ++i) {
    const auto& m = monitors[i];
    platform::DisplayDescription desc;
    // The monitor's name atom is stable across calls for the same output.
    desc.id = static_cast<platform::DisplayId>(m.name);
    desc.bounds = platform::PointRect{static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                                      static_cast<double>(m.height)};
    desc.modePointWidth = m.width;
    desc.modePixelWidth = m.width;  // no per-monitor scaling on X11
    out.push_back(desc);
  }
  XRRFreeMonitors(monitors);
  if (d.broken()) return std::nullopt;
  return out;
}

platform::DisplayId XWindowServer::mainDisplayId() {
  XDisplay::Lock d(x_);
  if (!d) return 0;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d.get(), DefaultRootWindow(d.get()), True, &n);
  if (!monitors) return 0;
  // The primary monitor; without one, the monitor at the origin (where
  // global coordinates start), else the first listed.
  const XRRMonitorInfo* main = nullptr;
  for (int i = 0; i < n && !main; ++i)
    if (monitors[i].primary) main = &monitors[i];
  for (int i = 0; i < n && !main; ++i)
    if (monitors[i].x == 0 && monitors[i].y == 0) main = &monitors[i];
  if (!main && n > 0) main = &monitors[0];
  platform::DisplayId id = main ? static_cast<platform::DisplayId>(main->name) : 0;
  XRRFreeMonitors(monitors);
  return id;
}

}  // namespace tessel::x11
