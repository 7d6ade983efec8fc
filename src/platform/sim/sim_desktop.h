#pragma once
// The scripted desktop: every platform service answered from a scene held in
// memory. Tests and agent developers drive it; tests also change it while
// the helper runs through the small control API below (one place, not
// scattered test code).

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/scene.h"

namespace tessel::sim {

class SimDesktop final : public platform::Platform,
                         private platform::Accessibility,
                         private platform::WindowServer,
                         private platform::Workspace {
 public:
  explicit SimDesktop(Scene scene);

  // platform::Platform
  std::string_view platformName() const override { return "darwin"; }
  platform::Accessibility& accessibility() override { return *this; }
  platform::WindowServer& windowServer() override { return *this; }
  platform::Workspace& workspace() override { return *this; }

  // ---- control API for tests ----
  void setAccessibilityTrusted(bool trusted);
  void setScreenRecordingGranted(bool granted);
  // Makes pid frontmost, or nothing frontmost with nullopt.
  void setFrontmost(std::optional<Pid> pid);
  void quitApplication(Pid pid);

 private:
  // platform::Accessibility
  bool isProcessTrusted() override;
  // platform::WindowServer
  bool preflightScreenCaptureAccess() override;
  // platform::Workspace
  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::optional<platform::RunningApplication> runningApplication(Pid pid) override;

  static platform::RunningApplication describe(const SceneApplication& app);

  std::mutex mutex_;
  Scene scene_;
};

}  // namespace tessel::sim
