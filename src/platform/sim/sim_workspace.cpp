/*
 * Answers workspace queries by describing the live applications of the shared scene, and resolves
 * paths and bundle identifiers against the installed list and file list fixed at construction.
 * Opening an application is asynchronous: the completion runs on a timer thread after the
 * installed entry's launch delay, and only then, under the scene lock, does the application join
 * the scene.
 */
#include "platform/sim/sim_workspace.h"

#include <algorithm>

namespace tessel::sim {

namespace {
platform::RunningApplication describe(const LiveApp& a) {
  return platform::RunningApplication{a.scene.pid, a.scene.bundleId, a.scene.name, a.scene.activationPolicy};
}
}  // namespace

SimWorkspace::SimWorkspace(SceneState& scene, SimTimers& timers, const Scene& initial)
    : scene_(scene), timers_(timers), installed_(initial.installed), files_(initial.files), home_(initial.home) {}

std::vector<platform::RunningApplication> SimWorkspace::runningApplications() {
  auto scene = scene_.lock();
  std::vector<platform::RunningApplication> out;
  for (const auto& a : scene.apps()) out.push_back(describe(*a));
  return out;
}

std::optional<platform::RunningApplication> SimWorkspace::frontmostApplication() {
  auto scene = scene_.lock();
  if (const LiveApp* a = scene.frontmost()) return describe(*a);
  return std::nullopt;
}

std::optional<platform::RunningApplication> SimWorkspace::runningApplication(Pid pid) {
  auto scene = scene_.lock();
  if (const LiveApp* a = scene.app(pid)) return describe(*a);
  return std::nullopt;
}

void SimWorkspace::activate(Pid pid) {
  auto scene = scene_.lock();
  // Activating a pid that is not running does nothing.
  if (scene.app(pid)) scene.setFrontmost(pid);
}

std::optional<std::string> SimWorkspace::applicationPath(const std::string& bundleIdentifier) {
  for (const auto& i : installed_)
    if (i.bundleId && *i.bundleId == bundleIdentifier) return i.path;
  return std::nullopt;
}

bool SimWorkspace::fileExists(const std::string& path) {
  for (const auto& i : installed_)
    if (i.path == path) return true;
  return std::find(files_.begin(), files_.end(), path) != files_.end();
}

void SimWorkspace::openApplication(const std::string& path, LaunchCompletion completion) {
  std::optional<SceneInstalled> installed;
  // There is no break, so if several installed entries share the path, the last one wins.
  for (const auto& i : installed_)
    if (i.path == path) installed = i;
  if (!installed) {
    // An unknown path still completes asynchronously, through a zero-delay timer, with an error
    // naming the path.
    timers_.later(
        0, [completion, path] { completion(std::nullopt, "The application \"" + path + "\" cannot be opened."); });
    return;
  }
  // The work captures this, so the workspace must outlive the timer. A launch error, or a launch
  // that reports no process, completes without touching the scene.
  timers_.later(installed->launchDelayMs, [this, completion, app = *installed] {
    if (app.launchError) return completion(std::nullopt, app.launchError);
    if (app.reportsNoProcess) return completion(std::nullopt, std::nullopt);
    platform::RunningApplication running{app.pid, app.bundleId, app.name, platform::ActivationPolicy::regular};
    {
      auto scene = scene_.lock();
      SceneApplication launched;
      launched.pid = app.pid;
      launched.bundleId = app.bundleId;
      launched.name = app.name;
      launched.windows = app.windows;
      // The first scripted window, if there is one, starts focused.
      if (!launched.windows.empty()) launched.focusedWindow = 0;
      // The start time comes from the pid: pid 42 starts at kDefaultStartTime + 42. If that pid
      // already runs, launch adds nothing, yet the completion below still reports the application
      // as running.
      scene.launch(launched, kDefaultStartTime + app.pid);
      if (app.comesToFront) scene.setFrontmost(app.pid);
    }
    // The scene lock is released by this point, so the completion never runs under it.
    completion(running, std::nullopt);
  });
}

}  // namespace tessel::sim
