/*
 * Tests the watcher that counts accessibility notifications per process, on a simulated desktop
 * where pid 7 has one window with a text field, pid 8 refuses notifications and pid 9 has ten
 * windows. The fixture gives the watcher a clock made of a fixed base plus an atomic millisecond
 * offset, so a test moves time by storing to offsetMs_. Tests check how many registrations a
 * process gets, how notifications during the reader's own reads and in a 60 ms grace after them
 * are counted apart as provoked, which notification kinds that covers, and that stopping a watch
 * forgets the process.
 */
#include "core/ax_watcher.h"
#include "core/ax.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sim/sim_desktop.h"
#include "test_support.h"

namespace tessel {
namespace {

using testing::LogCapture;
using Clock = AxWatcher::Clock;

// Notifications travel to the watcher thread asynchronously; wait (with a
// hang guard only) until the watcher has seen them.
bool eventually(const std::function<bool()>& condition) {
  // Polls every millisecond for up to ten seconds, then checks once more so a condition met right
  // at the deadline still passes.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

class AxWatcherTest : public ::testing::Test {
 protected:
  AxWatcherTest()
      : desktop_(sim::parseScene(R"({"applications":[
          {"pid":7,"windows":[{"id":"w","title":"W","children":[{"id":"field","role":"AXTextField"}]}]},
          {"pid":8,"acceptsNotifications":false,"windows":[{"title":"Quiet"}]},
          {"pid":9,"windows":[{"title":"w{n}","repeat":10}]}]})")),
        watcher_(desktop_.accessibility(), [this] { return base_ + std::chrono::milliseconds(offsetMs_.load()); }) {}

  // Posts a notification and waits until the watcher has counted it one way
  // or the other.
  void post(const std::string& id, platform::AxNotification name = platform::AxNotification::valueChanged) {
    // Both counts are summed because a notification lands in one or the other depending on
    // suppression, and post does not know which.
    auto before = watcher_.activity(7).count + watcher_.provoked(7);
    ASSERT_TRUE(desktop_.postNotification(id, name));
    ASSERT_TRUE(eventually([&] { return watcher_.activity(7).count + watcher_.provoked(7) > before; }));
  }

  sim::SimDesktop desktop_;
  Clock::time_point base_ = Clock::now();
  // Atomic because the watcher's thread calls the clock while the test thread changes the offset.
  std::atomic<long> offsetMs_{0};
  // Declared last so it is built after desktop_, base_ and offsetMs_, which its constructor and
  // clock use, and destroyed before them.
  AxWatcher watcher_;
};

TEST_F(AxWatcherTest, CountsNotificationsOfWatchedProcesses) {
  auto none = watcher_.activity(7);
  EXPECT_EQ(none.count, 0u);
  EXPECT_FALSE(none.lastAt);
  EXPECT_FALSE(none.notificationsAvailable);

  ASSERT_TRUE(watcher_.ensureWatching(7));
  // Each watched element registers for every notification the watcher lists.
  EXPECT_EQ(desktop_.registrationCount(7), 2 * AxWatcher::notifications().size())
      << "the application and its one window";
  // The clock now reads base_ + 5 ms, which lastAt must carry.
  offsetMs_ = 5;
  post("field");
  auto a = watcher_.activity(7);
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a.lastAt, base_ + std::chrono::milliseconds(5));
  EXPECT_TRUE(a.notificationsAvailable);
}

TEST_F(AxWatcherTest, RegistersTheApplicationAndAtMostEightWindows) {
  ASSERT_TRUE(watcher_.ensureWatching(9));
  // Nine registrations: the application plus eight of its ten windows.
  EXPECT_EQ(desktop_.registrationCount(9), 9 * AxWatcher::notifications().size());
}

TEST_F(AxWatcherTest, ANewWindowIsRegisteredOnTheNextCall) {
  ASSERT_TRUE(watcher_.ensureWatching(7));
  ASSERT_TRUE(desktop_.addElement("", R"({"id":"w2","title":"Second"})", 7));
  EXPECT_TRUE(watcher_.ensureWatching(7));
  EXPECT_EQ(desktop_.registrationCount(7), 3 * AxWatcher::notifications().size());
}

TEST_F(AxWatcherTest, OwnReadsAreCountedApartWithAGracePeriod) {
  ASSERT_TRUE(watcher_.ensureWatching(7));
  // All three notifications fall inside suppression, nested or not, so all count as provoked.
  watcher_.withSuppression(7, [&] {
    post("field", platform::AxNotification::created);
    watcher_.withSuppression(7, [&] { post("field", platform::AxNotification::created); });
    post("field", platform::AxNotification::created);  // the inner suppression ended; the outer still holds
  });
  EXPECT_EQ(watcher_.provoked(7), 3u);
  EXPECT_EQ(watcher_.activity(7).count, 0u);

  offsetMs_ = 50;  // within 60 ms of the end of the read
  post("field", platform::AxNotification::created);
  EXPECT_EQ(watcher_.provoked(7), 4u);
  EXPECT_EQ(watcher_.activity(7).count, 0u);

  offsetMs_ = 70;
  post("field", platform::AxNotification::created);
  EXPECT_EQ(watcher_.activity(7).count, 1u);
}

TEST_F(AxWatcherTest, AnActionRightAfterAReadIsCounted) {
  ASSERT_TRUE(watcher_.ensureWatching(7));
  // An empty read starts the grace period; endGrace then cuts it short and itself records one
  // activity.
  watcher_.withSuppression(7, [] {});
  offsetMs_ = 10;  // within the grace period of the read
  watcher_.endGrace(7);
  EXPECT_EQ(watcher_.activity(7).count, 1u) << "the action itself counts";
  post("field", platform::AxNotification::created);
  EXPECT_EQ(watcher_.activity(7).count, 2u) << "and so does what it caused";
  EXPECT_EQ(watcher_.provoked(7), 0u);

  // A read in progress still keeps its own echoes apart.
  watcher_.withSuppression(7, [&] {
    watcher_.endGrace(7);
    post("field", platform::AxNotification::created);
  });
  EXPECT_EQ(watcher_.provoked(7), 1u);
}

TEST_F(AxWatcherTest, SuppressionEndsWhenTheWorkThrows) {
  ASSERT_TRUE(watcher_.ensureWatching(7));
  // The throw must still end suppression, so a post 61 ms later, past the grace, counts as
  // activity.
  EXPECT_THROW(watcher_.withSuppression(7, [] { throw HelperError(ErrorCode::cancelled, "x"); }), HelperError);
  offsetMs_ = 61;
  post("field", platform::AxNotification::created);
  EXPECT_EQ(watcher_.activity(7).count, 1u);
}

TEST_F(AxWatcherTest, OnlyWhatAReadCanSetOffIsPutDownToIt) {
  ASSERT_TRUE(watcher_.ensureWatching(7));
  struct Case {
    platform::AxNotification name;
    bool provoked;
  };
  const Case cases[] = {
      {platform::AxNotification::created, true},
      {platform::AxNotification::elementDestroyed, true},
      {platform::AxNotification::layoutChanged, true},
      {platform::AxNotification::valueChanged, false},
      {platform::AxNotification::titleChanged, false},
      {platform::AxNotification::selectedTextChanged, false},
      {platform::AxNotification::focusedElementChanged, false},
      {platform::AxNotification::selectedChildrenChanged, false},
      {platform::AxNotification::windowCreated, false},
      {platform::AxNotification::menuOpened, false},
      {platform::AxNotification::rowCountChanged, false},
  };
  for (const auto& c : cases) {
    auto before = watcher_.activity(7).count;
    auto provokedBefore = watcher_.provoked(7);
    // During a read and in the grace after it.
    watcher_.withSuppression(7, [&] { post("field", c.name); });
    // Moving 10 ms keeps the second post inside the grace; the 100 ms added at the end clears it
    // before the next case.
    offsetMs_ += 10;
    post("field", c.name);
    EXPECT_EQ(watcher_.provoked(7) - provokedBefore, c.provoked ? 2u : 0u) << Ax::notificationName(c.name);
    EXPECT_EQ(watcher_.activity(7).count - before, c.provoked ? 0u : 2u)
        << Ax::notificationName(c.name) << ": a change the application made during a read is a change";
    offsetMs_ += 100;
  }
}

TEST_F(AxWatcherTest, UnwatchedAndUnwillingProcesses) {
  EXPECT_EQ(watcher_.withSuppression(7, [] { return 5; }), 5) << "nothing to suppress, nothing fails";
  LogCapture log;
  Log::setDebugForTesting(true);
  EXPECT_FALSE(watcher_.ensureWatching(8));
  EXPECT_FALSE(watcher_.ensureWatching(8)) << "nothing is kept, so it is tried again";
  watcher_.stopWatching(8);
  Log::setDebugForTesting(false);
  EXPECT_EQ(log.count("pid 8 accepted no accessibility notifications"), 2u);
  EXPECT_EQ(log.count("stopped watching"), 0u);
  // With trust withdrawn, even pid 7 cannot be watched.
  desktop_.setAccessibilityTrusted(false);
  EXPECT_FALSE(watcher_.ensureWatching(7));
}

TEST_F(AxWatcherTest, StopWatchingForgetsTheProcess) {
  ASSERT_TRUE(watcher_.ensureWatching(7));
  post("field");
  // One observer is live for pid 7 until stopWatching removes it and its count.
  EXPECT_EQ(desktop_.activeObserverCount(), 1u);
  watcher_.stopWatching(7);
  EXPECT_EQ(desktop_.activeObserverCount(), 0u);
  EXPECT_EQ(watcher_.activity(7).count, 0u);
  ASSERT_TRUE(watcher_.ensureWatching(7));
  EXPECT_EQ(watcher_.activity(7).count, 0u) << "watching anew starts from zero";
}

}  // namespace
}  // namespace tessel
