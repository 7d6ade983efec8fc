// The seam contract on the Linux desktop: the X11 backend in this process,
// the GTK fixture application on a virtual desktop the suite starts.

#include "desktop_fixture.h"
#include "fixture_world.h"
#include "platform/x11/x11_platform.h"
#include "seam_contract.h"

namespace tessel::contract {
namespace {

using tessel::testing::run;

// The virtual desktop, the backend and the fixture application live for
// the whole suite, as they do for the helper: a backend is never torn down.
class LinuxDesktop : public tessel::testing::Desktop {
 public:
  static LinuxDesktop& instance() {
    static LinuxDesktop* desktop = new LinuxDesktop();
    return *desktop;
  }
  void TestBody() override {}

  bool ready() const { return ready_; }
  platform::Platform& platform() { return *platform_; }
  Pid app() { return app_; }
  std::string outputText() const { return contents(output_); }
  void activatePatch() {
    if (patch_) patch_->activate();
  }
  void stop() {
    if (app_ > 0) {
      kill(app_, SIGTERM);
      waitpid(app_, nullptr, 0);
    }
    patch_.reset();
    TearDownTestSuite();
  }

 private:
  LinuxDesktop() {
    startDesktop();
    if (!ready_) return;
    // The patch first, so the fixture's window is the active one.
    patch_ = std::make_unique<tessel::testing::OwnWindow>(1300, 600, 240, 190, 0xc03020);
    output_ = state_ + "/fixture.out";
    platform_ = new x11::X11Platform();
    app_ = fixtureApp(output_);
    children_.clear();  // stopped by stop(), not at the end of a test
  }

  platform::Platform* platform_ = nullptr;
  std::unique_ptr<tessel::testing::OwnWindow> patch_;
  Pid app_ = 0;
  std::string output_;
};

class LinuxWorld final : public FixtureWorld {
 public:
  platform::Platform& platform() override { return desktop().platform(); }
  Pid app() override { return desktop().app(); }
  Patch colourPatch() override { return {{1340, 640, 160, 110}, 0xc03020}; }
  std::optional<std::string> clipboardElsewhere() override { return run("xclip -o -selection clipboard 2>/dev/null"); }
  void raiseAnotherWindow() override { desktop().activatePatch(); }

 protected:
  std::string outputText() override { return desktop().outputText(); }

 private:
  static LinuxDesktop& desktop() { return LinuxDesktop::instance(); }
};

class StopDesktop : public ::testing::Environment {
 public:
  void TearDown() override { LinuxDesktop::instance().stop(); }
};
const auto* const stopAtEnd = ::testing::AddGlobalTestEnvironment(new StopDesktop);

std::unique_ptr<SeamWorld> makeLinuxWorld() {
  if (!LinuxDesktop::instance().ready()) return nullptr;
  return std::make_unique<LinuxWorld>();
}

INSTANTIATE_TEST_SUITE_P(LinuxDesktop, SeamContract, ::testing::Values(WorldFactory{"fixture", makeLinuxWorld}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessel::contract
