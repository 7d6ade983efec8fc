#include "platform/x11/x11_platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <future>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/linux/linux_workspace.h"
#include "platform/x11/x_clipboard.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_doctor.h"
#include "platform/x11/x_overlay.h"
#include "platform/x11/x_surface_locator.h"
#include "platform/x11/x_window_list.h"
#include "platform/x11/x_window_server.h"

namespace tessel::x11 {
namespace {

// There is no system screenshot service on X11: captures take the window
// server route.
class NoScreenshotService final : public platform::ScreenshotService {
 public:
  bool available() override { return false; }
  std::string fallbackNotice() const override {
    return "no screenshot service on X11; capturing from the root window and Composite window images";
  }
  void shareableContent(ContentCompletion completion) override {
    completion(std::nullopt, platform::ServiceError{"x11", -1, "no screenshot service"});
  }
  void captureDisplay(platform::DisplayId, const std::vector<Pid>&, int, int, ImageCompletion completion) override {
    completion(std::nullopt, platform::ServiceError{"x11", -1, "no screenshot service"});
  }
};

}  // namespace

struct X11Platform::Impl {
  XDisplay display;
  XWindowServer windowServer{display};
  XWindowList windowList{display};
  linuxdesk::LinuxWorkspace workspace{windowList};
  XSurfaceLocator surfaces{display, windowServer, workspace};
  atspi::AtspiAccessibility accessibility{surfaces};
  Impl() {
    workspace.setAccessibleProcesses([this] { return accessibility.registeredProcesses(); });
    // Off the request path: what a first capture would otherwise set up on
    // its way (the X side, and the accessibility bus its listing of the
    // host's own applications asks) is ready by the time a host asks.
    // Detached: the helper never destroys its platform, and a finished
    // thread nobody joins keeps its stack until the process ends. A
    // platform that is destroyed (tests) waits for it instead.
    auto warmedUp = std::make_shared<std::promise<void>>();
    warmUp = warmedUp->get_future();
    bool started = startDetachedThread(label(".computerUse.warmUp"), 8u << 20, [this, warmedUp] {
      windowServer.prepareCaptures();
      accessibility.registeredProcesses();
      workspace.prepare();
      warmedUp->set_value();
    });
    if (!started) warmedUp->set_value();
  }
  ~Impl() { warmUp.wait(); }
  linuxdesk::ProcStartTimes processInfo;
  XOverlay overlay;
  NoScreenshotService screenshots;
  XClipboard pasteboard;
  std::future<void> warmUp;
};

namespace {
// Xlib must know before its first call that several threads use it (the
// clipboard's own thread among them).
bool initThreads() {
  static const bool done = XInitThreads() != 0;
  return done;
}
}  // namespace

X11Platform::X11Platform() : impl_((initThreads(), std::make_unique<Impl>())) {}
X11Platform::~X11Platform() = default;
platform::Accessibility& X11Platform::accessibility() { return impl_->accessibility; }
platform::WindowServer& X11Platform::windowServer() { return impl_->windowServer; }
platform::Workspace& X11Platform::workspace() { return impl_->workspace; }
platform::ProcessInfo& X11Platform::processInfo() { return impl_->processInfo; }
platform::OverlayHost& X11Platform::overlayHost() { return impl_->overlay; }
platform::ScreenshotService& X11Platform::screenshotService() { return impl_->screenshots; }
platform::Pasteboard& X11Platform::pasteboard() { return impl_->pasteboard; }

std::vector<platform::Check> X11Platform::diagnose() { return diagnoseDesktop(); }

}  // namespace tessel::x11
