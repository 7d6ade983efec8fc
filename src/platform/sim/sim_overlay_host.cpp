/*
 * Fakes the overlay window host for tests. Screen frames come from the scene's displays, turned
 * into bottom-left coordinates with the main display first. Every panel call just updates a
 * separately guarded OverlayRecord that tests can copy through record(), so panel calls never take
 * the scene's lock.
 */
#include "platform/sim/sim_overlay_host.h"

namespace tessel::sim {

std::vector<platform::PointRect> SimOverlayHost::screenFrames() {
  auto scene = scene_.lock();
  // y flips about the main display's height.
  std::vector<const SceneDisplay*> order;
  // Main displays come first and the others follow, each group in scene order. If no display is
  // marked main, the first display listed serves as the reference.
  for (const auto& d : scene.displays())
    if (d.main) order.push_back(&d);
  for (const auto& d : scene.displays())
    if (!d.main) order.push_back(&d);
  std::vector<platform::PointRect> out;
  if (order.empty()) return out;
  // The reference is the first display's bottom edge in top-left coordinates. Example: main bounds
  // y 0 and height 900 give 900, so a display at y 900 with height 1080 maps to y -1080.
  double mainHeight = order.front()->bounds.height + order.front()->bounds.y;
  for (const auto* d : order) {
    const auto& b = d->bounds;
    out.push_back(platform::PointRect{b.x, mainHeight - (b.y + b.height), b.width, b.height});
  }
  return out;
}

// Uses the scale of the first main display, else of the first display; an unset scale counts as 1.
// With no displays there is no answer.
std::optional<double> SimOverlayHost::mainScreenBackingScale() {
  auto scene = scene_.lock();
  const auto& displays = scene.displays();
  for (const auto& d : displays)
    if (d.main) return d.scale.value_or(1.0);
  if (displays.empty()) return std::nullopt;
  return displays.front().scale.value_or(1.0);
}

// Always succeeds. A second call replaces the frame and scale and raises panelsCreated.
bool SimOverlayHost::createPanel(const platform::PointRect& frame, double captionContentsScale) {
  auto record = record_.lock();
  record->hasPanel = true;
  record->panelFrame = frame;
  record->captionContentsScale = captionContentsScale;
  ++record->panelsCreated;
  return true;
}

void SimOverlayHost::draw(const platform::OverlayMarks& marks) {
  auto record = record_.lock();
  record->marks = marks;
  ++record->draws;
}

void SimOverlayHost::bringToFront() {
  auto record = record_.lock();
  record->visible = true;
  // The show and hide times are kept separately, so tests can see the order in which they
  // happened.
  record->shownAt = std::chrono::steady_clock::now();
}

void SimOverlayHost::orderOut() {
  auto record = record_.lock();
  record->visible = false;
  record->orderedOutAt = std::chrono::steady_clock::now();
}

}  // namespace tessel::sim
