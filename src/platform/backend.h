#pragma once
// Chooses the desktop at start: TESSEL_COMPUTER_USE_DESKTOP=x11|wayland|scene
// outright; else TESSEL_COMPUTER_USE_SCENE=<file> selects the scripted
// desktop loaded from that scene; else a Wayland session's compositor when
// it offers the protocols the helper needs, and X11 otherwise.

#include <memory>
#include <stdexcept>

#include "platform/platform.h"

namespace tessel::platform {

class BackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws BackendError when a scene was named but cannot be loaded, or the
// desktop named is none of those.
std::unique_ptr<Platform> makeBackend();

}  // namespace tessel::platform
