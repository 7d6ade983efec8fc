#pragma once
// The accessibility client interface as the core relies on it. Backends
// emulate the meanings of the macOS Accessibility API: the scripted desktop
// from its scene, the Linux desktop over AT-SPI2.

namespace tessel::platform {

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may read and drive other applications. Never shows
  // a prompt and never blocks for long (the "status" method asks it on the
  // reader thread).
  virtual bool isProcessTrusted() = 0;
};

}  // namespace tessel::platform
