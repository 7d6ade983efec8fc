#pragma once
// Chooses the desktop at start: TESSEL_COMPUTER_USE_SCENE=<file> selects the
// scripted desktop loaded from that scene; otherwise the platform's real one.

#include <memory>
#include <stdexcept>

#include "platform/platform.h"

namespace tessel::platform {

class BackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws BackendError when a scene was named but cannot be loaded.
std::unique_ptr<Platform> makeBackend();

}  // namespace tessel::platform
