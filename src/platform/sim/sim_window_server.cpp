/*
 * Implements the simulated capture permission and the read side of the window server over the
 * shared scene. CapturePermission keeps its own guarded state and turns a pending delayed grant
 * into a real one only when granted or request checks it. Each window and display query holds the
 * scene lock for one query and converts scene displays and windows into platform descriptions.
 * Image queries check the permission first and return nothing without it.
 */
#include "platform/sim/sim_window_server.h"

#include <algorithm>

#include "platform/sim/sim_render.h"

namespace tessel::sim {

// ------------------------------------------------ capture permission -------

CapturePermission::CapturePermission(const Scene& scene)
    : state_(std::in_place,
             State{scene.screenRecordingGranted, scene.onScreenRecordingRequest, scene.grantAfterMs, std::nullopt, 0}) {
}

bool CapturePermission::grantedNow(State& s) {
  // A grantLater request only records a moment. The grant becomes real the first time it is
  // checked at or after that moment, and the deadline is then dropped, so a later
  // setGranted(false) stays in effect.
  if (!s.granted && s.grantAt && std::chrono::steady_clock::now() >= *s.grantAt) {
    s.granted = true;
    s.grantAt.reset();
  }
  return s.granted;
}

bool CapturePermission::granted() { return grantedNow(*state_.lock()); }

void CapturePermission::setGranted(bool granted) { state_.lock()->granted = granted; }

bool CapturePermission::request() {
  auto s = state_.lock();
  ++s->requests;
  if (grantedNow(*s)) return true;
  switch (s->onRequest) {
    case Scene::OnRequest::grant:
      s->granted = true;
      return false;  // the system answers before the user does
    case Scene::OnRequest::grantLater:
      // Each grantLater request restarts the deadline from now: with grantAfterMs 500, two
      // requests made 300 ms apart grant 800 ms after the first.
      s->grantAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->grantAfterMs);
      return false;
    case Scene::OnRequest::deny:
      return false;
  }
  return false;
}

int CapturePermission::requests() { return state_.lock()->requests; }

// ------------------------------------------------------ window server ------

SimWindowServer::SimWindowServer(SceneState& scene, SimTimers& timers, const Scene& initial)
    : scene_(scene), timers_(timers), permission_(initial), input_(scene.guarded<Input>()) {}

std::optional<std::vector<platform::DisplayDescription>> SimWindowServer::activeDisplays() {
  auto scene = scene_.lock();
  std::vector<platform::DisplayDescription> out;
  for (const auto& d : scene.displays()) {
    platform::DisplayDescription dd;
    dd.id = d.id;
    dd.bounds = d.bounds;
    // Mode widths are filled in only for displays with a scripted scale; a width of 1440 at scale
    // 2 gives 1440 points and 2880 pixels.
    if (d.scale) {
      dd.modePointWidth = d.bounds.width;
      dd.modePixelWidth = d.bounds.width * *d.scale;
    }
    out.push_back(dd);
  }
  return out;
}

platform::DisplayId SimWindowServer::mainDisplayId() {
  auto scene = scene_.lock();
  const auto& displays = scene.displays();
  for (const auto& d : displays)
    if (d.main) return d.id;
  // Without a display marked main, the first display stands in; with no displays the id is 0.
  return displays.empty() ? 0 : displays.front().id;
}

std::optional<std::vector<platform::WindowDescription>> SimWindowServer::onScreenWindows() {
  auto scene = scene_.lock();
  std::vector<platform::WindowDescription> out;
  for (const auto& w : scene.stack()) {
    if (w->destroyed || !w->onScreen) continue;
    platform::WindowDescription d;
    d.ownerPid = w->pid;
    d.number = w->windowNumber;
    d.bounds = frameOf(*w);
    out.push_back(d);
  }
  return out;
}

std::optional<platform::Image> SimWindowServer::screenImage(const platform::PointRect& rect) {
  if (!permission_.granted()) return std::nullopt;
  auto scene = scene_.lock();
  return render(scene, {rect, scene.scaleAt(rect.x, rect.y), true, [](const SimNode&) { return true; }});
}

std::optional<platform::Image> SimWindowServer::windowsImage(const std::vector<std::uint32_t>& numbers,
                                                             const platform::PointRect& rect,
                                                             platform::ImageResolution resolution) {
  if (numbers.empty() || rect.width < 1 || rect.height < 1 || !permission_.granted()) return std::nullopt;
  auto scene = scene_.lock();
  // Nominal resolution renders one pixel per point; otherwise it uses the scale of the display
  // holding the rect's origin, which is 1 off every display.
  double scale = resolution == platform::ImageResolution::nominal ? 1.0 : scene.scaleAt(rect.x, rect.y);
  return render(scene, {rect, scale, false, [&](const SimNode& w) {
                          return std::find(numbers.begin(), numbers.end(), w.windowNumber) != numbers.end();
                        }});
}

}  // namespace tessel::sim
