#include "platform/sim/scene.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"

namespace tessel::sim {
namespace {

std::string loadError(const std::string& text) {
  try {
    parseScene(text);
  } catch (const SceneError& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(Scene, TheExampleSceneLoads) {
  Scene s = loadSceneFile(std::string(TESSEL_SOURCE_DIR) + "/examples/scenes/demo.json");
  SimDesktop desktop(s);
  ASSERT_TRUE(desktop.workspace().frontmostApplication());
  EXPECT_FALSE(desktop.workspace().frontmostApplication()->bundleIdentifier->empty());
  EXPECT_TRUE(desktop.accessibility().isProcessTrusted());
}

TEST(Scene, RefusesWhatWouldSilentlyTestSomethingElse) {
  struct Case {
    const char* scene;
    const char* error;
  };
  const Case cases[] = {
      {"{", "the scene is not valid JSON"},
      {"[]", "scene: expected an object"},
      {R"({"aplications":[]})", "scene: unknown member 'aplications'"},
      {R"({"permissions":{"accessibility":"yes"}})", "scene.permissions.accessibility: expected true or false"},
      {R"({"applications":[{"pid":0}]})", "scene.applications[0].pid: expected a positive 32-bit integer"},
      {R"({"applications":[{"pid":1},{"pid":1}]})", "scene.applications[1]: pid 1 is used twice"},
      {R"({"applications":[{"pid":1,"frontmost":true},{"pid":2,"frontmost":true}]})",
       "scene.applications[1]: only one application can be frontmost"},
      {R"({"applications":[{"pid":1,"activationPolicy":"Regular"}]})",
       "scene.applications[0].activationPolicy: expected regular, accessory or prohibited"},
      {R"({"applications":[{"pid":1,"windows":[{"frame":{"x":0,"y":0,"width":1}}]}]})",
       "scene.applications[0].windows[0].frame.height: expected a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.scene), c.error) << c.scene;
}

TEST(Scene, PermissionsCanChangeWhileRunning) {
  SimDesktop desktop(parseScene(R"({"permissions":{"accessibility":false,"screenRecording":true}})"));
  EXPECT_FALSE(desktop.accessibility().isProcessTrusted());
  EXPECT_TRUE(desktop.windowServer().preflightScreenCaptureAccess());
  desktop.setAccessibilityTrusted(true);
  desktop.setScreenRecordingGranted(false);
  EXPECT_TRUE(desktop.accessibility().isProcessTrusted());
  EXPECT_FALSE(desktop.windowServer().preflightScreenCaptureAccess());
}

}  // namespace
}  // namespace tessel::sim
