#include "platform/wayland/wl_surfaces.h"

namespace tessel::wayland {

std::vector<platform::WindowDescription> SwaySurfaces::windowsFrontToBack() {
  return sway_.visibleWindows().value_or(std::vector<platform::WindowDescription>{});
}

std::optional<Pid> SwaySurfaces::frontmostPid() {
  for (const auto& v : sway_.views().value_or(std::vector<SwayView>{}))
    if (v.focused) return v.pid;
  return std::nullopt;
}

std::vector<atspi::ClientSurface> SwaySurfaces::surfacesOf(Pid pid) {
  std::vector<atspi::ClientSurface> out;
  for (const auto& v : sway_.views().value_or(std::vector<SwayView>{})) {
    if (v.pid != pid || !v.visible) continue;
    atspi::ClientSurface s;
    s.title = v.title;
    s.bounds = v.bounds;
    s.frame = v.bounds;
    out.push_back(std::move(s));
  }
  return out;
}

bool SwaySurfaces::extentsRelativeToSurfaces(Pid pid) {
  for (const auto& v : sway_.views().value_or(std::vector<SwayView>{}))
    if (v.pid == pid && v.xwayland) return false;
  return true;
}

std::optional<std::vector<linuxdesk::ManagedWindow>> SwaySurfaces::managedWindows(std::optional<Pid> only) {
  auto views = sway_.views();
  if (!views) return std::nullopt;
  std::vector<linuxdesk::ManagedWindow> out;
  for (const auto& v : *views) {
    if (only && v.pid != *only) continue;
    linuxdesk::ManagedWindow m;
    m.pid = v.pid;
    m.appId = v.appId;
    m.resName = v.xInstance;
    m.resClass = v.xClass;
    out.push_back(std::move(m));
  }
  return out;
}

bool SwaySurfaces::activateWindowOf(Pid pid) {
  for (const auto& v : sway_.views().value_or(std::vector<SwayView>{}))
    if (v.pid == pid) return sway_.command("[con_id=" + std::to_string(v.id) + "] focus");
  return false;
}

}  // namespace tessel::wayland
