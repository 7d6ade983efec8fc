/*
 * Unit tests for how applications are identified and chosen as targets. AppTiers turns names into
 * a compact form and sorts identifiers into tiers. Apps::describe builds an id and a display name
 * from whatever a running application reports. The fixture builds a simulated desktop from a JSON
 * scene and passes it, with a MainLoop that is not running, to Apps, so every query is answered on
 * the test's thread. The gate test then changes that scene, clearing the frontmost application and
 * quitting one, to reach each failure message.
 */
#include "core/apps.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "platform/sim/sim_desktop.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::failureOf;

TEST(AppTiers, NormalisesAndMatchesBySubstring) {
  // Spaces, hyphens and case are dropped, so the spaced and the hyphenated spelling both come out
  // as "codeossdev".
  EXPECT_EQ(AppTiers::normalize("Code - OSS Dev"), "codeossdev");
  EXPECT_EQ(AppTiers::normalize("code-oss-dev"), "codeossdev");
  EXPECT_EQ(AppTiers::normalize("com.Foo_Bar"), "com.foobar") << "dots stay";

  struct Case {
    std::string id;
    std::optional<std::string> name;
    AppTiers::Tier tier;
  };
  // A bundle id or a name alone can place an application in selfApp: "org.other" matches only
  // through "Tessel Helper", and "Code-OSS-Dev (Renderer)" matches because its normalised form
  // contains "codeossdev". An empty id with no name falls to other.
  const Case cases[] = {
      {"com.example.tessel", std::nullopt, AppTiers::Tier::selfApp},
      {"org.other", "Tessel Helper", AppTiers::Tier::selfApp},
      {std::string(kHostBundleId), std::nullopt, AppTiers::Tier::selfApp},
      {std::string(kHostBundleId) + ".helper", std::nullopt, AppTiers::Tier::selfApp},
      {"org.other", "Code-OSS-Dev (Renderer)", AppTiers::Tier::selfApp},
      {"com.apple.Notes", "Notes", AppTiers::Tier::other},
      {"", std::nullopt, AppTiers::Tier::other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppTiers::classify(c.id, c.name), c.tier) << c.id << " / " << c.name.value_or("-");
}

// The id comes from the bundle id, then the name, then "pid N". The display name comes from the
// name, then the bundle id, then "pid N".
TEST(Apps, DescribeFallsBackFromNameToBundleIdToPid) {
  using platform::RunningApplication;
  auto d1 = Apps::describe(RunningApplication{7, "com.x", "X", {}});
  EXPECT_EQ(d1.id, "com.x");
  EXPECT_EQ(d1.name, "X");
  auto d2 = Apps::describe(RunningApplication{7, "com.x", std::nullopt, {}});
  EXPECT_EQ(d2.id, "com.x");
  EXPECT_EQ(d2.name, "com.x");
  auto d3 = Apps::describe(RunningApplication{7, std::nullopt, std::nullopt, {}});
  EXPECT_EQ(d3.id, "pid 7");
  EXPECT_EQ(d3.name, "pid 7");
  // With no bundle id, the name also serves as the id.
  auto d4 = Apps::describe(RunningApplication{7, std::nullopt, "Only Name", {}});
  EXPECT_EQ(d4.id, "Only Name");
}

class AppsOnScene : public ::testing::Test {
 protected:
  // The scene covers four cases: frontmost (10), accessory (11), one whose bundle id is checked
  // against the self tier (12), and one reporting neither id nor name (13), which is described as
  // "pid 13".
  AppsOnScene()
      : desktop_(sim::parseScene(R"({
          "applications": [
            {"pid": 10, "bundleId": "com.a", "name": "A", "frontmost": true},
            {"pid": 11, "name": "Menu Extra", "activationPolicy": "accessory"},
            {"pid": 12, "bundleId": "dev.tessel.Tessel", "name": "Tessel"},
            {"pid": 13}
          ]})")),
        apps_(desktop_, loop_) {}
  sim::SimDesktop desktop_;
  MainLoop loop_;  // not running: Apps asks on the calling thread
  Apps apps_;
};

TEST_F(AppsOnScene, ListsRegularApplicationsInWorkspaceOrder) {
  auto list = apps_.list();
  // There are three entries, not four, because the accessory application at pid 11 is left out of
  // the list, yet identity(11) still finds it. The rest keep the scene's order.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "com.a");
  EXPECT_EQ(list[1].id, "dev.tessel.Tessel");
  EXPECT_EQ(list[2].id, "pid 13");
  EXPECT_TRUE(apps_.identity(11)) << "an accessory application is still identified";
  EXPECT_EQ(apps_.identity(11)->name, "Menu Extra");
  // Pid 12 is the only application in the scene classed as selfApp.
  EXPECT_EQ(apps_.selfTierPids(), std::vector<Pid>{12});
}

// requireTarget fails when no pid is given or the pid is unknown, and passes for the accessory pid
// 11. resolveTarget with no pid falls back to the frontmost application.
TEST_F(AppsOnScene, GatesNameWhatIsMissing) {
  EXPECT_EQ(failureOf([&] { requireTarget(apps_, "click", std::nullopt); }),
            "targetNotFound: could not determine which application 'click' would act on");
  EXPECT_EQ(failureOf([&] { requireTarget(apps_, "click", 99); }),
            "targetNotFound: pid 99 could not be identified, so 'click' has no known target (not retryable)");
  EXPECT_EQ(failureOf([&] { requireTarget(apps_, "click", 11); }), "(no failure)");
  EXPECT_EQ(failureOf([&] { resolveTarget(apps_, "axTree", 99); }),
            "targetNotFound: no running application with pid 99");

  auto front = resolveTarget(apps_, "axTree", std::nullopt);
  EXPECT_EQ(front.pid, 10);
  EXPECT_EQ(front.id, "com.a");
  desktop_.setFrontmost(std::nullopt);
  EXPECT_EQ(failureOf([&] { resolveTarget(apps_, "axTree", std::nullopt); }),
            "targetNotFound: no application is frontmost");
  // Once pid 10 has quit, it fails exactly as a pid that never existed.
  desktop_.quitApplication(10);
  EXPECT_EQ(failureOf([&] { resolveTarget(apps_, "axTree", 10); }),
            "targetNotFound: no running application with pid 10");
}

}  // namespace
}  // namespace tessel
