/*
 * Checks RefTable, which hands out refs of the form "e<generation>.<serial>" for accessibility
 * elements met during reads of a process and later resolves them by asking the element again. Each
 * beginGeneration starts a read and returns a generation number shared by all processes.
 * completeWalk marks a read as finished, and a process's refs are dropped once enough completed
 * reads of that process pass without them. resolve reports stale, unknown, vanished or
 * unresponsive elements as failures whose messages the tests match exactly.
 */
#include "core/ref_table.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"
#include "test_support.h"

namespace tessel {
namespace {

namespace Act = platform::AxActions;
namespace R = platform::AxRoles;
using A = platform::AxAttribute;
using testing::failureOf;

class RefTableTest : public ::testing::Test {
 protected:
  RefTableTest()
      : desktop_(sim::parseScene(R"({"applications":[
          {"pid":10,"windows":[{"id":"w","title":"Doc","children":[
            {"id":"save","role":"AXButton","title":"Save"},
            {"id":"note","role":"AXStaticText","value":"Hello"},
            {"id":"plain","role":"AXGroup"}]}]},
          {"pid":20,"windows":[{"id":"other","title":"Other"}]}]})")) {}

  platform::Accessibility& ax() { return desktop_.accessibility(); }
  // A tree read of pid that completed.
  void walk(Pid pid) {
    table_.beginGeneration(pid);
    table_.completeWalk(pid);
  }

  sim::SimDesktop desktop_;
  RefTable table_;
};

TEST_F(RefTableTest, RefsAreStableWhileRoleAndLabelStay) {
  EXPECT_EQ(table_.beginGeneration(10), 1);
  auto save = desktop_.element("save");
  // The generation part is the read in which the ref was first minted, and the serial counts up
  // across the table, so save is "e1.1" and note "e1.2".
  EXPECT_EQ(table_.mint(save, 10, R::button, "Save", {Act::press}), "e1.1");
  EXPECT_EQ(table_.mint(desktop_.element("note"), 10, R::staticText, "Hello", {}), "e1.2");
  EXPECT_EQ(table_.mint(desktop_.element("save"), 10, R::button, "Save", {}), "e1.1")
      << "the same element met twice in one read keeps its ref";

  EXPECT_EQ(table_.beginGeneration(10), 2);
  EXPECT_EQ(table_.mint(desktop_.element("save"), 10, R::button, "Save", {}), "e1.1");
  // The element is new in read 2 and serials 1 and 2 are taken, so it gets "e2.3".
  EXPECT_EQ(table_.mint(desktop_.element("plain"), 10, R::group, std::nullopt, {}), "e2.3")
      << "a new element's serial continues from the first read";
  EXPECT_EQ(table_.mint(desktop_.element("plain"), 10, R::group, std::string(""), {}), "e2.3")
      << "an empty label counts as absent";
}

TEST_F(RefTableTest, ResolutionAsksTheElementAgain) {
  table_.beginGeneration(10);
  std::string save = table_.mint(desktop_.element("save"), 10, R::button, "Save", {});
  std::string plain = table_.mint(desktop_.element("plain"), 10, R::group, std::nullopt, {});
  EXPECT_EQ(table_.resolve(ax(), save).label, "Save");
  EXPECT_EQ(table_.resolve(ax(), plain).role, R::group);

  desktop_.setAttribute("save", A::title, std::string("Saved"));
  // resolve re-reads role and title, and a mismatch with what was minted is a refStale failure
  // that names both.
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), save); }),
            "refStale: ref 'e1.1' was a AXButton labelled \"Save\" and is now a AXButton labelled "
            "\"Saved\"; re-read the accessibility tree.");
  desktop_.setAttribute("plain", A::role, std::monostate{});
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), plain); }),
            "refStale: ref 'e1.2' no longer describes itself; re-read the accessibility tree.");
  // An unknown ref names the current generation, which is 1 here because only one read has begun.
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), "e9.99"); }),
            "refStale: ref 'e9.99' is not known to this helper (current generation 1). Read the "
            "accessibility tree to obtain refs.");

  std::string note = table_.mint(desktop_.element("note"), 10, R::staticText, "Hello", {});
  desktop_.removeElement("note");
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), note); }),
            "refStale: resolving ref '" + note + "': the element no longer exists \u2014 re-read the screen");
}

TEST_F(RefTableTest, ALabelChangeMintsANewRefAndTheOldOneStaysExplainable) {
  table_.beginGeneration(10);
  std::string first = table_.mint(desktop_.element("save"), 10, R::button, "Save", {});
  table_.completeWalk(10);
  desktop_.setAttribute("save", A::title, std::string("Saved"));
  table_.beginGeneration(10);
  std::string second = table_.mint(desktop_.element("save"), 10, R::button, "Saved", {});
  table_.completeWalk(10);
  EXPECT_NE(first, second);
  EXPECT_EQ(table_.resolve(ax(), second).label, "Saved");
  // The old ref still resolves to an explanation of what it was, until pruning removes it.
  EXPECT_NE(failureOf([&] { table_.resolve(ax(), first); }).find("was a AXButton labelled \"Save\""),
            std::string::npos);
  // The superseded ref is pruned with the walks like any other.
  for (int i = 0; i < 5; ++i) {
    table_.beginGeneration(10);
    table_.mint(desktop_.element("save"), 10, R::button, "Saved", {});
    table_.completeWalk(10);
  }
  EXPECT_NE(failureOf([&] { table_.resolve(ax(), first); }).find("is not known to this helper"), std::string::npos);
  EXPECT_EQ(table_.resolve(ax(), second).label, "Saved");
}

TEST_F(RefTableTest, RefsLiveForFourFurtherWalksOfTheirOwnProcess) {
  // A ref minted after completed walk 1 survives the next four, 2 to 5, and is gone after walk 6;
  // walks of pid 20 in between do not count.
  walk(10);  // walk 1 of pid 10
  std::string save = table_.mint(desktop_.element("save"), 10, R::button, "Save", {});
  for (int w = 2; w <= 5; ++w) {
    walk(10);
    walk(20);  // reads of other processes change nothing
    EXPECT_EQ(failureOf([&] { table_.resolve(ax(), save); }), "(no failure)") << "walk " << w;
  }
  walk(10);  // walk 6
  EXPECT_NE(failureOf([&] { table_.resolve(ax(), save); }).find("is not known"), std::string::npos);
}

// Reads that were cancelled or failed never completed: however many there
// are, a ref seen in the last completed read stays.
TEST_F(RefTableTest, ReadsThatDidNotCompleteAgeNoRef) {
  walk(10);
  std::string save = table_.mint(desktop_.element("save"), 10, R::button, "Save", {});
  // Eight begun reads without completeWalk leave the count of completed reads at 1, so save still
  // has its four further walks to live.
  for (int cancelled = 0; cancelled < 8; ++cancelled) table_.beginGeneration(10);
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), save); }), "(no failure)");
  for (int w = 0; w < 4; ++w) walk(10);
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), save); }), "(no failure)") << "four further walks";
  walk(10);
  EXPECT_NE(failureOf([&] { table_.resolve(ax(), save); }).find("is not known"), std::string::npos);
}

TEST_F(RefTableTest, HitTestRefsBeforeAnyReadCarryGenerationZero) {
  std::string hit = table_.mint(desktop_.element("save"), 10, R::button, "Save", {});
  // No read has begun, so the generation is 0 and the ref counts as seen at walk 0; it survives
  // completed walks 1 to 4, and merely beginning walk 5 drops it.
  EXPECT_EQ(hit, "e0.1");
  for (int w = 1; w <= 4; ++w) walk(10);
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), hit); }), "(no failure)");
  table_.beginGeneration(10);  // walk 5 prunes lastSeenWalk 0
  EXPECT_NE(failureOf([&] { table_.resolve(ax(), hit); }).find("is not known"), std::string::npos);
}

TEST_F(RefTableTest, InvalidateDropsOneProcess) {
  table_.beginGeneration(10);
  std::string save = table_.mint(desktop_.element("save"), 10, R::button, "Save", {});
  table_.beginGeneration(20);
  std::string other = table_.mint(desktop_.element("other"), 20, R::window, "Other", {});
  table_.invalidate(10);
  EXPECT_NE(failureOf([&] { table_.resolve(ax(), save); }).find("is not known"), std::string::npos);
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), other); }), "(no failure)");
  // Generations are shared across processes: pid 10 took 1 and pid 20 took 2, so the next read of
  // pid 10 gets 3.
  EXPECT_EQ(table_.beginGeneration(10), 3) << "generations continue";
  EXPECT_NE(table_.mint(desktop_.element("save"), 10, R::button, "Save", {}), save) << "the next read mints new refs";
}

TEST_F(RefTableTest, AHungApplicationTimesOutRetryably) {
  table_.beginGeneration(10);
  std::string save = table_.mint(desktop_.element("save"), 10, R::button, "Save", {});
  desktop_.setHung(10, true);
  // Elements of an application answer within the timeout set on its
  // application element; a short one keeps the test quick.
  ax().setMessagingTimeout(ax().applicationElement(10), 0.05);
  // A hung application makes resolve fail with a retryable timeout rather than a stale ref.
  EXPECT_EQ(failureOf([&] { table_.resolve(ax(), save); }),
            "timeout: resolving ref '" + save + "': the application did not respond in time (retryable)");
}

}  // namespace
}  // namespace tessel
