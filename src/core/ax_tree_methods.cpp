// "axTree" and "axTreeDiff": tree reads that leave baselines behind, and the
// unchanged verdict that can spare one.

#include <string>

#include "base/log.h"
#include "core/apps.h"
#include "core/context.h"
#include "core/methods.h"

namespace tessel::methods {

AxTreeReader::Reading walk(Context& ctx, Pid pid, std::optional<std::int64_t> maxDepth,
                           const Cancellation::Token& token) {
  ctx.watcher.ensureWatching(pid);
  // The baseline holds the count from before the read: a change the
  // application announces while the read is under way may have come after
  // the read passed the element, so the next verdict must not call the
  // tree unchanged on the strength of it.
  const auto before = ctx.watcher.activity(pid);
  AxTreeReader::Reading reading;
  std::uint64_t fingerprint = 0;
  try {
    ctx.watcher.withSuppression(pid, [&] {
      reading = AxTreeReader::read(ctx.platform, pid, maxDepth, ctx.refTable, token);
      fingerprint = ctx.snapshots.fingerprint(pid);
    });
  } catch (...) {
    // Suppression has ended (withSuppression leaves on every path). A read
    // that did not finish must never let a later diff call the tree unchanged.
    ctx.snapshots.invalidate(pid, ctx.refTable.generation(), "a walk did not complete");
    throw;
  }
  auto activity = ctx.watcher.activity(pid);
  ctx.snapshots.storeAfterRead(pid, reading.generation, before.count, activity.notificationsAvailable, fingerprint);
  return reading;
}

namespace {

// A read of the part of the tree under an element the agent was shown (a
// node the depth or the node limit cut). It leaves no baseline: a verdict
// of "unchanged" speaks for the whole tree, which this did not read.
AxTreeResult readFromRef(Context& ctx, const AxTreeParams& params, const Cancellation::Token& token) {
  auto& ax = ctx.platform.accessibility();
  if (!ax.isProcessTrusted()) throw HelperError(ErrorCode::accessibilityNotTrusted, kAccessibilityNotGranted);
  auto entry = ctx.refTable.resolve(ax, *params.ref);
  if (params.pid && *params.pid != entry.pid) {
    throw HelperError(ErrorCode::targetNotFound,
                      "ref '" + *params.ref + "' is an element of pid " + std::to_string(entry.pid) + ", not of pid " +
                          std::to_string(*params.pid),
                      false);
  }
  auto target = resolveTarget(ctx.apps, "axTree", entry.pid);
  ctx.watcher.ensureWatching(target.pid);
  AxTreeReader::Reading reading;
  ctx.watcher.withSuppression(target.pid, [&] {
    reading = AxTreeReader::read(ctx.platform, target.pid, params.maxDepth, ctx.refTable, token, entry.element);
  });
  AxTreeResult result;
  result.app = AppResult{target.id, target.name, target.pid};
  result.nodes = std::move(reading.nodes);
  result.generation = reading.generation;
  result.truncated = reading.truncated;
  return result;
}

}  // namespace

AxTreeResult axTree(Context& ctx, const std::optional<AxTreeParams>& params, const Cancellation::Token& token) {
  if (params && params->ref) return readFromRef(ctx, *params, token);
  auto target = resolveTarget(ctx.apps, "axTree", params ? params->pid : std::nullopt);
  auto reading = walk(ctx, target.pid, params ? params->maxDepth : std::nullopt, token);
  AxTreeResult result;
  result.app = AppResult{target.id, target.name, target.pid};
  result.nodes = std::move(reading.nodes);
  result.generation = reading.generation;
  result.notice = AxTreeReader::emptinessNotice(result.nodes);
  result.truncated = reading.truncated;
  result.windowsNotRead = reading.rootsNotRead;
  return result;
}

AxTreeDiffResult axTreeDiff(Context& ctx, const AxTreeDiffParams& params, const Cancellation::Token& token) {
  auto target = resolveTarget(ctx.apps, "axTreeDiff", params.pid);
  const Pid pid = target.pid;
  AxTreeDiffResult result;
  result.app = AppResult{target.id, target.name, pid};
  result.sinceGeneration = params.sinceGeneration;
  ctx.watcher.ensureWatching(pid);
  auto baseline = ctx.snapshots.vouch(pid, params.sinceGeneration);
  if (baseline && baseline->notificationsAvailable) {
    std::uint64_t fingerprint = ctx.watcher.withSuppression(pid, [&] { return ctx.snapshots.fingerprint(pid); });
    auto activity = ctx.watcher.activity(pid);
    bool same = fingerprint == baseline->fingerprint;
    if (Log::debugEnabled()) {
      Log::debug("axTreeDiff pid " + std::to_string(pid) + " baseline generation " +
                 std::to_string(baseline->generation) + ": notifications " + std::to_string(activity.count) + " vs " +
                 std::to_string(baseline->activity) + ", fingerprint " + (same ? "unchanged" : "changed"));
    }
    if (activity.notificationsAvailable && activity.count == baseline->activity && same) {
      ctx.snapshots.refresh(pid, baseline->generation, activity.count, fingerprint);
      if (Log::debugEnabled()) {
        Log::debug("axTreeDiff for pid " + std::to_string(pid) + " is unchanged since generation " +
                   std::to_string(baseline->generation));
      }
      result.generation = baseline->generation;
      result.baselineComparable = true;
      result.unchanged = true;
      return result;
    }
  }
  auto reading = walk(ctx, pid, params.maxDepth, token);
  result.nodes = std::move(reading.nodes);
  result.generation = reading.generation;
  result.baselineComparable = baseline.has_value();
  result.unchanged = false;
  result.notice = AxTreeReader::emptinessNotice(result.nodes);
  result.truncated = reading.truncated;
  result.windowsNotRead = reading.rootsNotRead;
  return result;
}

}  // namespace tessel::methods
