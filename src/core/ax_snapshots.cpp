/*
 * Keeps, per process, the baselines that completed accessibility reads leave, and computes the
 * fingerprint they are compared by. store and storeAfterRead add a record, and refresh updates one
 * in place after a matching comparison. invalidate raises a per-process generation mark at or
 * below which vouch refuses every record, and forget drops both maps for a process. Every map
 * access takes lock_; vouch copies what it needs under the lock and makes its checks and the
 * start-time query after releasing it. fingerprint reads the application through the platform and
 * touches no stored state.
 */
#include "core/ax_snapshots.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "core/ax.h"
#include "core/ax_tree_reader.h"
#include "core/geometry.h"

namespace tessel {

namespace Hash {

std::uint64_t combine(std::uint64_t hash, const Rect& r) {
  // Each coordinate is rounded half away from zero before it is hashed, so 10.4 and 9.6 both hash
  // as 10.
  auto word = [](double v) { return static_cast<std::uint64_t>(Geometry::roundHalfAway(v)); };
  hash = combine(hash, word(r.x));
  hash = combine(hash, word(r.y));
  // Width and height lose their sign first, so a width of -3.5 hashes as 4.
  hash = combine(hash, word(std::fabs(r.width)));
  hash = combine(hash, word(std::fabs(r.height)));
  return hash;
}

}  // namespace Hash

void AxSnapshots::store(Pid pid, const Record& record) {
  std::lock_guard<std::mutex> g(lock_);
  // operator[] creates an empty list for a process seen for the first time.
  auto& list = records_[pid];
  // A record of the same generation is removed before the new one is appended, so each generation
  // appears at most once and moves to the newest end.
  list.erase(
      std::remove_if(list.begin(), list.end(), [&](const Record& r) { return r.generation == record.generation; }),
      list.end());
  list.push_back(record);
  while (list.size() > kRecordsPerProcess) list.erase(list.begin());
}

void AxSnapshots::storeAfterRead(Pid pid, std::int64_t generation, std::uint64_t activity, bool notificationsAvailable,
                                 std::uint64_t fingerprint) {
  // The start time is read while the arguments are built, before store takes the lock, so the
  // platform call never runs under it.
  store(pid, Record{generation, Clock::now(), activity, notificationsAvailable, fingerprint, processStartedAt(pid)});
}

std::optional<AxSnapshots::Record> AxSnapshots::vouch(Pid pid, std::int64_t generation) {
  std::vector<Record> list;
  std::int64_t mark = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (auto it = records_.find(pid); it != records_.end()) list = it->second;
    if (auto it = incomparableThrough_.find(pid); it != incomparableThrough_.end()) mark = it->second;
  }
  // With no mark the threshold is 0; after invalidate through 7, generation 7 is refused and 8 may
  // still be vouched.
  if (generation <= mark) return std::nullopt;
  auto found = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.generation == generation; });
  if (found == list.end()) return std::nullopt;
  // A record without a start time, or a present start time that cannot be read, skips the restart
  // check and is vouched.
  if (found->processStartedAt) {
    auto now = processStartedAt(pid);
    // NaN on either side compares unequal, so it also counts as a restart.
    if (now && !(*now == *found->processStartedAt)) {
      if (Log::debugEnabled()) {
        Log::debug("pid " + std::to_string(pid) + " restarted since generation " + std::to_string(generation) +
                   "; the baseline is not comparable");
      }
      return std::nullopt;
    }
  }
  return *found;
}

void AxSnapshots::refresh(Pid pid, std::int64_t generation, std::uint64_t activity, std::uint64_t fingerprint) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = records_.find(pid);
  if (it == records_.end()) return;
  // Only an existing record of that generation is updated, in place and without moving it; an
  // unknown pid or generation is a no-op.
  for (auto& r : it->second) {
    if (r.generation != generation) continue;
    r.takenAt = Clock::now();
    r.activity = activity;
    r.fingerprint = fingerprint;
    return;
  }
}

void AxSnapshots::invalidate(Pid pid, std::int64_t currentGeneration, std::string_view reason) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto& mark = incomparableThrough_[pid];
    // max keeps the mark from moving back when an older generation is invalidated later.
    mark = std::max(mark, currentGeneration);
  }
  if (Log::debugEnabled()) {
    Log::debug("baselines for pid " + std::to_string(pid) + " marked incomparable through generation " +
               std::to_string(currentGeneration) + ": " + std::string(reason));
  }
}

void AxSnapshots::forget(Pid pid) {
  std::lock_guard<std::mutex> g(lock_);
  // The mark goes too, so records stored later for this pid are judged against a threshold of 0
  // again.
  records_.erase(pid);
  incomparableThrough_.erase(pid);
}

std::size_t AxSnapshots::recordCount(Pid pid) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = records_.find(pid);
  return it == records_.end() ? 0 : it->second.size();
}

std::uint64_t AxSnapshots::fingerprint(Pid pid) {
  auto& ax = platform_.accessibility();
  platform::AxElement app = Ax::application(ax, pid);
  // The structure near the windows only: the verdict is given only where
  // the application's notifications are counted, which see deeper changes,
  // and counting thousands of elements cost the application nearly what a
  // read costs (GTK 3 walks a whole list to find each row).
  auto count = AxTreeReader::shallowCount(ax, pid, kFingerprintDepth, kFingerprintNodes);
  std::uint64_t h = Hash::kOffsetBasis;
  // The counts of roots and of nodes within the depth and node limits come first, so a window
  // opened or closed changes the hash even when the titles match.
  h = Hash::combine(h, static_cast<std::uint64_t>(count.roots));
  h = Hash::combine(h, static_cast<std::uint64_t>(count.nodes));
  // The windows counted under (the application itself when it has none),
  // listed once for both.
  const auto& windows = count.rootElements;
  static const std::vector<platform::AxAttribute> windowAttributes = {
      platform::AxAttribute::title, platform::AxAttribute::position, platform::AxAttribute::size};
  // At most the first 16 roots add their title and frame; a missing title hashes as an empty
  // string and a missing frame adds nothing.
  for (std::size_t i = 0; i < windows.size() && i < 16; ++i) {
    AttributeMap m = Ax::copyMultiple(ax, windows[i], windowAttributes);
    h = Hash::combine(h, std::string_view(Ax::string(m, platform::AxAttribute::title).value_or("")));
    if (auto r = Ax::rect(m)) h = Hash::combine(h, *r);
  }
  auto focused = ax.copyAttributeValue(app, platform::AxAttribute::focusedUIElement);
  // A failed or empty focus read ends the hash at the window summary.
  if (!focused.ok()) return h;
  auto* element = std::get_if<platform::AxElement>(&focused.value());
  if (!element || element->isNull()) return h;
  // Identity and value in one batch (the identity attributes hold the value).
  AttributeMap identity = Ax::copyMultiple(ax, *element, Ax::identityAttributes());
  // Role name and label are hashed only when the batch yields a role; the value is hashed either
  // way, as an empty string when absent.
  if (const platform::AxRole* role = Ax::role(identity)) {
    h = Hash::combine(h, std::string_view(Ax::name(*role)));
    h = Hash::combine(h, std::string_view(Ax::label(identity, *role).value_or("")));
  }
  return Hash::combine(h, std::string_view(Ax::string(identity, platform::AxAttribute::value).value_or("")));
}

std::optional<double> AxSnapshots::processStartedAt(Pid pid) { return platform_.processInfo().startTime(pid); }

}  // namespace tessel
