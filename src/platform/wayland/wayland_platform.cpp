/*
 * Assembles the Wayland desktop from one Wayland connection and one sway IPC client, which the
 * window server, surfaces, workspace, accessibility, overlay and clipboard all share. Impl's
 * members are built in declaration order, so each part is made after the parts it takes. The
 * constructor links the parts with callbacks: the workspace asks accessibility for its processes,
 * and the window server hides the overlay around a capture. It then starts a warm-up thread, and
 * the destructor waits for that thread before any member goes. Screenshots have no service here,
 * and compositorUsable probes with a connection of its own.
 */
#include "platform/wayland/wayland_platform.h"

#include <future>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/linux/linux_workspace.h"
#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/wl_clipboard.h"
#include "platform/wayland/wl_connection.h"
#include "platform/wayland/wl_doctor.h"
#include "platform/wayland/wl_overlay.h"
#include "platform/wayland/wl_surfaces.h"
#include "platform/wayland/wl_window_server.h"

namespace tessel::wayland {
namespace {

// No system screenshot service: captures take the window server's route.
class NoScreenshotService final : public platform::ScreenshotService {
 public:
  bool available() override { return false; }
  std::string fallbackNotice() const override {
    return "no screenshot service on Wayland; capturing the outputs with wlr-screencopy";
  }
  // Both capture requests call their completion at once with no value and an error, so a caller
  // waiting on it is never left without an answer.
  void shareableContent(ContentCompletion completion) override {
    completion(std::nullopt, platform::ServiceError{"wayland", -1, "no screenshot service"});
  }
  void captureDisplay(platform::DisplayId, const std::vector<Pid>&, int, int, ImageCompletion completion) override {
    completion(std::nullopt, platform::ServiceError{"wayland", -1, "no screenshot service"});
  }
};

}  // namespace

struct WaylandPlatform::Impl {
  WlConnection wl;
  // findSocket may give an empty path; the client is still made, and description() reads that
  // emptiness to name the compositor.
  SwayIpc sway{SwayIpc::findSocket()};
  WlWindowServer windowServer{wl, sway};
  SwaySurfaces surfaces{sway};
  linuxdesk::LinuxWorkspace workspace{surfaces};
  atspi::AtspiAccessibility accessibility{surfaces};
  linuxdesk::ProcStartTimes processInfo;
  WlOverlay overlay{wl};
  NoScreenshotService screenshots;
  WlClipboard pasteboard{wl};
  std::future<void> warmUp;
  Impl() {
    workspace.setAccessibleProcesses([this] { return accessibility.registeredProcesses(); });
    windowServer.setCaptureGuard([this](bool capturing) { overlay.hideForCapture(capturing); });
    // Off the request path, and early: clients bind the virtual devices'
    // capabilities only a while after they appear.
    auto warmedUp = std::make_shared<std::promise<void>>();
    warmUp = warmedUp->get_future();
    bool started = startDetachedThread(label(".computerUse.warmUp"), 8u << 20, [this, warmedUp] {
      windowServer.prepareInput();
      accessibility.registeredProcesses();
      workspace.prepare();
      warmedUp->set_value();
    });
    // Without a thread the promise is fulfilled here, so the destructor's wait cannot block
    // forever.
    if (!started) warmedUp->set_value();
  }
  // The warm-up reaches windowServer, accessibility and workspace through this, so it must end
  // before those members are destroyed.
  ~Impl() { warmUp.wait(); }
};

WaylandPlatform::WaylandPlatform() : impl_(std::make_unique<Impl>()) {}
WaylandPlatform::~WaylandPlatform() = default;

std::string WaylandPlatform::description() const {
  // An empty sway socket path means no sway was found, so the text names a generic wlroots
  // compositor instead.
  return "the Linux desktop (Wayland on " +
         (impl_->sway.path().empty() ? std::string("a wlroots compositor") : "sway") + ", and AT-SPI2)";
}
platform::Accessibility& WaylandPlatform::accessibility() { return impl_->accessibility; }
platform::WindowServer& WaylandPlatform::windowServer() { return impl_->windowServer; }
platform::Workspace& WaylandPlatform::workspace() { return impl_->workspace; }
platform::ProcessInfo& WaylandPlatform::processInfo() { return impl_->processInfo; }
platform::OverlayHost& WaylandPlatform::overlayHost() { return impl_->overlay; }
platform::ScreenshotService& WaylandPlatform::screenshotService() { return impl_->screenshots; }
platform::Pasteboard& WaylandPlatform::pasteboard() { return impl_->pasteboard; }
std::vector<platform::Check> WaylandPlatform::diagnose() { return diagnoseWayland(impl_->wl, impl_->sway); }

bool WaylandPlatform::compositorUsable() {
  // A connection of its own, so the probe needs no WaylandPlatform; it is torn down on return.
  WlConnection probe;
  WlConnection::Lock c(probe);
  // The lock converts to false when there is no usable connection; beyond that, only screencopy
  // and the virtual pointer are required here.
  return c && c->offered().screencopy && c->offered().virtualPointer;
}

}  // namespace tessel::wayland
