#include "platform/backend.h"

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "platform/sim/sim_desktop.h"
#include "platform/wayland/wayland_platform.h"
#include "platform/x11/x11_platform.h"

namespace tessel::platform {

std::unique_ptr<Platform> makeBackend() {
  // TESSEL_COMPUTER_USE_DESKTOP chooses outright; otherwise a named scene
  // is the scripted desktop, and a Wayland session is driven natively when
  // its compositor offers what that needs (GNOME and KDE do not: only their
  // XWayland applications are reachable, through X11).
  const char* chosen = std::getenv("TESSEL_COMPUTER_USE_DESKTOP");
  const std::string desktop = chosen ? chosen : "";
  if (desktop == "wayland") return std::make_unique<wayland::WaylandPlatform>();
  if (desktop == "x11") return std::make_unique<x11::X11Platform>();
  if (!desktop.empty() && desktop != "scene")
    throw BackendError("TESSEL_COMPUTER_USE_DESKTOP=" + desktop + " names no desktop: use x11, wayland or scene");
  const char* scene = std::getenv("TESSEL_COMPUTER_USE_SCENE");
  if (scene && *scene) {
    try {
      auto scripted = std::make_unique<sim::SimDesktop>(sim::loadSceneFile(scene));
      Log::info(std::string("using the scripted desktop from ") + scene);
      return scripted;
    } catch (const sim::SceneError& e) {
      throw BackendError(std::string("could not load the scene ") + scene + ": " + e.what());
    }
  }
  if (desktop == "scene")
    throw BackendError("TESSEL_COMPUTER_USE_DESKTOP=scene needs TESSEL_COMPUTER_USE_SCENE=<file>");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland && wayland::WaylandPlatform::compositorUsable()) {
    Log::info(std::string("using the Wayland compositor at ") + wayland);
    return std::make_unique<wayland::WaylandPlatform>();
  }
  return std::make_unique<x11::X11Platform>();
}

}  // namespace tessel::platform
