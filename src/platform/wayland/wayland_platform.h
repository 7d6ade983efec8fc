#pragma once
// The Linux desktop under a wlroots compositor (sway): Wayland protocols
// for displays, capture and input, sway's IPC for windows, AT-SPI2 for
// accessibility. What the compositor does not offer answers absent, and
// doctor says what is lost without it.

#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace tessel::wayland {

class WaylandPlatform final : public platform::Platform {
 public:
  WaylandPlatform();
  ~WaylandPlatform() override;

  std::string_view platformName() const override { return "linux"; }
  platform::DesktopKind kind() const override { return platform::DesktopKind::wayland; }
  std::string description() const override;
  platform::Accessibility& accessibility() override;
  platform::WindowServer& windowServer() override;
  platform::Workspace& workspace() override;
  platform::ProcessInfo& processInfo() override;
  platform::OverlayHost& overlayHost() override;
  platform::ScreenshotService& screenshotService() override;
  platform::Pasteboard& pasteboard() override;
  std::vector<platform::Check> diagnose() override;

  // Whether the compositor at WAYLAND_DISPLAY answers and offers what this
  // desktop needs (screencopy and virtual input); a quick probe with a
  // connection of its own, for choosing the desktop.
  static bool compositorUsable();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::wayland
