// Displays, windows and input on a wlroots compositor.

#include <set>

#include "platform/wayland/wl_input.h"
#include "platform/wayland/wl_window_server.h"

namespace tessel::wayland {
namespace {

// A sequence's modifier keys, released when it ends.
struct Held final : public platform::EventSource {
  explicit Held(WlInput& in) : input(in) {}
  ~Held() override { input.release(keys); }
  WlInput& input;
  std::set<std::uint32_t> keys;
};

}  // namespace

WlWindowServer::WlWindowServer(WlConnection& wl, SwayIpc& sway)
    : wl_(wl), sway_(sway), input_(std::make_unique<WlInput>(wl)) {}
WlWindowServer::~WlWindowServer() = default;

void WlWindowServer::prepareInput() { input_->prepare(); }

std::optional<std::vector<platform::DisplayDescription>> WlWindowServer::activeDisplays() {
  WlConnection::Lock c(wl_);
  if (!c) return std::nullopt;
  std::vector<platform::DisplayDescription> out;
  for (const auto& o : c->outputs()) {
    if (!o.described()) continue;
    platform::DisplayDescription d;
    d.id = o.globalName;
    d.bounds = platform::PointRect{static_cast<double>(o.x), static_cast<double>(o.y),
                                   static_cast<double>(o.logicalWidth), static_cast<double>(o.logicalHeight)};
    d.modePointWidth = o.logicalWidth;
    d.modePixelWidth = o.pixelWidth;
    out.push_back(d);
  }
  return out;
}

platform::DisplayId WlWindowServer::mainDisplayId() {
  WlConnection::Lock c(wl_);
  if (!c) return 0;
  for (const auto& o : c->outputs())
    if (o.described()) return o.globalName;
  return 0;
}

std::optional<std::vector<platform::WindowDescription>> WlWindowServer::onScreenWindows() {
  return sway_.visibleWindows();
}

std::optional<platform::PointF> WlWindowServer::pointerLocation() { return input_->lastPointer(); }

std::unique_ptr<platform::EventSource> WlWindowServer::createEventSource() { return std::make_unique<Held>(*input_); }

bool WlWindowServer::post(platform::EventSource& source, const platform::InputEvent& event) {
  return input_->post(event, static_cast<Held&>(source).keys);
}

}  // namespace tessel::wayland
