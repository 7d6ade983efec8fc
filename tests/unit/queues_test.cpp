/*
 * Checks how work is handed between threads: a SerialQueue that runs items one at a time in
 * submission order, and a MainLoop whose posted, delayed and synchronous work all runs on the
 * thread inside run(). It also checks the shortened kernel thread names.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "core/main_loop.h"
#include "core/serial_queue.h"

namespace tessel {
namespace {

TEST(SerialQueue, RunsItemsOneAtATimeInSubmissionOrder) {
  std::vector<int> order;
  // running counts items in progress, so an item that finds it nonzero on entry proves two items
  // ran at once; order is written without a lock and relies on that rule.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  {
    SerialQueue q("test.computerUse.work");
    for (int i = 0; i < 100; ++i) {
      q.async([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
    q.async([&] {
      EXPECT_TRUE(q.isCurrent());
      done.set_value();
    });
    // The last item runs only after the hundred before it, so once it fires, order is complete.
    done.get_future().wait();
    EXPECT_FALSE(q.isCurrent());
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(Threads, KernelNamesFitAndStayRecognisable) {
  // The "dev.tessel.computerUse." prefix shortens to "cu.", and every name is kept within 15
  // bytes, the longest thread name Linux accepts.
  EXPECT_EQ(kernelThreadName("dev.tessel.computerUse.stdin"), "cu.stdin");
  EXPECT_EQ(kernelThreadName("dev.tessel.computerUse.axWatcher"), "cu.axWatcher");
  EXPECT_LE(kernelThreadName("x.averyveryverylongcomponentname").size(), 15u);
}

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { loop_.run(); });
    // Wait until the loop serves, so runSync hops instead of running inline.
    std::promise<void> up;
    loop_.post([&] { up.set_value(); });
    up.get_future().wait();
  }
  void TearDown() override {
    loop_.stop();
    thread_.join();
  }
  MainLoop loop_;
  std::thread thread_;
};

TEST_F(MainLoopTest, RunsPostedWorkInOrderOnTheMainThread) {
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 10; ++i) loop_.post([&, i] { order.push_back(i); });
  loop_.post([&] {
    EXPECT_TRUE(loop_.isMainThread());
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(loop_.isMainThread());
}

TEST_F(MainLoopTest, DelayedWorkRunsAfterImmediateWorkAndCanBeCancelled) {
  std::vector<std::string> order;
  std::promise<void> done;
  auto cancelled = loop_.postAfter(std::chrono::seconds(60), [&] { order.push_back("cancelled"); });
  loop_.postAfter(std::chrono::milliseconds(30), [&] {
    order.push_back("delayed");
    done.set_value();
  });
  loop_.post([&] { order.push_back("now"); });
  // Cancelling the 60-second item succeeds while it is still pending; the second cancel at the end
  // finds nothing and returns false.
  EXPECT_TRUE(loop_.cancel(cancelled));
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"now", "delayed"}));
  EXPECT_FALSE(loop_.cancel(cancelled));
}

TEST_F(MainLoopTest, RunSyncHopsAndDoesNotDeadlockFromTheMainThread) {
  bool onMain = false;
  loop_.runSync([&] { onMain = loop_.isMainThread(); });
  EXPECT_TRUE(onMain);
  std::promise<bool> nested;
  loop_.post([&] {
    bool inner = false;
    // runSync called on the main thread runs its work inline, because hopping would wait on the
    // very loop it is blocking.
    loop_.runSync([&] { inner = loop_.isMainThread(); });
    nested.set_value(inner);
  });
  EXPECT_TRUE(nested.get_future().get());
}

}  // namespace
}  // namespace tessel
