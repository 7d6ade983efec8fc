#pragma once
// The scripted desktop's overlay host: the screens the scene's displays
// make, and a record of what the overlay panel was last asked to show, for
// tests to read.

#include <chrono>
#include <optional>
#include <vector>

#include "platform/overlay_host.h"
#include "platform/sim/sim_guarded.h"
#include "platform/sim/sim_scene_state.h"

namespace tessel::sim {

// What the overlay host was last asked to show.
struct OverlayRecord {
  bool hasPanel = false;
  platform::PointRect panelFrame;
  double captionContentsScale = 0;
  int panelsCreated = 0;
  platform::OverlayMarks marks;
  int draws = 0;
  bool visible = false;
  int level = 0;
  std::optional<std::chrono::steady_clock::time_point> shownAt;
  std::optional<std::chrono::steady_clock::time_point> orderedOutAt;
};

class SimOverlayHost final : public platform::OverlayHost {
 public:
  explicit SimOverlayHost(SceneState& scene) : scene_(scene) {}

  // Screens in bottom-left coordinates, the main one first.
  std::vector<platform::PointRect> screenFrames() override;
  std::optional<double> mainScreenBackingScale() override;
  // The highest window level (kCGMaximumWindowLevelKey's 2147483631) but one.
  int overlayLevel() override { return 2147483630; }
  bool hasPanel() override { return record_.lock()->hasPanel; }
  bool createPanel(const platform::PointRect& frame, double captionContentsScale) override;
  platform::PointRect panelFrame() override { return record_.lock()->panelFrame; }
  void setPanelFrame(const platform::PointRect& frame) override { record_.lock()->panelFrame = frame; }
  void draw(const platform::OverlayMarks& marks) override;
  void setLevel(int level) override { record_.lock()->level = level; }
  int level() override { return record_.lock()->level; }
  void bringToFront() override;
  void orderOut() override;
  bool isVisible() override { return record_.lock()->visible; }

  OverlayRecord record() { return *record_.lock(); }

 private:
  SceneState& scene_;
  Guarded<OverlayRecord> record_;
};

}  // namespace tessel::sim
