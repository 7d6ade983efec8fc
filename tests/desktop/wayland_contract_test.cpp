// The seam contract on a Wayland desktop: the Wayland backend in this
// process, the GTK fixture application and a patch of colour (a GTK 4
// window) on a headless sway the suite starts.

#include "desktop_fixture.h"
#include "fixture_world.h"
#include "platform/wayland/wayland_platform.h"
#include "seam_contract.h"
#include "seam_reads.h"

namespace tessel::contract {
namespace {

using tessel::testing::eventually;
using tessel::testing::Json;
using tessel::testing::run;
using tessel::testing::sourcePath;

std::string sway(const std::string& command) { return run("swaymsg '" + command + "' 2>&1"); }

// The desktop, the backend and the applications live for the whole suite,
// as they do for the helper: a backend is never torn down.
class WaylandDesktop : public tessel::testing::Desktop {
 public:
  static WaylandDesktop& instance() {
    static WaylandDesktop* desktop = new WaylandDesktop();
    return *desktop;
  }
  void TestBody() override {}

  bool ready() const { return ready_; }
  platform::Platform& platform() { return *platform_; }
  Pid app() { return app_; }
  Pid patch() { return patch_; }
  std::string outputText() const { return contents(output_); }
  void stop() {
    for (Pid p : {app_, patch_}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    run(sourcePath("deploy/tessel-desktop-session") + " stop " + state_);
  }

 private:
  WaylandDesktop() {
    char dir[] = "/tmp/tessel-wayland-contract-XXXXXX";
    state_ = mkdtemp(dir);
    std::istringstream lines(run(sourcePath("deploy/tessel-desktop-session") + " start --wayland " + state_));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    ready_ = getenv("WAYLAND_DISPLAY") && *getenv("WAYLAND_DISPLAY");
    if (!ready_) return;
    // The patch first, floating where the contract looks for it, so that
    // the fixture's window is the active one.
    std::string patchOut = state_ + "/patch.out";
    patch_ = spawn({"/usr/bin/python3", sourcePath("tests/apps/colour_patch.py"), "c03020"}, patchOut);
    eventually([&] { return contents(patchOut).find("ready") != std::string::npos; });
    eventually([&] {
      return sway("[pid=" + std::to_string(patch_) +
                  "] floating enable, resize set 240 190, move absolute position 1300 600")
                 .find("false") == std::string::npos;
    });
    output_ = state_ + "/fixture.out";
    platform_ = new wayland::WaylandPlatform();
    app_ = fixtureApp(output_);
    eventually([&] { return sway("[pid=" + std::to_string(app_) + "] focus").find("false") == std::string::npos; });
    children_.clear();  // stopped by stop(), not at the end of a test
  }

  platform::Platform* platform_ = nullptr;
  Pid app_ = 0, patch_ = 0;
  std::string output_;
};

class WaylandWorld final : public FixtureWorld {
 public:
  platform::Platform& platform() override { return desktop().platform(); }
  Pid app() override { return desktop().app(); }
  // sway tiles the dialog beside the main window and gives the window its
  // whole place back once the dialog has gone: the contract goes on once
  // the application has laid its window out again at sway's size.
  void closeDialog() override {
    FixtureWorld::closeDialog();
    eventually([&] {
      auto frame = frameOf(platform().accessibility(), mainWindowOf(*this));
      Json tree = Json::parse(run("swaymsg -t get_tree"), nullptr, false);
      int views = 0;
      double width = 0;
      std::function<void(const Json&)> walk = [&](const Json& n) {
        if (n.value("pid", 0) == app()) ++views, width = n["rect"].value("width", 0.0);
        for (const char* key : {"nodes", "floating_nodes"})
          if (n.contains(key))
            for (const auto& c : n[key]) walk(c);
      };
      if (!tree.is_discarded()) walk(tree);
      return views == 1 && frame && frame->width == width;
    });
  }
  Patch colourPatch() override { return {{1340, 640, 160, 110}, 0xc03020}; }
  std::optional<std::string> clipboardElsewhere() override { return run("timeout 5 wl-paste -n 2>/dev/null"); }
  void raiseAnotherWindow() override { sway("[pid=" + std::to_string(desktop().patch()) + "] focus"); }

 protected:
  std::string outputText() override { return desktop().outputText(); }

 private:
  static WaylandDesktop& desktop() { return WaylandDesktop::instance(); }
};

class StopDesktop : public ::testing::Environment {
 public:
  void TearDown() override { WaylandDesktop::instance().stop(); }
};
const auto* const stopAtEnd = ::testing::AddGlobalTestEnvironment(new StopDesktop);

std::unique_ptr<SeamWorld> makeWaylandWorld() {
  if (!WaylandDesktop::instance().ready()) return nullptr;
  return std::make_unique<WaylandWorld>();
}

INSTANTIATE_TEST_SUITE_P(WaylandDesktop, SeamContract, ::testing::Values(WorldFactory{"fixture", makeWaylandWorld}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessel::contract
