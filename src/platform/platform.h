#pragma once
// The seam between the system's logic (src/core) and a desktop. A backend
// implements every service; the core never sees how.
//
// Contract shared by all services: reads do not fail, they answer empty or
// absent values; only probes and actions report platform error codes. Every
// service may be called from any thread.

#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "platform/diagnostics.h"
#include "platform/overlay_host.h"
#include "platform/pasteboard.h"
#include "platform/process_info.h"
#include "platform/screenshot_service.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

namespace tessel::platform {

// Which desktop a platform drives: the scripted one (which behaves as
// macOS does, and speaks of macOS's settings) or the Linux desktop under
// X11 or a Wayland compositor.
enum class DesktopKind { scene, x11, wayland };

class Platform {
 public:
  virtual ~Platform() = default;

  // The platform named in the "ping" answer.
  virtual std::string_view platformName() const = 0;
  virtual DesktopKind kind() const = 0;
  // The desktop in a few words for people ("the Linux desktop (X11 and
  // AT-SPI2)", "the scripted desktop from FILE").
  virtual std::string description() const = 0;

  virtual Accessibility& accessibility() = 0;
  virtual WindowServer& windowServer() = 0;
  virtual Workspace& workspace() = 0;
  virtual ProcessInfo& processInfo() = 0;
  virtual OverlayHost& overlayHost() = 0;
  virtual ScreenshotService& screenshotService() = 0;
  virtual Pasteboard& pasteboard() = 0;

  // Each prerequisite of this desktop with a verdict, in the order a person
  // would set them up. Never prompts; may take a few seconds when a service
  // does not answer.
  virtual std::vector<Check> diagnose() = 0;
};

}  // namespace tessel::platform
