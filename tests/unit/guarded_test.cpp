#include "base/guarded.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

namespace tessel {
namespace {

TEST(Guarded, WritersThroughBothAccessFormsLoseNoUpdate) {
  // A plain (non-atomic) read-modify-write from several threads: every
  // update survives only if both forms of access hold the same lock.
  Guarded<long> count;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if ((i + t) % 2 == 0) {
          count.with([](long& v) { v = v + 1; });
        } else {
          auto v = count.lock();
          *v = *v + 1;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.with([](long& v) { return v; }), static_cast<long>(kThreads) * kEach);
}

TEST(Guarded, AHandleLetsOthersInWhileItWaitsAndHoldsTheLockAgainAfter) {
  Guarded<std::vector<int>> log;
  std::condition_variable changed;
  auto writer = [&](int value) {
    log.with([&](std::vector<int>& v) { v.push_back(value); });
    changed.notify_all();
  };

  auto held = log.lock();
  // Stepping out: another thread's write lands during the call, and the
  // handle sees it once it holds the lock again.
  held.unlocked([&] { std::async(std::launch::async, writer, 1).wait(); });
  ASSERT_EQ(*held, std::vector<int>{1});

  // Waiting on a condition: the writer gets in while the handle waits.
  auto second = std::async(std::launch::async, writer, 2);
  while (held->size() < 2) held.wait(changed);
  EXPECT_EQ(*held, (std::vector<int>{1, 2}));
  second.wait();
}

}  // namespace
}  // namespace tessel
