/*
 * Answers the screenshot service's two requests from the shared scene: the ids of the displays and
 * the pids of the running applications, and a render of one display with the excluded
 * applications' windows left out. Both read the scene under its lock and release it before
 * SimTimers runs the completion on a timer thread after the scripted delay.
 */
#include "platform/sim/sim_screenshot_service.h"

#include <algorithm>

#include "platform/sim/sim_render.h"

namespace tessel::sim {

void SimScreenshotService::shareableContent(ContentCompletion completion) {
  // Without a scripted service the delay is 0, so the completion still comes from a timer thread,
  // but at once.
  int delay = service_ ? service_->delayMs : 0;
  platform::ShareableContent content;
  {
    auto scene = scene_.lock();
    for (const auto& d : scene.displays()) content.displays.push_back(d.id);
    for (const auto& a : scene.apps()) content.applications.push_back(a->scene.pid);
  }
  timers_.later(delay, [completion, content] { completion(content, std::nullopt); });
}

void SimScreenshotService::captureDisplay(platform::DisplayId display, const std::vector<Pid>& excluded, int width,
                                          int height, ImageCompletion completion) {
  int delay = service_ ? service_->delayMs : 0;
  // A refusal skips the scene and rendering entirely, and the completion gets no image along with
  // the refusal.
  std::optional<platform::ServiceError> refusal = service_ ? service_->refusal : std::nullopt;
  std::optional<platform::Image> image;
  if (!refusal) {
    auto scene = scene_.lock();
    for (const auto& d : scene.displays()) {
      if (d.id != display) continue;
      // If no display has that id, image stays empty and the completion reports neither an image
      // nor a refusal.
      image = render(scene, {d.bounds, d.scale.value_or(1.0), true,
                             [&](const SimNode& w) {
                               return std::find(excluded.begin(), excluded.end(), w.pid) == excluded.end();
                             },
                             width, height});
    }
  }
  timers_.later(delay, [completion, image, refusal] { completion(image, refusal); });
}

}  // namespace tessel::sim
