#include "platform/x11/x11_platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/x11/x_clipboard.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_doctor.h"
#include "platform/x11/x_overlay.h"
#include "platform/x11/x_surface_locator.h"
#include "platform/x11/x_window_server.h"
#include "platform/x11/x_workspace.h"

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

// Start times from the kernel's process table: field 22 of /proc/{pid}/stat
// is the start in clock ticks after boot, and /proc/stat's btime the boot.
class ProcStartTimes final : public platform::ProcessInfo {
 public:
  std::optional<double> startTime(Pid pid) override {
    if (pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name (field 2) may hold spaces and parentheses: fields
    // after it are counted from the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
      if (!(rest >> field)) return std::nullopt;
    }
    long ticks = sysconf(_SC_CLK_TCK);
    auto boot = bootTime();
    if (ticks <= 0 || !boot) return std::nullopt;
    return *boot + std::stod(field) / static_cast<double>(ticks);
  }

 private:
  static std::optional<double> bootTime() {
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
      if (key == "btime") {
        double value;
        if (stat >> value) return value;
        return std::nullopt;
      }
      stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
  }
};

}  // namespace

struct X11Platform::Impl {
  XDisplay display;
  XWindowServer windowServer{display};
  XWorkspace workspace{display};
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
      warmedUp->set_value();
    });
    if (!started) warmedUp->set_value();
  }
  ~Impl() { warmUp.wait(); }
  ProcStartTimes processInfo;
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
