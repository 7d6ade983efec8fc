#include "platform/sim/sim_desktop.h"

#include <algorithm>

namespace tessel::sim {

SimDesktop::SimDesktop(Scene scene) : scene_(std::move(scene)) {}

void SimDesktop::setAccessibilityTrusted(bool trusted) {
  std::lock_guard<std::mutex> g(mutex_);
  scene_.accessibilityTrusted = trusted;
}

void SimDesktop::setScreenRecordingGranted(bool granted) {
  std::lock_guard<std::mutex> g(mutex_);
  scene_.screenRecordingGranted = granted;
}

void SimDesktop::setFrontmost(std::optional<Pid> pid) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& a : scene_.applications) a.frontmost = pid && a.pid == *pid;
}

void SimDesktop::quitApplication(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto& apps = scene_.applications;
  apps.erase(std::remove_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == pid; }),
             apps.end());
}

bool SimDesktop::isProcessTrusted() {
  std::lock_guard<std::mutex> g(mutex_);
  return scene_.accessibilityTrusted;
}

bool SimDesktop::preflightScreenCaptureAccess() {
  std::lock_guard<std::mutex> g(mutex_);
  return scene_.screenRecordingGranted;
}

platform::RunningApplication SimDesktop::describe(const SceneApplication& app) {
  return platform::RunningApplication{app.pid, app.bundleId, app.name, app.activationPolicy};
}

std::vector<platform::RunningApplication> SimDesktop::runningApplications() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<platform::RunningApplication> out;
  for (const auto& a : scene_.applications) out.push_back(describe(a));
  return out;
}

std::optional<platform::RunningApplication> SimDesktop::frontmostApplication() {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& a : scene_.applications)
    if (a.frontmost) return describe(a);
  return std::nullopt;
}

std::optional<platform::RunningApplication> SimDesktop::runningApplication(Pid pid) {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& a : scene_.applications)
    if (a.pid == pid) return describe(a);
  return std::nullopt;
}

}  // namespace tessel::sim
