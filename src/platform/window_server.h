#pragma once
// Display, event and window-image services of the window server.

namespace tessel::platform {

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // Whether screen contents may be captured. Never prompts.
  virtual bool preflightScreenCaptureAccess() = 0;
};

}  // namespace tessel::platform
