#pragma once
// The scripted desktop's process table: the start times of the scene's
// running applications (a restart gives a later one).

#include <optional>

#include "platform/process_info.h"
#include "platform/sim/sim_scene_state.h"

namespace tessel::sim {

class SimProcessInfo final : public platform::ProcessInfo {
 public:
  explicit SimProcessInfo(SceneState& scene) : scene_(scene) {}

  std::optional<double> startTime(Pid pid) override {
    auto scene = scene_.lock();
    if (const LiveApp* a = scene.app(pid)) return a->startTime;
    return std::nullopt;
  }

 private:
  SceneState& scene_;
};

}  // namespace tessel::sim
