#pragma once
// The workspace: running applications and which one is frontmost.

#include <functional>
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

  // Brings a running application to the front (no options).
  virtual void activate(Pid pid) = 0;
  // The installed application with that bundle identifier (a path), if any.
  virtual std::optional<std::string> applicationPath(const std::string& bundleIdentifier) = 0;
  virtual bool fileExists(const std::string& path) = 0;
  virtual std::string homeDirectory() = 0;

  // Opens the application at the path, activating it, without a shell. The
  // completion runs once, on any thread, with the launched application or
  // an error description; it may come late or never.
  using LaunchCompletion = std::function<void(std::optional<RunningApplication> app, std::optional<std::string> error)>;
  virtual void openApplication(const std::string& path, LaunchCompletion completion) = 0;
};

}  // namespace tessel::platform
