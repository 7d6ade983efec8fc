#pragma once
// The workspace: running applications and which one is frontmost.

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace tessel::platform {

// How an application presents itself. Only regular applications are listed
// to the agent; accessory and background ones can still be identified.
enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

struct RunningApplication {
  Pid pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Every running application, in the workspace's own order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // Any activation policy counts.
  virtual std::optional<RunningApplication> runningApplication(Pid pid) = 0;
};

}  // namespace tessel::platform
