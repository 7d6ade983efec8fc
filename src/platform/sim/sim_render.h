#pragma once
// The scripted desktop's pixels: its windows composited as the screen
// shows them, for the window server's images and the screenshot service.

#include <functional>

#include "platform/image.h"
#include "platform/sim/sim_scene_state.h"
#include "platform/window_server.h"

namespace tessel::sim {

struct RenderRequest {
  platform::PointRect rect;  // global points
  double scale = 1;          // pixels per point, unless width and height say
  bool wallpaper = false;    // the desktop beneath the windows, else black
  // Which windows are drawn (on-screen and live ones only, in any case).
  std::function<bool(const SimNode&)> include;
  int width = 0, height = 0;  // the image's size in pixels; 0: rect times scale
};

// The windows the request includes, back to front, as the scene stands.
platform::Image render(SceneState::Locked& scene, const RenderRequest& request);

}  // namespace tessel::sim
