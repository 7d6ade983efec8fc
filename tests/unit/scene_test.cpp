/*
 * Tests scene loading for the simulated desktop. parseScene turns JSON text into a Scene or throws
 * SceneError, whose message names the JSON path at fault, and SimDesktop is built from a Scene.
 * The tests load the example scene file and check a table of rejected scenes against exact
 * messages. They also check that repeats expand up to the element limit, and that the permission
 * setters change what the accessibility and window-server views report.
 */
#include "platform/sim/scene.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"

namespace tessel::sim {
namespace {

// Returns the SceneError message, or "(loaded)" when parsing succeeds, so a scene that wrongly
// loads shows as a mismatched string. Any other exception type escapes and fails the test.
std::string loadError(const std::string& text) {
  try {
    parseScene(text);
  } catch (const SceneError& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(Scene, TheExampleSceneLoads) {
  // The path is built on TESSEL_SOURCE_DIR rather than on the working directory.
  Scene s = loadSceneFile(std::string(TESSEL_SOURCE_DIR) + "/examples/scenes/demo.json");
  SimDesktop desktop(s);
  ASSERT_TRUE(desktop.workspace().frontmostApplication());
  EXPECT_FALSE(desktop.workspace().frontmostApplication()->bundleIdentifier->empty());
  EXPECT_TRUE(desktop.accessibility().isProcessTrusted());
}

// Each scene is wrong in one way: a misspelled member, a wrong type or range, a duplicate pid, two
// frontmost applications, an out-of-range error code or a tree too large to build. Each must be
// refused with a message naming the path, rather than loading a scene other than the one written.
TEST(Scene, RefusesWhatWouldSilentlyTestSomethingElse) {
  struct Case {
    const char* scene;
    const char* error;
  };
  // The element limit is counted across windows, elements and applications. 1000 groups of 1001
  // children is 1,001,000, over 1,000,000. 999999 windows plus one plain window reach exactly the
  // limit, so the third window is the one named. The same holds when the overflowing window
  // belongs to a second application.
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
      // A few bytes that would expand to a trillion elements.
      {R"({"applications":[{"pid":1,"windows":[{"children":[{"role":"AXGroup","repeat":1000000,"children":[{"role":"AXGroup","repeat":1000000}]}]}]}]})",
       "scene.applications[0].windows[0].children[0]: the scene expands to more than 1000000 elements"},
      {R"({"applications":[{"pid":1,"windows":[{"children":[{"role":"AXGroup","repeat":1000,"children":[{"role":"AXGroup","repeat":1001}]}]}]}]})",
       "scene.applications[0].windows[0].children[0]: the scene expands to more than 1000000 elements"},
      // Exactly a million is allowed; what comes after it is refused, with
      // or without a repeat of its own.
      {R"({"applications":[{"pid":1,"windows":[{"repeat":999999},{},{"repeat":1000000}]}]})",
       "scene.applications[0].windows[2]: the scene expands to more than 1000000 elements"},
      {R"({"applications":[{"pid":1,"windows":[{"repeat":1000000}]},{"pid":2,"windows":[{}]}]})",
       "scene.applications[1].windows[0]: the scene expands to more than 1000000 elements"},
      // Numbers beyond what their values hold.
      {R"({"grantAfterMs":1e300})", "scene.grantAfterMs: expected a whole number from 0 to 86400000"},
      {R"({"screenshotService":{"delayMs":-1}})",
       "scene.screenshotService.delayMs: expected a whole number from 0 to 86400000"},
      {R"({"screenshotService":{"refusal":{"code":1e300}}})",
       "scene.screenshotService.refusal.code: expected a 32-bit integer"},
      {R"({"installed":[{"path":"/A.app","pid":5,"launchDelayMs":1e300}]})",
       "scene.installed[0].launchDelayMs: expected a whole number from 0 to 86400000"},
      {R"({"applications":[{"pid":1,"windows":[{"attributes":{"AXVisibleCharacterRange":{"range":[1e300,1]}}}]}]})",
       "scene.applications[0].windows[0].attributes.AXVisibleCharacterRange.range: expected whole numbers"},
      {R"({"applications":[{"pid":1,"hangsAfterCalls":-3}]})",
       "scene.applications[0].hangsAfterCalls: expected a whole number from 0 to 1000000000"},
      // A failure no application can answer.
      {R"({"applications":[{"pid":1,"windows":[{"actionErrors":{"AXPress":12345}}]}]})",
       "scene.applications[0].windows[0].actionErrors.AXPress: expected an error code from -25214 to -25200, got "
       "12345"},
      {R"({"applications":[{"pid":1,"windows":[{"actionErrors":{"AXPress":{"code":-25215}}}]}]})",
       "scene.applications[0].windows[0].actionErrors.AXPress.code: expected an error code from -25214 to -25200, got "
       "-25215"},
  };
  // The scene text goes into the failure output so a failing case shows its input.
  for (const auto& c : cases) EXPECT_EQ(loadError(c.scene), c.error) << c.scene;
}

// The largest tree a scene may ask for still loads.
TEST(Scene, ExpandsRepeatsUpToTheLimit) {
  // 999 groups of 999 buttons is 999 + 998001 = 999000 elements, plus the window, so the largest
  // repeat pair still loads.
  auto scene = sim::parseScene(
      R"({"applications":[{"pid":1,"windows":[{"children":[{"role":"AXGroup","repeat":999,"children":[{"role":"AXButton","repeat":999}]}]}]}]})");
  ASSERT_EQ(scene.applications[0].windows[0].children.size(), 999u);
  // Checking the last group shows the inner repeat was expanded in every copy, not only the first.
  EXPECT_EQ(scene.applications[0].windows[0].children[998].children.size(), 999u);
}

TEST(Scene, PermissionsCanChangeWhileRunning) {
  // The scene sets the starting permissions. The setters change them on the live desktop, and both
  // views report the new values without a rebuild.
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
