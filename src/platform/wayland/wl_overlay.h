#pragma once
// The action overlay on a wlroots compositor: one layer-shell surface on
// the overlay layer of each output, over every window, anchored to the
// output's edges, with an empty input region (clicks go through) and no
// keyboard interactivity (it never takes the focus). The marks are drawn
// with cairo at the output's scale. sway cannot leave a surface out of a
// capture: the surfaces are taken down for the frame a capture copies and
// put back after it.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/overlay_host.h"
#include "platform/wayland/wl_connection.h"

struct zwlr_layer_surface_v1;

namespace tessel::wayland {

class WlOverlay final : public platform::OverlayHost {
 public:
  explicit WlOverlay(WlConnection& wl) : wl_(wl) {}
  ~WlOverlay() override;

  std::vector<platform::PointRect> screenFrames() override;
  std::optional<double> mainScreenBackingScale() override;
  int overlayLevel() override { return 2147483630; }
  bool hasPanel() override;
  bool createPanel(const platform::PointRect& frame, double captionContentsScale) override;
  platform::PointRect panelFrame() override;
  void setPanelFrame(const platform::PointRect& frame) override;
  void draw(const platform::OverlayMarks& marks) override;
  void setLevel(int level) override { level_ = level; }
  int level() override { return level_; }
  void bringToFront() override;
  void orderOut() override;
  bool isVisible() override;

  // Takes the surfaces down while a capture copies the screen (true) and
  // puts them back after it (false), when the panel is shown.
  void hideForCapture(bool hidden);

  // The layer surface's configure event (run with the connection's lock).
  void configured(zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t width, std::uint32_t height);

 private:
  struct Buffer {
    wl_buffer* buffer = nullptr;
    void* data = nullptr;
    std::size_t size = 0;
  };
  struct Surface {
    std::uint32_t output = 0;  // the output's registry name
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    std::uint32_t width = 0, height = 0;  // points, as configured
    bool configured = false;
    Buffer shown, previous;  // the previous one is freed after the next commit
  };
  // Under the connection's lock:
  void show(const WlConnection::Lock& c);
  void takeDown(const WlConnection::Lock& c);
  void paint(const WlConnection::Lock& c, Surface& s, const Output& o);
  static void release(Buffer& b);
  // The main (first) output's bottom edge: where bottom-left y counts from.
  static double mainBottom(const std::vector<Output>& outputs);

  WlConnection& wl_;
  bool created_ = false;
  bool visible_ = false;
  bool hiddenForCapture_ = false;
  int level_ = 0;
  platform::PointRect frame_;
  std::optional<platform::OverlayMarks> marks_;
  std::vector<Surface> surfaces_;
};

}  // namespace tessel::wayland
