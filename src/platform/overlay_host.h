#pragma once
// What the action overlay needs of the desktop: the screens, and one
// transparent click-through panel spanning them with three marks (a ring, an
// arrow pointer and a caption). The core decides what to draw and where;
// the host only draws. Every panel operation runs on the main thread.
//
// Panel coordinates: origin at the panel's bottom-left corner, y upwards.
// Screen frames: the platform's bottom-left screen coordinates, the main
// screen first.

#include <optional>
#include <string>
#include <vector>

#include "platform/window_server.h"

namespace tessel::platform {

struct OverlayMarks {
  PointF pointer;                 // the arrow's tip
  std::optional<PointRect> ring;  // rounded rectangle, corner radius 6; absent: hidden
  std::string caption;            // empty: hidden
  PointRect captionFrame;
};

class OverlayHost {
 public:
  virtual ~OverlayHost() = default;

  virtual std::vector<PointRect> screenFrames() = 0;
  // The main screen's backing scale factor; nullopt without a main screen.
  virtual std::optional<double> mainScreenBackingScale() = 0;
  // The highest window level but one.
  virtual int overlayLevel() = 0;

  virtual bool hasPanel() = 0;
  // Creates the panel with its look fixed (see the overlay's documentation)
  // and the caption drawn at the given contents scale. False on failure.
  virtual bool createPanel(const PointRect& frame, double captionContentsScale) = 0;
  virtual PointRect panelFrame() = 0;
  virtual void setPanelFrame(const PointRect& frame) = 0;
  virtual void draw(const OverlayMarks& marks) = 0;
  virtual void setLevel(int level) = 0;
  virtual int level() = 0;
  // Brings the panel to the front without activating the helper.
  virtual void bringToFront() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() = 0;
};

}  // namespace tessel::platform
