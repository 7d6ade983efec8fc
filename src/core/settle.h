#pragma once
// "settle": waits, within a budget of at most 4.5 s, until an application
// has stopped moving: its accessibility notifications silent for a quiet
// period and, when asked and permitted, its frame fingerprint repeating.
// Running out of budget is a result, not an error.

#include <optional>

#include "core/ax_watcher.h"
#include "core/cancellation.h"
#include "core/protocol.h"
#include "platform/platform.h"

namespace tessel::Settle {

inline constexpr std::int64_t kDefaultBudgetMs = 1500;
inline constexpr std::int64_t kMinBudgetMs = 16;
inline constexpr std::int64_t kMaxBudgetMs = 4500;
inline constexpr std::int64_t kDefaultQuietMs = 120;
inline constexpr auto kFrameInterval = std::chrono::milliseconds(50);
inline constexpr auto kCycle = std::chrono::milliseconds(10);

struct Effective {
  std::int64_t budgetMs;
  std::int64_t quietMs;
  bool requireFrameStability;
};
Effective effective(const std::optional<SettleParams>& params);

// Throws only the cancellation error.
SettleResult run(platform::Platform& platform, const std::optional<SettleParams>& params, Pid pid, AxWatcher& watcher,
                 const Cancellation::Token& cancellation);

}  // namespace tessel::Settle
