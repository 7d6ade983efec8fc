/*
 * Tests for Observation, the background sampling of applications under a grant. start checks a
 * grant in a fixed order: the pid must exist, the appId must match its bundle id, the interval
 * must fall within 500-3600000 ms and the expiry must lie in the future. It also caps sessions at
 * four and cuts expiry back to kLongestGrantMs. Sampling ticks then run off the test thread, so
 * most tests change the simulated desktop and poll with eventually until a session stops and logs
 * why. The last test drives a standalone Observation on its own held SerialQueue to pin down when
 * a queued sample runs relative to stop.
 */
#include "core/observation.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dispatcher_harness.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::failureOf;
using testing::LogCapture;

// The scene has pid 7 (Mail, frontmost, with a Send button) plus pids 8-11 with bundle ids
// com.example.a to com.example.d, giving five real applications so the four-session limit can be
// reached.
class ObservationTest : public ::testing::Test, protected testing::DispatcherOnScene {
 protected:
  ObservationTest()
      : DispatcherOnScene(R"({"displays":[{"id":1,"bounds":{"x":0,"y":0,"width":800,"height":600}}],
          "applications":[
            {"pid":7,"bundleId":"com.example.Mail","name":"Mail","frontmost":true,"windows":[{"title":"Inbox",
              "frame":{"x":10,"y":10,"width":300,"height":200},"fill":"#336699","children":[{"role":"AXButton","title":"Send"}]}]},
            {"pid":8,"bundleId":"com.example.a","windows":[{"title":"A"}]},
            {"pid":9,"bundleId":"com.example.b","windows":[{"title":"B"}]},
            {"pid":10,"bundleId":"com.example.c","windows":[{"title":"C"}]},
            {"pid":11,"bundleId":"com.example.d","windows":[{"title":"D"}]}]})") {}

  // Builds start parameters; without stopAtMs the grant expires a minute from now, so tests that
  // are not about expiry pass the future check.
  ObserveStartParams grant(Pid pid, std::string appId, std::int64_t intervalMs = 500,
                           std::optional<std::int64_t> stopAtMs = std::nullopt,
                           ObserveContent content = ObserveContent::axTree) {
    ObserveStartParams p;
    p.pid = pid;
    p.appId = std::move(appId);
    p.intervalMs = intervalMs;
    // An explicit expiry such as 5 or INT64_MAX is passed through untouched, which lets tests
    // reach the expiry check and the clamp.
    p.stopAtMs = stopAtMs.value_or(Observation::epochMs() + 60000);
    p.content = content;
    return p;
  }
  Observation& observation() { return context().observation; }
  // Samples run in the background; wait (with a hang guard) for a state.
  // Generous: under a sanitizer the sampling threads run many times slower.
  bool eventually(const std::function<bool()>& condition) {
    // A hang guard rather than a timing check; sanitizer builds sample far more slowly.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the deadline, so a condition met just as time ran out still counts.
    return condition();
  }
  // Returns -1 when pid has no session, so callers can tell "not observing" apart from "no sample
  // yet".
  std::int64_t samples(Pid pid) {
    for (const auto& s : observation().status().sessions)
      if (s.pid == pid) return s.samples;
    return -1;
  }
};

TEST_F(ObservationTest, StartChecksTheGrantInOrder) {
  const std::int64_t now = Observation::epochMs();
  struct Case {
    ObserveStartParams params;
    std::string failure;
  };
  // Each case passes every earlier check and fails a later one. For example "com.example.mail"
  // differs from "com.example.Mail" only in case, so with 499 ms it gets past the identity check
  // and fails on the interval. A whitespace-only appId fails identity and is quoted back as given.
  const Case cases[] = {
      {grant(4242, "x"), "targetNotFound: no running application with pid 4242, so there is nothing to observe"},
      {grant(7, "com.example.Other"),
       "permissionDenied: pid 7 is 'com.example.Mail', not 'com.example.Other'; the observation grant does not cover "
       "it (not retryable)"},
      {grant(7, "  \n "),
       "permissionDenied: pid 7 is 'com.example.Mail', not '  \n '; the observation grant does not cover it (not "
       "retryable)"},
      {grant(7, "com.example.mail", 499),
       "permissionDenied: an observation interval of 499ms is outside the permitted 500-3600000ms band (not "
       "retryable)"},
      {grant(7, "com.example.mail", 3600001),
       "permissionDenied: an observation interval of 3600001ms is outside the permitted 500-3600000ms band (not "
       "retryable)"},
      {grant(7, "com.example.mail", INT64_MAX),
       "permissionDenied: an observation interval of 9223372036854775807ms is outside the permitted 500-3600000ms band "
       "(not retryable)"},
      {grant(7, "com.example.mail", 500, 5),
       "permissionDenied: the observation grant expires at 5, which is not in the future (not retryable)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf([&] { observation().start(c.params); }), c.failure);
  // A refused start must leave no session behind.
  EXPECT_FALSE(observation().status().observing) << "refused starts change nothing";

  // Screen Recording is refused only for content that includes screenshots.
  desktop_.setScreenRecordingGranted(false);
  EXPECT_EQ(
      failureOf([&] {
        observation().start(grant(7, "com.example.mail", 500, std::nullopt, ObserveContent::axTreeAndScreenshots));
      }),
      "screenRecordingNotGranted: Screen Recording permission has not been granted to the computer-use helper, "
      "so an observation session including screenshots cannot start");
  // Screen Recording is still off here, yet an axTree-only start succeeds; the 3600000 ms upper
  // bound is inclusive.
  EXPECT_EQ(failureOf([&] { observation().start(grant(7, " COM.example.MAIL\t", 3600000)); }), "(no failure)")
      << "letter case and white space do not matter; 3600000 is allowed";
  (void)now;
}

// An INT64_MAX expiry is clamped to startedAt + kLongestGrantMs. The appId is kept as the caller
// wrote it, while the info line names the application's own bundle id.
TEST_F(ObservationTest, ExpiriesAreCutBackToEightHours) {
  LogCapture log;
  auto status = observation().start(grant(7, "com.example.mail", 500, INT64_MAX));
  ASSERT_EQ(status.sessions.size(), 1u);
  const auto& s = status.sessions[0];
  EXPECT_EQ(s.stopAtMs, s.startedAt + Observation::kLongestGrantMs);
  EXPECT_EQ(s.appId, "com.example.mail");
  EXPECT_TRUE(
      log.has("warn clamped an observation grant for pid 7 from 9223372036854775807 to " + std::to_string(s.stopAtMs)));
  EXPECT_TRUE(log.has("info observing com.example.Mail (pid 7) every 500ms until " + std::to_string(s.stopAtMs) +
                      ", content axTree"));
}

// Four sessions fill the limit, the fifth is refused as retryable, and restarting a pid already
// observed replaces its session without adding one.
TEST_F(ObservationTest, FourSessionsAtMostAndReplacementIsNoNewOne) {
  for (Pid pid : {7, 8, 9, 10}) {
    // Pid 8 maps to 'a', 9 to 'b' and 10 to 'c', matching the scene's bundle ids.
    std::string id = pid == 7 ? "com.example.mail" : std::string("com.example.") + static_cast<char>('a' + pid - 8);
    observation().start(grant(pid, id));
  }
  EXPECT_EQ(failureOf([&] { observation().start(grant(11, "com.example.d")); }),
            "permissionDenied: already observing 4 applications, which is the limit (retryable)");
  auto replaced = observation().start(grant(8, "com.example.a", 2000));
  ASSERT_EQ(replaced.sessions.size(), 4u);
  // Sessions come back sorted by pid, so index 1 is pid 8 with its new 2000 ms interval.
  EXPECT_EQ(replaced.sessions[1].intervalMs, 2000);
  EXPECT_EQ(replaced.sessions[0].pid, 7) << "sorted by pid";
  auto after = observation().stop(9);
  EXPECT_EQ(after.sessions.size(), 3u);
  EXPECT_TRUE(observation().supervising());
  // stop with no pid ends every session, and supervision stops once none are left.
  EXPECT_FALSE(observation().stop(std::nullopt).observing);
  EXPECT_FALSE(observation().supervising()) << "no sessions, no ticks";
}

// After the first sample, the reference table's generation is the sample's. A diff taken since
// that generation reports unchanged, which shows that the sample stored a baseline for the host to
// diff against.
TEST_F(ObservationTest, SamplesKeepBaselinesFresh) {
  observation().start(grant(7, "com.example.mail", 500, std::nullopt, ObserveContent::axTreeAndScreenshots));
  ASSERT_TRUE(eventually([&] { return samples(7) >= 1; })) << "the first sample comes within a tick";
  auto generation = context().refTable.generation();
  AxTreeDiffParams diff;
  diff.pid = 7;
  diff.sinceGeneration = generation;
  EXPECT_TRUE(methods::axTreeDiff(context(), diff, {}).unchanged) << "a sample's baseline serves the diff";
  // Stopped so that no sampling outlives the test.
  observation().stop(7);
}

TEST_F(ObservationTest, SamplesStopSessionsWhoseGrantNoLongerHolds) {
  struct Case {
    const char* why;
    std::function<void()> change;
    std::string log;
  };
  std::vector<Case> cases = {
      {"trust lost", [&] { desktop_.setAccessibilityTrusted(false); },
       "warn Accessibility trust was lost; stopping observation of pid 7"},
      {"identity changed", [&] { desktop_.setIdentity(7, "com.example.Impostor", "Impostor"); },
       "warn pid 7 is now 'com.example.Impostor'; stopping observation authorised for 'com.example.mail'"},
      {"Screen Recording revoked", [&] { desktop_.setScreenRecordingGranted(false); },
       "warn Screen Recording was revoked; stopping observation of pid 7"},
  };
  // Every pass restores trust, Screen Recording and Mail's identity first, because the previous
  // case left one of them broken.
  for (auto& c : cases) {
    LogCapture log;
    desktop_.setAccessibilityTrusted(true);
    desktop_.setScreenRecordingGranted(true);
    desktop_.setIdentity(7, "com.example.Mail", "Mail");
    observation().start(grant(7, "com.example.mail", 500, std::nullopt, ObserveContent::axTreeAndScreenshots));
    // Changed between samples: a change during a sample's read fails the
    // read instead, with a line of its own.
    ASSERT_TRUE(eventually([&] { return samples(7) >= 1; })) << c.why;
    c.change();
    EXPECT_TRUE(eventually([&] { return !observation().status().observing; })) << c.why;
    // (the session ends before its line is logged)
    EXPECT_TRUE(eventually([&] { return log.has(c.log); })) << c.why;
  }
}

TEST_F(ObservationTest, AProcessThatQuitsTakesItsStateWithIt) {
  LogCapture log;
  // Reading the tree first creates snapshot records and watcher state for pid 7, so the test can
  // check that both are cleared once the process quits.
  methods::walk(context(), 7, std::nullopt, {});
  observation().start(grant(7, "com.example.mail"));
  ASSERT_TRUE(eventually([&] { return samples(7) >= 1; }));
  desktop_.quitApplication(7);
  EXPECT_TRUE(eventually([&] { return !observation().status().observing; }));
  EXPECT_TRUE(eventually([&] { return log.has("info pid 7 is gone; stopping its observation"); }));
  // The session goes first; its baselines and watcher state right after.
  EXPECT_TRUE(eventually([&] { return context().snapshots.recordCount(7) == 0; }));
  EXPECT_TRUE(eventually([&] { return !context().watcher.activity(7).notificationsAvailable; }));
}

TEST_F(ObservationTest, AnExpiredGrantStopsItself) {
  LogCapture log;
  // The grant runs out 300 ms after start, so the session has to stop itself.
  observation().start(grant(7, "com.example.mail", 500, Observation::epochMs() + 300));
  EXPECT_TRUE(eventually([&] { return !observation().status().observing; }));
  EXPECT_TRUE(eventually([&] { return !observation().supervising(); }));
  EXPECT_TRUE(eventually([&] { return log.count("stopped itself") + log.count("stopped observing pid 7") > 0; }));
  // Exactly one stop line, not one from the expiry and another from the stop.
  EXPECT_EQ(log.count("stopped itself") + log.count("stopped observing pid 7"), 1u);
}

TEST_F(ObservationTest, AReadThatFailsStopsTheSession) {
  LogCapture log;
  observation().start(grant(7, "com.example.mail"));
  ASSERT_TRUE(eventually([&] { return samples(7) >= 1; }));
  desktop_.setHung(7, true);  // the next read times out after 2 s
  EXPECT_TRUE(eventually([&] { return !observation().status().observing; }));
  EXPECT_TRUE(eventually([&] {
    return log.has(
        "warn observation of pid 7 failed (timeout: reading the accessibility tree of pid 7: the "
        "application did not respond in time); stopping");
  }));
}

// "observeStop" ends the grant when it answers: a sample queued behind
// other work before the stop, and run after it, reads nothing (a read would
// age the host's refs and replace its baselines).
TEST(ObservationAfterStop, ASampleQueuedBeforeTheStopDoesNotRead) {
  // A standalone setup whose serial queue is under the test's control.
  sim::SimDesktop desktop(
      sim::parseScene(R"({"applications":[{"pid":7,"bundleId":"com.example.Mail","windows":[{"title":"Inbox"}]}]})"));
  MainLoop loop;  // never run: its hops run on the caller
  RefTable refs;
  AxSnapshots snapshots(desktop);
  AxWatcher watcher(desktop.accessibility());
  Apps apps(desktop, loop);
  SerialQueue queue("test.observation");
  std::promise<void> release;
  // This task blocks the queue until release is set, so any sample queued after it has to wait.
  queue.async([held = release.get_future().share()] { held.wait(); });
  LogCapture log;
  // Debug on, so that the tick lines polled for below get logged; it is a shared flag and is
  // turned off again at the end.
  Log::setDebugForTesting(true);
  {
    // Scoped so the Observation is destroyed before the debug flag is reset.
    Observation observation(desktop, queue, refs, snapshots, watcher, apps);
    ObserveStartParams p;
    p.pid = 7;
    p.appId = "com.example.mail";
    p.intervalMs = 500;
    p.stopAtMs = Observation::epochMs() + 60000;
    observation.start(p);
    // The first tick queues a sample behind the held work; the next finds it
    // pending and queues none. Ticks run one after another, so once the
    // second is logged the first has queued its sample.
    for (int i = 0; i < 30000 && log.count("observation tick: 0 due") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // At least one tick has reported nothing due, so the first tick's sample is already waiting in
    // the queue.
    ASSERT_GT(log.count("observation tick: 0 due"), 0u);
    // The stop comes while the sample is still queued, so the sample runs only after the grant has
    // ended.
    observation.stop(7);
    release.set_value();
    std::promise<void> done;
    // The queue is serial, so once this marker task runs, the held sample has run too.
    queue.async([&] { done.set_value(); });
    done.get_future().wait();
    // A generation still at 0 means the late sample read no tree.
    EXPECT_EQ(refs.generation(), 0) << "no tree was read after the stop";
  }
  Log::setDebugForTesting(false);
}

}  // namespace
}  // namespace tessel
