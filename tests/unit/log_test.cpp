/*
 * Tests for Log, the debug switch, line format and UTF-8 repair. Each test routes output through
 * Capture, which swaps in a sink on construction and removes it on destruction, so every message
 * lands as one string in that test's vector.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

TEST(Log, DebugSwitchReadsTheEnvironmentValue) {
  struct Case {
    const char* value;
    bool enabled;
  };
  // Only an unset value, an empty one or exactly "0" turns debug off; "false", " 0" and "00" all
  // count as on.
  const Case cases[] = {
      {nullptr, false}, {"", false},     {"0", false}, {"1", true},
      {"yes", true},    {"false", true}, {" 0", true}, {"00", true},
  };
  // The streamed text names the failing case, and a null value prints as "(unset)".
  for (const auto& c : cases) EXPECT_EQ(Log::debugEnabledFor(c.value), c.enabled) << (c.value ? c.value : "(unset)");
}

struct Capture {
  std::vector<std::string> lines;
  Capture() {
    Log::setSinkForTesting([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Capture() { Log::setSinkForTesting(nullptr); }
};

TEST(Log, WritesOnePrefixedLinePerMessage) {
  Capture c;
  // With debug off, the "hidden" message below must produce no line at all.
  Log::setDebugForTesting(false);
  Log::info("hello");
  Log::warn("careful");
  Log::error("broken");
  Log::debug("hidden");
  Log::setDebugForTesting(true);
  Log::debug("shown");
  // The debug flag is shared by every test, so it is turned off again before the check.
  Log::setDebugForTesting(false);
  EXPECT_EQ(c.lines, (std::vector<std::string>{
                         "[tessel-computer-use] info hello\n",
                         "[tessel-computer-use] warn careful\n",
                         "[tessel-computer-use] error broken\n",
                         "[tessel-computer-use] debug shown\n",
                     }));
}

TEST(Log, RepairsBrokenUtf8InsteadOfCorruptingTheStream) {
  Capture c;
  Log::info("title \xff end");
  ASSERT_EQ(c.lines.size(), 1u);
  // The lone 0xff byte comes out as U+FFFD (EF BF BD) and the rest of the line is kept.
  EXPECT_EQ(c.lines[0], "[tessel-computer-use] info title \xEF\xBF\xBD end\n");
}

}  // namespace
}  // namespace tessel
