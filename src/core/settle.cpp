#include "core/settle.h"

#include <algorithm>

#include "base/log.h"
#include "core/apps.h"
#include "core/context.h"
#include "core/frame_sampler.h"
#include "core/geometry.h"
#include "core/methods.h"

namespace tessel::Settle {

Effective effective(const std::optional<SettleParams>& params) {
  Effective e{kDefaultBudgetMs, kDefaultQuietMs, true};
  if (params && params->timeoutMs) e.budgetMs = std::clamp(*params->timeoutMs, kMinBudgetMs, kMaxBudgetMs);
  if (params && params->quietPeriodMs)
    e.quietMs = std::clamp<std::int64_t>(*params->quietPeriodMs, 1, e.budgetMs);
  else
    e.quietMs = std::min(kDefaultQuietMs, e.budgetMs);
  if (params && params->requireFrameStability) e.requireFrameStability = *params->requireFrameStability;
  return e;
}

SettleResult run(platform::Platform& platform, const std::optional<SettleParams>& params, Pid pid, AxWatcher& watcher,
                 const Cancellation::Token& cancellation) {
  using Clock = AxWatcher::Clock;
  const auto start = watcher.now();
  const Effective e = effective(params);
  const auto deadline = start + std::chrono::milliseconds(e.budgetMs);
  auto& ws = platform.windowServer();

  const bool available = watcher.ensureWatching(pid);
  AxWatcher::Activity current = watcher.activity(pid);
  const std::uint64_t baseline = current.count;
  auto nextFrame = start;

  auto waited = [&] {
    return Geometry::roundHalfAway(std::chrono::duration<double, std::milli>(watcher.now() - start).count());
  };

  bool frames;
  if (e.requireFrameStability) {
    bool granted = ws.preflightScreenCaptureAccess();
    frames = granted;
    if (!available && !granted) frames = false;
  } else {
    frames = false;
  }
  if ((e.requireFrameStability && !available && !frames) || (!e.requireFrameStability && !available)) {
    if (Log::debugEnabled())
      Log::debug("settle for pid " + std::to_string(pid) + " has neither notifications nor frame comparison available");
    return SettleResult{false, waited(), SettleReason::notificationsUnavailable, std::nullopt, std::nullopt};
  }

  std::int64_t framesTaken = 0, stable = 0, counted = 0;
  bool haveLast = false;
  std::uint64_t last = 0;
  bool quietSeen = false;

  auto result = [&](bool settled, SettleReason reason) {
    SettleResult r{settled, waited(), reason, std::nullopt, std::nullopt};
    if (frames) r.frameSamples = framesTaken;
    if (available) r.notifications = counted;
    return r;
  };

  if (watcher.now() < deadline) {
    do {
      cancellation.check();
      Clock::time_point now = watcher.now();
      if (frames && now >= nextFrame) {
        ++framesTaken;
        nextFrame = now + kFrameInterval;
        auto fp = FrameSampler::fingerprint(ws, pid);
        if (!fp) {
          stable = 0;
          haveLast = false;
        } else if (haveLast && *fp == last) {
          ++stable;
        } else {
          stable = 1;
          last = *fp;
          haveLast = true;
        }
      }
      now = watcher.now();
      auto quietEnd = current.lastAt.value_or(start) + std::chrono::milliseconds(e.quietMs);
      if (now >= quietEnd) {
        quietSeen = true;
        if (!frames || stable >= 2)
          return result(true, available ? SettleReason::quiescent : SettleReason::notificationsUnavailable);
      }
      auto wake = std::min({deadline, quietEnd, now + kCycle});
      if (frames) wake = std::min(wake, nextFrame);
      std::uint64_t previous = current.count;
      AxWatcher::Activity next = watcher.waitForActivity(pid, previous, wake);
      if (next.count > previous) {
        counted += static_cast<std::int64_t>(next.count - previous);
        current = next;
      } else if (!available) {
        current = next;
      }
    } while (watcher.now() < deadline);
  }

  if (frames && stable >= 2) {
    SettleReason reason = !available ? SettleReason::notificationsUnavailable
                                     : (quietSeen ? SettleReason::quiescent : SettleReason::frameStable);
    return result(true, reason);
  }
  if (available) {
    if (Log::debugEnabled()) {
      Log::debug("settle for pid " + std::to_string(pid) + " exhausted its " + std::to_string(e.budgetMs) +
                 "ms budget after " + std::to_string(counted) + " notifications and " + std::to_string(framesTaken) +
                 " frames; baseline count was " + std::to_string(baseline));
    }
    return result(false, SettleReason::budgetExceeded);
  }
  return result(false, SettleReason::notificationsUnavailable);
}

}  // namespace tessel::Settle

namespace tessel::methods {

SettleResult settle(Context& ctx, const std::optional<SettleParams>& params, const Cancellation::Token& token) {
  ctx.requireAccessibility();
  auto target = resolveTarget(ctx.apps, "settle", params ? params->pid : std::nullopt);
  return Settle::run(ctx.platform, params, target.pid, ctx.watcher, token);
}

}  // namespace tessel::methods
