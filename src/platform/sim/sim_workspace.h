#pragma once
// The scripted desktop's workspace: the scene's running applications, the
// installed ones a launch starts, and the files that exist.

#include <optional>
#include <string>
#include <vector>

#include "platform/sim/scene.h"
#include "platform/sim/sim_scene_state.h"
#include "platform/sim/sim_timers.h"
#include "platform/workspace.h"

namespace tessel::sim {

class SimWorkspace final : public platform::Workspace {
 public:
  SimWorkspace(SceneState& scene, SimTimers& timers, const Scene& initial);

  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::optional<platform::RunningApplication> runningApplication(Pid pid) override;
  void activate(Pid pid) override;
  std::optional<std::string> applicationPath(const std::string& bundleIdentifier) override;
  bool fileExists(const std::string& path) override;
  std::string homeDirectory() override { return home_; }
  // Completes after the installed application's launch delay; the launched
  // application then runs (unless one with its pid already does).
  void openApplication(const std::string& path, LaunchCompletion completion) override;

 private:
  SceneState& scene_;
  SimTimers& timers_;
  // What is installed and what exists are fixed when the desktop is made,
  // so they are read without a lock.
  const std::vector<SceneInstalled> installed_;
  const std::vector<std::string> files_;
  const std::string home_;
};

}  // namespace tessel::sim
