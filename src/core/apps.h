#pragma once
// Application identity: which applications run, how each is named, which
// belong to the host product itself, and the target gates that turn a pid
// (or its absence) into an application that exists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/main_loop.h"
#include "core/protocol.h"
#include "platform/platform.h"

namespace tessel {

namespace AppTiers {

enum class Tier { selfApp, other };

// Lower-cased, with white space, "_" and "-" removed (dots stay).
std::string normalize(std::string_view text);
// Whether the normalised candidate contains any normalised fragment.
bool matchesAny(std::string_view candidate, const std::vector<std::string>& fragments);
// The host product's own applications: its bundle id, "tessel", "code-oss-dev".
const std::vector<std::string>& selfIdentifiers();
Tier classify(std::string_view id, const std::optional<std::string>& name);

}  // namespace AppTiers

struct AppIdentity {
  std::string id;
  std::string name;
};

struct FrontmostApp {
  std::string id;
  std::string name;
  Pid pid = 0;
};

// Workspace questions, asked on the main thread (hopped there synchronously
// from other threads, as the workspace expects).
class Apps {
 public:
  Apps(platform::Platform& platform, MainLoop& mainLoop);

  // name: localised name, else bundle id, else "pid {pid}";
  // id: bundle id, else that name.
  static AppIdentity describe(const platform::RunningApplication& app);

  std::optional<AppIdentity> identity(Pid pid);
  std::optional<FrontmostApp> frontmost();
  // Regular applications only, in the workspace's order.
  std::vector<AppResult> list();
  // Pids of every running application (any policy) of the host's own tier.
  std::vector<Pid> selfTierPids();
  // The title of the application's focused window, else of its main window.
  std::optional<std::string> focusedWindowTitle(Pid pid);

 private:
  platform::Platform& platform_;
  platform::Workspace& workspace_;
  MainLoop& mainLoop_;
};

// The resolved target of a request.
struct ResolvedTarget {
  Pid pid = 0;
  std::string id;
  std::string name;
};

// Fails with targetNotFound unless the pid names a running application.
void requireTarget(Apps& apps, std::string_view method, std::optional<Pid> pid);
// The pid's application, or the frontmost one when no pid is given.
ResolvedTarget resolveTarget(Apps& apps, std::string_view method, std::optional<Pid> pid);

}  // namespace tessel
