/*
 * Asks a process to build its accessibility tree, then waits for the tree to fill. It fails early
 * when the helper lacks accessibility trust or the application element does not answer a role
 * query. If exposeAccessibility is refused, it returns "not applied", judging "populated" from a
 * count taken beforehand. If accepted, it drops the process's refs and snapshot baselines, then
 * counts the shallow tree every kPauseMs until it holds more than one node or the budget runs out.
 * The method wrapper resolves the pid first.
 */
#include "core/force_accessibility.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "core/apps.h"
#include "core/ax.h"
#include "core/ax_tree_reader.h"
#include "core/context.h"
#include "core/geometry.h"
#include "core/methods.h"

namespace tessel::ForceAccessibility {

ForceAccessibilityResult run(platform::Platform& platform, const ForceAccessibilityParams& params, RefTable& refTable,
                             AxSnapshots& snapshots, const Cancellation::Token& cancellation) {
  using Clock = std::chrono::steady_clock;
  auto& ax = platform.accessibility();
  const Pid pid = params.pid;
  if (!ax.isProcessTrusted()) throw HelperError(ErrorCode::accessibilityNotTrusted, kAccessibilityNotGranted);
  platform::AxElement app = Ax::application(ax, pid);
  auto probe = ax.copyAttributeValue(app, platform::AxAttribute::role);
  if (!probe.ok()) throw helperError(probe.error(), "forcing accessibility on pid " + std::to_string(pid));

  auto start = Clock::now();
  // This count is taken before the request and is used only when the request is refused.
  auto count = AxTreeReader::shallowCount(ax, pid, 3, 64);
  platform::AxError refused = ax.exposeAccessibility(app);
  if (refused != platform::AxErrors::success) {
    if (Log::debugEnabled()) {
      Log::debug("pid " + std::to_string(pid) + " could not be asked to build its accessibility tree: AXError " +
                 std::to_string(Ax::errorNumber(refused)));
    }
    // Reports applied=false, no wait, and whatever tree was already there.
    return ForceAccessibilityResult{false, count.nodes > 1, 0, count.roots};
  }

  // Invalidated before waiting, so no ref from the old tree survives even if the wait is
  // cancelled.
  refTable.invalidate(pid);
  snapshots.invalidate(pid, refTable.generation(), "accessibility was forced on");

  std::int64_t budget = kDefaultBudgetMs;
  // Example budgets: no timeout gives 1000 ms; -5 gives 0 ms (one count, then stop); 9000 is cut
  // to 4500.
  if (params.timeoutMs) budget = *params.timeoutMs <= 0 ? 0 : std::min(*params.timeoutMs, kLargestBudgetMs);
  // The deadline runs from before the request, so time spent in exposeAccessibility counts against
  // the budget.
  auto deadline = start + std::chrono::milliseconds(budget);
  bool populated = false;
  for (;;) {
    cancellation.check();
    count = AxTreeReader::shallowCount(ax, pid, 3, 64);
    populated = count.nodes > 1;
    // The count is taken at least once, even with a zero budget, before the deadline is tested.
    if (populated || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
  }
  // The reported wait covers everything since `start`, rounded to whole milliseconds.
  auto waited = Geometry::roundHalfAway(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  if (Log::debugEnabled()) {
    Log::debug("forced accessibility on pid " + std::to_string(pid) + ": applied, " + std::to_string(count.nodes) +
               " nodes across " + std::to_string(count.roots) + " windows after " + std::to_string(waited) + "ms");
  }
  return ForceAccessibilityResult{true, populated, waited, count.roots};
}

}  // namespace tessel::ForceAccessibility

namespace tessel::methods {

ForceAccessibilityResult forceElectronAccessibility(Context& ctx, const ForceAccessibilityParams& params,
                                                    const Cancellation::Token& token) {
  resolveTarget(ctx.apps, "forceElectronAccessibility", params.pid);
  return ForceAccessibility::run(ctx.platform, params, ctx.refTable, ctx.snapshots, token);
}

}  // namespace tessel::methods
