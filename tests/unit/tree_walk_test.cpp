// Baselines, the unchanged verdict and forced accessibility, through the
// dispatcher's handlers on the scripted desktop.

#include <gtest/gtest.h>

#include <thread>

#include "core/ax_snapshots.h"
#include "core/force_accessibility.h"
#include "dispatcher_harness.h"
#include "test_support.h"

namespace tessel {
namespace {

using A = platform::AxAttribute;
using testing::failureOf;
using testing::LogCapture;

// Pins Hash to fixed 64-bit results: an integer, strings, raw bytes and rectangles, each combined
// into the offset basis.
TEST(Hash, MatchesTheFnv1aVectors) {
  EXPECT_EQ(Hash::combine(Hash::kOffsetBasis, std::uint64_t{0}), 0xa8c7f832281a39c5ULL);
  EXPECT_EQ(Hash::combine(Hash::kOffsetBasis, std::string_view("abc")), 0xfc17bb83ee075471ULL);
  EXPECT_EQ(Hash::combine(Hash::kOffsetBasis, std::string_view("")), 0xaf63bd4c8601b7dfULL);
  const std::uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(Hash::combineBytes(Hash::kOffsetBasis, foobar, sizeof foobar), 0x85944171f73967e8ULL)
      << "raw bytes take no terminator";
  // "ab" then "" must differ from "a" then "b", so each combined string adds something beyond its
  // bytes and the split point changes the hash.
  auto ab = Hash::combine(Hash::combine(Hash::kOffsetBasis, std::string_view("ab")), std::string_view(""));
  auto a_b = Hash::combine(Hash::combine(Hash::kOffsetBasis, std::string_view("a")), std::string_view("b"));
  EXPECT_NE(ab, a_b);
  // Rectangles hash their coordinates rounded to integers: 10.2 and 10.4 both give 10, 10.4 and
  // 11.4 give 10 and 11, and 2.5 gives 3.
  auto rect = [](Rect r) { return Hash::combine(Hash::kOffsetBasis, r); };
  EXPECT_EQ(rect({10.2, 5, 100, 50}), rect({10.4, 5, 100, 50})) << "the same rounded integers";
  EXPECT_NE(rect({10.4, 5, 100, 50}), rect({11.4, 5, 100, 50}));
  EXPECT_EQ(rect({0, 0, 2.5, 1}), rect({0, 0, 3, 1})) << "halves round away from zero";
  // A width of -3 hashes like 3, so the sign of a reported size does not reach the hash.
  EXPECT_EQ(rect({0, 0, -3, 1}), rect({0, 0, 3, 1})) << "widths as the platform reports them";
}

// Five processes: 7 with a window "w" holding a button and a focused text field valued "abc"; 8
// with notifications off; 9 refusing the manual accessibility switch; 10 whose tree fills only
// after the switch; 11 with no windows.
class Walks : public ::testing::Test, protected testing::DispatcherOnScene {
 protected:
  Walks()
      : DispatcherOnScene(R"({"applications":[
          {"pid":7,"name":"Editor","frontmost":true,"startTime":100,"windows":[{"id":"w","title":"Doc",
            "frame":{"x":10,"y":10,"width":400,"height":300},"children":[
            {"id":"save","role":"AXButton","title":"Save"},
            {"id":"field","role":"AXTextField","value":"abc","focused":true}]}]},
          {"pid":8,"name":"Quiet","acceptsNotifications":false,"windows":[{"title":"Q"}]},
          {"pid":9,"name":"Refuser","manualAccessibility":"refuse","windows":[{"title":"R","children":[{"role":"AXButton","title":"x"}]}]},
          {"pid":10,"name":"Electron","manualAccessibility":"populate","windows":[{"title":"E","children":[{"role":"AXButton","title":"y"}]}]},
          {"pid":11,"name":"Empty"}]})") {}

  // Runs axTreeDiff against the baseline generation `since`, for pid 7 unless told otherwise, with
  // a default-constructed token.
  AxTreeDiffResult diff(std::int64_t since, Pid pid = 7) {
    AxTreeDiffParams p;
    p.pid = pid;
    p.sinceGeneration = since;
    return methods::axTreeDiff(context(), p, Cancellation::Token());
  }
  // Keeps only the reading's generation, which the tests pass back as `since`.
  std::int64_t walk(Pid pid = 7) {
    return methods::walk(context(), pid, std::nullopt, Cancellation::Token()).generation;
  }

  // A notification the helper did not provoke: posted well after the last
  // read's grace period and waited for until the watcher counted it.
  void userActivity(const std::string& id) {
    // The extra 20 ms is margin beyond kGrace.
    std::this_thread::sleep_for(AxWatcher::kGrace + std::chrono::milliseconds(20));
    // The count is taken before posting so the loop below can tell when this notification has been
    // counted.
    auto before = context().watcher.activity(7).count;
    ASSERT_TRUE(desktop_.postNotification(id, platform::AxNotification::valueChanged));
    // The watcher counts on its own thread, so the test polls every millisecond for up to ten
    // seconds; the ASSERT_GT then fails the test instead of letting it hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (context().watcher.activity(7).count == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(context().watcher.activity(7).count, before);
  }
};

// With no action and no notification since the walk, the verdict comes without reading: no nodes,
// and the ref table still at generation n.
TEST_F(Walks, NothingHappenedMeansUnchangedWithoutARead) {
  auto n = walk();
  auto first = diff(n);
  EXPECT_TRUE(first.unchanged);
  EXPECT_TRUE(first.baselineComparable);
  EXPECT_TRUE(first.nodes.empty());
  EXPECT_EQ(first.generation, n);
  EXPECT_EQ(first.sinceGeneration, n);
  EXPECT_EQ(first.app.name, "Editor");
  EXPECT_EQ(context().refTable.generation(), n) << "no generation consumed";
  EXPECT_TRUE(diff(n).unchanged) << "asking again gives the same answer";
}

TEST_F(Walks, AnActionOnTheApplicationMeansAFullRead) {
  // What the action causes may be posted late, or during the verdict's own
  // read (where it would be put down to that read): the verdict is not
  // given across an action, whatever the notifications say. Here the key
  // changes nothing and no notification comes at all.
  auto n = walk();
  // The baseline must vouch before the key, so the later full read is down to the action alone.
  ASSERT_TRUE(diff(n).unchanged);
  methods::key(context(), KeyParams{"Escape", std::nullopt}, Cancellation::Token());
  auto after = diff(n);
  EXPECT_FALSE(after.unchanged) << "read again after the key";
  EXPECT_FALSE(after.nodes.empty());
  // The full read after the key is itself a baseline that later diffs can vouch for.
  EXPECT_TRUE(diff(after.generation).unchanged) << "and vouched for again without a further action";
}

// A counted notification forces a full read that takes exactly one generation, n + 1.
TEST_F(Walks, ACountedNotificationMeansAFullTree) {
  auto n = walk();
  userActivity("field");
  auto d = diff(n);
  EXPECT_FALSE(d.unchanged);
  EXPECT_TRUE(d.baselineComparable);
  EXPECT_FALSE(d.nodes.empty());
  EXPECT_EQ(d.generation, n + 1);
  EXPECT_TRUE(diff(d.generation).unchanged) << "the full read left a fresh baseline";
}

TEST_F(Walks, BaselinesThatCannotBeCompared) {
  auto n = walk();
  struct Case {
    const char* why;
    std::int64_t since;
    Pid pid;
  };
  auto other = walk(8);
  // A generation that was never issued, and one recorded for pid 8 but asked about for pid 7; both
  // fall back to a full read with nodes.
  const Case cases[] = {{"never produced", 999, 7}, {"another process's read", other, 7}};
  for (const auto& c : cases) {
    auto d = diff(c.since, c.pid);
    EXPECT_FALSE(d.baselineComparable) << c.why;
    EXPECT_FALSE(d.unchanged) << c.why;
    EXPECT_FALSE(d.nodes.empty()) << c.why;
  }
  auto pushed = walk();
  // Four more walks of pid 7 fill the store, which keeps kRecordsPerProcess records per process,
  // so `pushed` is evicted.
  for (int i = 0; i < 4; ++i) walk();
  EXPECT_FALSE(diff(pushed).baselineComparable) << "four newer reads pushed it out";
  EXPECT_EQ(context().snapshots.recordCount(7), AxSnapshots::kRecordsPerProcess);
  (void)n;
}

// A cancelled walk throws, and every earlier baseline for the process then stops being comparable.
TEST_F(Walks, AReadThatDidNotFinishMakesEarlierBaselinesIncomparable) {
  auto n = walk();
  Cancellation cancellation;
  auto token = cancellation.token();
  cancellation.cancel();
  EXPECT_EQ(failureOf([&] { methods::walk(context(), 7, std::nullopt, token); }),
            "cancelled: the action was cancelled");
  EXPECT_FALSE(diff(n).baselineComparable);
}

// Pid 8 posts no notifications, so nothing can vouch for the baseline: the diff reads in full even
// though the baseline is comparable.
TEST_F(Walks, WithoutNotificationsEveryDiffReads) {
  auto n = walk(8);
  auto d = diff(n, 8);
  EXPECT_TRUE(d.baselineComparable);
  EXPECT_FALSE(d.unchanged);
  EXPECT_FALSE(d.nodes.empty());
}

// Debug logging is on only around the diff, so that LogCapture sees the restart line; has() adds
// the log prefix itself.
TEST_F(Walks, ARestartUnderTheSamePidIsNoBaseline) {
  LogCapture log;
  Log::setDebugForTesting(true);
  auto n = walk();
  desktop_.restartApplication(7);
  auto d = diff(n);
  Log::setDebugForTesting(false);
  EXPECT_FALSE(d.baselineComparable);
  EXPECT_TRUE(
      log.has("debug pid 7 restarted since generation " + std::to_string(n) + "; the baseline is not comparable"));
}

// fingerprint is read directly, without a walk, so each desktop change shows up at once.
TEST_F(Walks, TheFingerprintSeesWindowsAndFocus) {
  auto& snapshots = context().snapshots;
  auto base = snapshots.fingerprint(7);
  EXPECT_EQ(snapshots.fingerprint(7), base);
  // 10.3 rounds back to 10, but 11.3 rounds to 11, which changes the fingerprint.
  desktop_.setAttribute("w", A::position, platform::AxPoint{10.3, 10});
  EXPECT_EQ(snapshots.fingerprint(7), base) << "moves within the rounding are not changes";
  desktop_.setAttribute("w", A::position, platform::AxPoint{11.3, 10});
  auto moved = snapshots.fingerprint(7);
  EXPECT_NE(moved, base);
  desktop_.setAttribute("field", A::value, std::string("abcd"));
  EXPECT_NE(snapshots.fingerprint(7), moved) << "the focused element's value counts";
}

// Pid 50 is not in the scene; the store is used on its own.
TEST_F(Walks, SnapshotStoreKeepsFourPerProcessAndOnePerGeneration) {
  AxSnapshots& s = context().snapshots;
  for (std::int64_t g = 1; g <= 6; ++g) s.store(50, AxSnapshots::Record{g, {}, 0, true, 1, std::nullopt});
  // A second record for generation 6, with fingerprint 2, replaces the first, so six generations
  // leave four records and generations 1 and 2 are gone.
  s.store(50, AxSnapshots::Record{6, {}, 0, true, 2, std::nullopt});
  EXPECT_EQ(s.recordCount(50), 4u);
  EXPECT_FALSE(s.vouch(50, 2));
  EXPECT_EQ(s.vouch(50, 6)->fingerprint, 2u);
  // refresh rewrites the activity of generation 6 to 9.
  s.refresh(50, 6, 9, 3);
  EXPECT_EQ(s.vouch(50, 6)->activity, 9u);
  s.invalidate(50, 5, "test");
  EXPECT_FALSE(s.vouch(50, 5));
  EXPECT_TRUE(s.vouch(50, 6));
  // Invalidating 3 after 5 leaves the mark at 5, so generation 4 is still refused.
  s.invalidate(50, 3, "test");
  EXPECT_FALSE(s.vouch(50, 4)) << "the mark only grows";
}

// ---- forced accessibility ----

ForceAccessibilityParams force(Pid pid, std::optional<std::int64_t> timeoutMs = std::nullopt) {
  // Without a timeout the run uses its default wait.
  return ForceAccessibilityParams{pid, timeoutMs};
}

// A successful switch on pid 7 makes refs from the earlier walk unknown and the walk's baseline
// incomparable.
TEST_F(Walks, ForcingDropsRefsAndBaselines) {
  auto reading = methods::walk(context(), 7, std::nullopt, Cancellation::Token());
  std::string ref = reading.nodes[0].children[0].ref;
  auto r = ForceAccessibility::run(desktop_, force(7), context().refTable, context().snapshots, {});
  EXPECT_TRUE(r.applied);
  EXPECT_TRUE(r.treePopulated);
  EXPECT_EQ(r.rootNodeCount, 1);
  EXPECT_NE(failureOf([&] { context().refTable.resolve(desktop_.accessibility(), ref); }).find("is not known"),
            std::string::npos);
  EXPECT_FALSE(diff(reading.generation).baselineComparable);
}

// When pid 9 refuses, the run returns at once (waitedMs 0) and logs the error at debug level; refs
// read before still resolve, so nothing was dropped.
TEST_F(Walks, ARefusedSwitchChangesNothing) {
  auto reading = methods::walk(context(), 9, std::nullopt, Cancellation::Token());
  LogCapture log;
  Log::setDebugForTesting(true);
  auto r = ForceAccessibility::run(desktop_, force(9), context().refTable, context().snapshots, {});
  Log::setDebugForTesting(false);
  EXPECT_FALSE(r.applied);
  EXPECT_TRUE(r.treePopulated);
  EXPECT_EQ(r.waitedMs, 0);
  EXPECT_EQ(r.rootNodeCount, 1);
  EXPECT_TRUE(log.has("debug pid 9 could not be asked to build its accessibility tree: AXError -25205"));
  EXPECT_EQ(failureOf([&] { context().refTable.resolve(desktop_.accessibility(), reading.nodes[0].ref); }),
            "(no failure)");
}

// Before the switch pid 10 counts one node, so treePopulated can only come from the switch the run
// makes.
TEST_F(Walks, ATreeThatFillsOnlyAfterTheSwitch) {
  EXPECT_EQ(AxTreeReader::shallowCount(desktop_.accessibility(), 10, 3, 64).nodes, 1);
  auto r = ForceAccessibility::run(desktop_, force(10), context().refTable, context().snapshots, {});
  EXPECT_TRUE(r.applied);
  EXPECT_TRUE(r.treePopulated);
  EXPECT_EQ(r.rootNodeCount, 1);
}

TEST_F(Walks, BudgetsOfTheWait) {
  // An application whose tree never grows: one count with a zero budget,
  // the whole budget otherwise.
  auto once = ForceAccessibility::run(desktop_, force(11, 0), context().refTable, context().snapshots, {});
  EXPECT_TRUE(once.applied);
  EXPECT_FALSE(once.treePopulated);
  EXPECT_EQ(once.rootNodeCount, 1) << "the application element is the single root";
  auto waited = ForceAccessibility::run(desktop_, force(11, 120), context().refTable, context().snapshots, {});
  EXPECT_FALSE(waited.treePopulated);
  EXPECT_GE(waited.waitedMs, 120) << "the loop leaves only once the deadline has passed";
}

// An unknown pid fails as refStale, and an untrusted process fails as accessibilityNotTrusted.
TEST_F(Walks, ForcingFailsBeforeTouchingAnything) {
  EXPECT_EQ(
      failureOf([&] { ForceAccessibility::run(desktop_, force(4242), context().refTable, context().snapshots, {}); }),
      "refStale: forcing accessibility on pid 4242: the element no longer exists \u2014 re-read the screen");
  Cancellation cancellation;
  auto token = cancellation.token();
  cancellation.cancel();
  EXPECT_EQ(
      failureOf([&] { ForceAccessibility::run(desktop_, force(10), context().refTable, context().snapshots, token); }),
      "cancelled: the action was cancelled");
  // The count of 2 shows that the switch was made before the cancelled token was checked.
  EXPECT_EQ(AxTreeReader::shallowCount(desktop_.accessibility(), 10, 3, 64).nodes, 2)
      << "the switch made before the cancellation stays";
  desktop_.setAccessibilityTrusted(false);
  EXPECT_EQ(
      failureOf([&] { ForceAccessibility::run(desktop_, force(7), context().refTable, context().snapshots, {}); }),
      "accessibilityNotTrusted: Accessibility permission has not been granted to the computer-use helper");
}

}  // namespace
}  // namespace tessel
