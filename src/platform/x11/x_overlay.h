#pragma once
// The action overlay on X11: an override-redirect ARGB window over all
// monitors, drawn with cairo. Its input shape is empty, so clicks go
// through; its bounding shape is cut to the drawn marks, so it is right
// without a compositor. It never takes focus, carries the helper's pid and
// is left out of screen grabs. All calls come on the main thread.

#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/overlay_host.h"

typedef struct _cairo cairo_t;

namespace tessel::x11 {

class XOverlay final : public platform::OverlayHost {
 public:
  XOverlay() = default;
  ~XOverlay() override;

  std::vector<platform::PointRect> screenFrames() override;
  std::optional<double> mainScreenBackingScale() override;
  int overlayLevel() override { return 2147483630; }
  bool hasPanel() override {
    dropIfLost();
    return window_ != 0;
  }
  bool createPanel(const platform::PointRect& frame, double captionContentsScale) override;
  platform::PointRect panelFrame() override { return frame_; }
  void setPanelFrame(const platform::PointRect& frame) override;
  void draw(const platform::OverlayMarks& marks) override;
  void setLevel(int level) override { level_ = level; }
  int level() override { return level_; }
  void bringToFront() override;
  void orderOut() override;
  bool isVisible() override { return visible_; }

 private:
  bool open();
  // After the X server went away the panel went with it: the next
  // announcement opens a new connection and creates the panel again.
  void dropIfLost();
  // Panel rectangle (bottom-left coordinates) to the window's place on the root.
  void place();
  void paintWindow();

  Display* display_ = nullptr;
  std::atomic<bool> broken_{false};
  Window window_ = 0;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  platform::PointRect frame_;
  double mainTop_ = 0;  // the main monitor's bottom edge in root coordinates
  int level_ = 0;
  bool visible_ = false;
  std::optional<platform::OverlayMarks> marks_;
};

}  // namespace tessel::x11
