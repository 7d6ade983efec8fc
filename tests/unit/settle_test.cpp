/*
 * Tests settling, the wait until an application stops changing. Settle::effective turns optional
 * parameters into a clamped budget and quiet period plus a frame flag. methods::settle watches
 * accessibility notifications and, when frames are asked for and Screen Recording is granted,
 * frame fingerprints, until quiet or out of budget. The fixture's scene has pid 7, which takes
 * notifications, and pid 8, which does not. A noise thread posts value changes and can move the
 * window; the destructor stops it so it never outlives the desktop.
 */
#include "core/settle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "dispatcher_harness.h"
#include "test_support.h"

namespace tessel {
namespace {

using A = platform::AxAttribute;
using testing::failureOf;

TEST(Settle, EffectiveParameters) {
  struct Case {
    std::optional<SettleParams> params;
    std::int64_t budget, quiet;
    bool frames;
  };
  // Builds SettleParams with only the three timing and frame fields set from the arguments.
  auto p = [](std::optional<std::int64_t> t, std::optional<std::int64_t> q, std::optional<bool> f = std::nullopt) {
    SettleParams s;
    s.timeoutMs = t;
    s.quietPeriodMs = q;
    s.requireFrameStability = f;
    return s;
  };
  // From the table, budget is the timeout clamped to 16..4500, 1500 when unset. Quiet is clamped
  // to 1..budget, 120 when unset. So a timeout of 0 gives 16 and 16, and 100 gives 100 and 100,
  // because the default 120 exceeds the budget. Extreme int64 values still land on 16 and 16.
  const Case cases[] = {
      {std::nullopt, 1500, 120, true},
      {p(0, std::nullopt), 16, 16, true},
      {p(99999, std::nullopt), 4500, 120, true},
      {p(100, std::nullopt), 100, 100, true},
      {p(1000, 0), 1000, 1, true},
      {p(1000, 5000), 1000, 1000, true},
      {p(std::nullopt, std::nullopt, false), 1500, 120, false},
      {p(INT64_MIN, INT64_MAX), 16, 16, true},
  };
  for (const auto& c : cases) {
    auto e = Settle::effective(c.params);
    EXPECT_EQ(e.budgetMs, c.budget);
    EXPECT_EQ(e.quietMs, c.quiet);
    EXPECT_EQ(e.requireFrameStability, c.frames);
  }
}

class SettleTest : public ::testing::Test, protected testing::DispatcherOnScene {
 protected:
  SettleTest()
      : DispatcherOnScene(R"({"displays":[{"id":1,"bounds":{"x":0,"y":0,"width":800,"height":600}}],
          "applications":[
            {"pid":7,"name":"Busy","frontmost":true,"windows":[{"id":"w","title":"W","frame":{"x":10,"y":10,"width":300,"height":200},
              "fill":"#336699","children":[{"id":"field","role":"AXTextField"}]}]},
            {"pid":8,"name":"Mute","acceptsNotifications":false,"windows":[{"id":"m","title":"M","frame":{"x":400,"y":10,"width":100,"height":100},"fill":"#ffffff"}]}]})") {
  }
  ~SettleTest() override { stopNoise(); }
  // Defaults to pid 7, the application that accepts notifications; an unset frame flag takes the
  // default, true.
  SettleResult settle(std::optional<std::int64_t> timeout, std::optional<bool> frames = std::nullopt,
                      std::optional<Pid> pid = 7, Cancellation::Token token = {}) {
    SettleParams p;
    p.pid = pid;
    p.timeoutMs = timeout;
    p.requireFrameStability = frames;
    return methods::settle(context(), p, token);
  }
  // Keeps the application busy: notifications, and optionally moving frames.
  void noise(bool moveFrames) {
    running_ = true;
    noise_ = std::thread([this, moveFrames] {
      int i = 0;
      while (running_) {
        desktop_.postNotification("field", platform::AxNotification::valueChanged);
        if (moveFrames) desktop_.setAttribute("w", A::position, platform::AxPoint{10.0 + (i++ % 200), 10});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Joining only when joinable lets the destructor call this after a test already has.
  void stopNoise() {
    running_ = false;
    if (noise_.joinable()) noise_.join();
  }
  // Atomic because the noise thread reads it while the test thread clears it.
  std::atomic<bool> running_{false};
  std::thread noise_;
};

TEST_F(SettleTest, AQuietApplicationSettlesOnNotifications) {
  // With frames off and nothing changing, quiet notifications alone settle it and no frame samples
  // are reported.
  auto r = settle(1000, false);
  EXPECT_TRUE(r.settled);
  EXPECT_EQ(r.reason, SettleReason::quiescent);
  EXPECT_FALSE(r.frameSamples) << "frames not used";
  EXPECT_EQ(r.notifications, 0);
}

TEST_F(SettleTest, WithFramesTwoEqualFingerprintsAreNeeded) {
  auto r = settle(std::nullopt);  // defaults: frames requested and permitted
  EXPECT_TRUE(r.settled);
  EXPECT_EQ(r.reason, SettleReason::quiescent);
  ASSERT_TRUE(r.frameSamples);
  EXPECT_GE(*r.frameSamples, 2);
}

// Notifications never stop, but the window looks the same. So it settles by frameStable, and only
// after at least the 300 ms budget.
TEST_F(SettleTest, KeepsNotifyingButLooksTheSame) {
  noise(false);
  auto r = settle(300);
  stopNoise();
  EXPECT_TRUE(r.settled);
  EXPECT_EQ(r.reason, SettleReason::frameStable);
  EXPECT_GT(*r.notifications, 0);
  EXPECT_GE(r.waitedMs, 300);
}

// Frames and notifications both keep changing, so the budget runs out unsettled.
TEST_F(SettleTest, NeverStops) {
  noise(true);
  auto r = settle(300);
  stopNoise();
  EXPECT_FALSE(r.settled);
  EXPECT_EQ(r.reason, SettleReason::budgetExceeded);
  EXPECT_GT(*r.notifications, 0);
  EXPECT_GE(r.waitedMs, 300);
}

// Pid 8 accepts no notifications. Without frames it cannot settle; with frames it settles once the
// quiet period has run. With Screen Recording revoked it has neither, while pid 7 still settles on
// notifications alone.
TEST_F(SettleTest, WithoutNotifications) {
  auto noFrames = settle(1000, false, 8);
  EXPECT_FALSE(noFrames.settled);
  EXPECT_EQ(noFrames.reason, SettleReason::notificationsUnavailable);
  EXPECT_FALSE(noFrames.frameSamples);
  EXPECT_FALSE(noFrames.notifications);

  auto frames = settle(1000, true, 8);
  EXPECT_TRUE(frames.settled) << "stable frames once the quiet period has run from the start";
  EXPECT_EQ(frames.reason, SettleReason::notificationsUnavailable);
  EXPECT_FALSE(frames.notifications);

  desktop_.setScreenRecordingGranted(false);
  auto neither = settle(1000, true, 8);
  EXPECT_FALSE(neither.settled);
  EXPECT_EQ(neither.reason, SettleReason::notificationsUnavailable);
  auto notificationsOnly = settle(1000, true, 7);
  EXPECT_TRUE(notificationsOnly.settled);
  EXPECT_FALSE(notificationsOnly.frameSamples) << "no Screen Recording: notifications alone";
}

// Order matters. The unknown pid fails first. Then a cancel from the test thread ends a 4500 ms
// wait about 50 ms in. Accessibility is revoked only after the noise stops, for the last case.
TEST_F(SettleTest, PermissionTargetAndCancellation) {
  EXPECT_EQ(failureOf([&] { settle(100, std::nullopt, 4242); }),
            "targetNotFound: no running application with pid 4242");
  noise(true);
  Cancellation& c = context().cancellation;
  auto token = c.token();
  // The token is taken before the async starts, so the settle running on the other thread sees the
  // later cancel.
  auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { settle(4500, true, 7, token); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.cancel();
  EXPECT_EQ(waiting.get(), "cancelled: the action was cancelled");
  stopNoise();
  desktop_.setAccessibilityTrusted(false);
  EXPECT_EQ(failureOf([&] { settle(100); }),
            "accessibilityNotTrusted: Accessibility permission has not been granted to the computer-use helper");
}

}  // namespace
}  // namespace tessel
