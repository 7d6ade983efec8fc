#pragma once
// The real Linux desktop: X11 for displays, input, windows and images;
// AT-SPI2 over D-Bus (GDBus) for accessibility. The helper must start and
// answer without a desktop: every probe then says false.

#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace tessel::x11 {

class X11Platform final : public platform::Platform {
 public:
  X11Platform();
  ~X11Platform() override;

  std::string_view platformName() const override { return "linux"; }
  platform::DesktopKind kind() const override { return platform::DesktopKind::x11; }
  std::string description() const override { return "the Linux desktop (X11 and AT-SPI2)"; }
  platform::Accessibility& accessibility() override;
  platform::WindowServer& windowServer() override;
  platform::Workspace& workspace() override;
  platform::ProcessInfo& processInfo() override;
  platform::OverlayHost& overlayHost() override;
  platform::ScreenshotService& screenshotService() override;
  platform::Pasteboard& pasteboard() override;
  std::vector<platform::Check> diagnose() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::x11
