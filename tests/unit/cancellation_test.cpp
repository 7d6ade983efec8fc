/*
 * Tests Cancellation's epoch counting. A token taken before a cancel fails its check with a
 * non-retryable HelperError whose code is cancelled. A token taken after a cancel stays live until
 * the next one. A default-made token never cancels, and each cancel logs the new epoch when debug
 * logging is on.
 */
#include "core/cancellation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "core/protocol.h"

namespace tessel {
namespace {

TEST(Cancellation, TokensCancelOnlyWhenTheEpochMovesPastThem) {
  Cancellation c;
  auto before = c.token();
  EXPECT_NO_THROW(before.check());
  c.cancel();
  auto after = c.token();
  EXPECT_NO_THROW(after.check()) << "a token taken after the cancel is fresh";
  try {
    before.check();
    FAIL() << "expected cancelled";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code, ErrorCode::cancelled);
    EXPECT_EQ(e.message, "the action was cancelled");
    EXPECT_FALSE(e.retryable);
  }
  c.cancel();
  c.cancel();
  EXPECT_TRUE(after.isCancelled());
  // There were three cancels, repeats included, so the epoch is 3. The token taken at epoch 1 is
  // cancelled by the later two.
  EXPECT_EQ(c.epoch(), 3);
}

TEST(Cancellation, SourcelessTokenNeverCancels) {
  Cancellation c;
  Cancellation::Token never;
  for (int i = 0; i < 5; ++i) c.cancel();
  EXPECT_NO_THROW(never.check());
}

TEST(Cancellation, LogsTheNewEpochAtDebugLevel) {
  std::vector<std::string> lines;
  Log::setSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  Log::setDebugForTesting(true);
  Cancellation c;
  c.cancel();
  c.cancel();
  // The debug flag and the sink are restored before asserting, so a failed expectation cannot
  // leave other tests logging into this vector.
  Log::setDebugForTesting(false);
  Log::setSinkForTesting(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"[tessel-computer-use] debug cancellation requested, epoch now 1\n",
                                             "[tessel-computer-use] debug cancellation requested, epoch now 2\n"}));
}

}  // namespace
}  // namespace tessel
