// The seam contract on the scripted desktop, from tests/scenes/contract.json.

#include "platform/sim/scene.h"
#include "platform/sim/sim_desktop.h"
#include "seam_contract.h"

namespace tessel::contract {
namespace {

using A = platform::AxAttribute;

class SimWorld final : public SeamWorld {
 public:
  // Each world loads the scene file anew, and the factory makes a world for each test, so every
  // test starts from the scene's initial state.
  SimWorld() : desktop_(sim::loadSceneFile(std::string(TESSEL_SOURCE_DIR) + "/tests/scenes/contract.json")) {}

  platform::Platform& platform() override { return desktop_; }
  Pid app() override { return 4242; }
  // The scene is the application: its model holds what it shows.
  std::string status() override { return text("status"); }
  std::string messageText() override { return text("message"); }
  void openDialog() override {
    // The dialog's id "dialog" is what closeDialog removes, together with its children; its button
    // carries the title "Close" and the press action.
    desktop_.addElement("", R"({"id": "dialog", "title": "Details",
        "frame": {"x": 120, "y": 120, "width": 300, "height": 120},
        "children": [{"role": "AXStaticText", "value": "Some details"},
                     {"id": "close", "role": "AXButton", "title": "Close", "actions": ["AXPress"],
                      "frame": {"x": 300, "y": 200, "width": 80, "height": 30}}]})",
                        app());
  }
  void closeDialog() override { desktop_.removeElement("dialog"); }
  Patch colourPatch() override { return {{720, 120, 160, 110}, 0xc03020}; }
  // This reads the same pasteboard the seam writes, so here the clipboard tests see only the
  // desktop's own pasteboard.
  std::optional<std::string> clipboardElsewhere() override { return desktop_.pasteboard().string(); }
  void raiseAnotherWindow() override { desktop_.setFrontmost(4343); }

 private:
  // Reads the value attribute of the scene element with that id; a failed read or a non-string
  // value gives "".
  std::string text(const std::string& id) {
    auto v = desktop_.accessibility().copyAttributeValue(desktop_.element(id), A::value);
    if (!v.ok()) return "";
    if (auto* s = std::get_if<std::string>(&v.value())) return *s;
    return "";
  }
  sim::SimDesktop desktop_;
};

// The name function uses the factory's name, "scene", as each test's parameter suffix.
INSTANTIATE_TEST_SUITE_P(ScriptedDesktop, SeamContract,
                         ::testing::Values(WorldFactory{"scene", [] { return std::make_unique<SimWorld>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessel::contract
