#include "platform/backend.h"

#include <cstdlib>

#include "base/log.h"
#include "platform/sim/sim_desktop.h"
#include "platform/x11/x11_platform.h"

namespace tessel::platform {

std::unique_ptr<Platform> makeBackend() {
  const char* scene = std::getenv("TESSEL_COMPUTER_USE_SCENE");
  if (scene && *scene) {
    try {
      auto desktop = std::make_unique<sim::SimDesktop>(sim::loadSceneFile(scene));
      Log::info(std::string("using the scripted desktop from ") + scene);
      return desktop;
    } catch (const sim::SceneError& e) {
      throw BackendError(std::string("could not load the scene ") + scene + ": " + e.what());
    }
  }
  return std::make_unique<x11::X11Platform>();
}

}  // namespace tessel::platform
