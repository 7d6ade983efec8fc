#pragma once
// The scripted desktop's screenshot service, when the scene has one: the
// shareable content and one-display captures, each completed after the
// service's delay on a thread of its own, or refused as the scene says.

#include <optional>
#include <vector>

#include "platform/screenshot_service.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_scene_state.h"
#include "platform/sim/sim_timers.h"

namespace tessel::sim {

class SimScreenshotService final : public platform::ScreenshotService {
 public:
  SimScreenshotService(SceneState& scene, SimTimers& timers, std::optional<SceneScreenshotService> service)
      : scene_(scene), timers_(timers), service_(std::move(service)) {}

  bool available() override { return service_.has_value(); }
  // The scripted desktop behaves as macOS does, and says so in its terms.
  std::string fallbackNotice() const override {
    return "ScreenCaptureKit unavailable; using the CGWindowList fallback";
  }
  void shareableContent(ContentCompletion completion) override;
  void captureDisplay(platform::DisplayId display, const std::vector<Pid>& excludedApplications, int width, int height,
                      ImageCompletion completion) override;

 private:
  SceneState& scene_;
  SimTimers& timers_;
  // Fixed when the desktop is made; read without a lock.
  const std::optional<SceneScreenshotService> service_;
};

}  // namespace tessel::sim
