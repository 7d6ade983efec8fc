#pragma once
// The scene: a JSON description of a scripted desktop (docs/scenes.md).
// Loading is strict: unknown members, wrong types and contradictions (two
// frontmost applications, a pid used twice) are errors naming their path,
// because a typo in a scene would otherwise silently test something else.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/workspace.h"

namespace tessel::sim {

class SceneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SceneRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct SceneWindow {
  std::optional<std::string> title;
  std::optional<SceneRect> frame;  // global points
};

struct SceneApplication {
  Pid pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> name;
  platform::ActivationPolicy activationPolicy = platform::ActivationPolicy::regular;
  bool frontmost = false;
  std::vector<SceneWindow> windows;
};

struct Scene {
  bool accessibilityTrusted = true;
  bool screenRecordingGranted = true;
  std::vector<SceneApplication> applications;
};

// Parses a scene from JSON text; throws SceneError.
Scene parseScene(const std::string& text);
// Reads and parses a scene file; throws SceneError.
Scene loadSceneFile(const std::string& path);

}  // namespace tessel::sim
