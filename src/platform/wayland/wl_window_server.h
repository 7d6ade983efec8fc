#pragma once
// The window server on a wlroots compositor: outputs as displays
// (xdg-output's layout points, the output's scale), sway's tree as the
// window list, wlr-screencopy for the screen's pixels, and one virtual
// pointer and one virtual keyboard for input. wl_displays.cpp holds the
// displays and windows, wl_capture.cpp the images, wl_input.cpp the input.
//
// What the compositor does not offer answers absent: sway composites no
// single window and leaves none out of a capture, so `windowsImage` and
// the filtered screen image give nothing; the pointer's position is where
// the helper last put it (no protocol tells a client where the pointer is).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/wl_connection.h"
#include "platform/window_server.h"

namespace tessel::wayland {

class WlInput;

class WlWindowServer final : public platform::WindowServer {
 public:
  WlWindowServer(WlConnection& wl, SwayIpc& sway);
  ~WlWindowServer() override;

  // Capture needs wlr-screencopy; the compositor grants it to every client.
  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override { return preflightScreenCaptureAccess(); }
  std::optional<std::vector<platform::DisplayDescription>> activeDisplays() override;
  // The first output (sway names no primary one).
  platform::DisplayId mainDisplayId() override;
  std::optional<platform::PointF> pointerLocation() override;
  std::unique_ptr<platform::EventSource> createEventSource() override;
  bool post(platform::EventSource& source, const platform::InputEvent& event) override;
  std::optional<std::vector<platform::WindowDescription>> onScreenWindows() override;
  // The outputs' pixels within the rectangle at the highest scale among
  // the outputs it covers.
  std::optional<platform::Image> screenImage(const platform::PointRect& rect) override;
  bool leavesWindowsOut() override { return false; }
  std::optional<platform::Image> windowsImage(const std::vector<std::uint32_t>&, const platform::PointRect&,
                                              platform::ImageResolution) override {
    return std::nullopt;
  }
  std::optional<platform::Image> filteredScreenImage(const std::vector<std::uint32_t>&,
                                                     const platform::PointRect&) override {
    return std::nullopt;
  }

  // Creates the virtual pointer and keyboard now, so that clients have
  // bound the new devices before the first action (a device made for an
  // action loses its first events).
  void prepareInput();
  // Called with true before a capture copies the screen and with false
  // after it: what the helper shows itself (the overlay) is taken down for
  // the frame, since the compositor cannot leave it out.
  void setCaptureGuard(std::function<void(bool)> guard) { captureGuard_ = std::move(guard); }

 private:
  WlConnection& wl_;
  SwayIpc& sway_;
  std::unique_ptr<WlInput> input_;
  std::function<void(bool)> captureGuard_;
};

}  // namespace tessel::wayland
