/*
 * Keeps refs for elements under one mutex. A tree read calls beginGeneration, which ages out refs
 * of that process, then mint for each element shown, then completeWalk if it finished. resolve
 * turns a ref back into its entry after checking that the element's role and label are unchanged.
 * refsByElement_ points each element at its newest ref, and invalidate drops a process's refs.
 */
#include "core/ref_table.h"

#include "base/log.h"
#include "core/ax.h"

namespace tessel {

std::string RefTable::mint(const platform::AxElement& element, Pid pid, const platform::AxRole& role,
                           std::optional<std::string> label, std::vector<platform::AxAction> actions) {
  if (label && label->empty()) label.reset();
  std::lock_guard<std::mutex> g(lock_);
  auto walkIt = walksByPid_.find(pid);
  std::int64_t walk = walkIt == walksByPid_.end() ? 0 : walkIt->second;

  auto byElement = refsByElement_.find(element);
  if (byElement != refsByElement_.end()) {
    auto entry = entries_.find(byElement->second);
    // Reuse needs the same pid, role and label, with an empty label already made absent. It
    // refreshes the actions and marks the entry as seen in the current walk.
    if (entry != entries_.end() && entry->second.pid == pid && entry->second.role == role &&
        entry->second.label == label) {
      entry->second.actions = std::move(actions);
      entry->second.lastSeenWalk = walk;
      return entry->first;
    }
  }
  ++counter_;
  // The serial is never reset, so each ref string is new, for example "e7.42".
  std::string ref = "e" + std::to_string(generationValue_) + "." + std::to_string(counter_);
  entries_.emplace(ref, Entry{element, pid, role, std::move(label), std::move(actions), generationValue_, walk});
  // A changed element gets a fresh ref, and the mapping moves to it. The old entry stays in
  // entries_ until it ages out or is invalidated.
  refsByElement_[element] = ref;
  return ref;
}

void RefTable::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  auto mapping = refsByElement_.find(it->second.element);
  // The mapping is dropped only when it still points at this ref rather than a newer one.
  if (mapping != refsByElement_.end() && mapping->second == it->first) refsByElement_.erase(mapping);
  entries_.erase(it);
}

std::int64_t RefTable::beginGeneration(Pid pid) {
  std::lock_guard<std::mutex> g(lock_);
  ++generationValue_;
  ++walksByPid_[pid];
  // The walks that count: the completed ones and this one. A read that was
  // cancelled or failed ages nothing after it has ended.
  // A ref lives on for four further walks after the one it was last seen
  // in: with this walk, the four latest completed ones mark the cutoff.
  const auto& completed = completedWalksByPid_[pid];
  // completeWalk keeps at most four walks, so this is the oldest. For example, with completed
  // walks 3, 4, 5, 6 and this walk 7, the cutoff is 3 and refs last seen before walk 3 go. With
  // fewer than four completed walks, nothing is erased.
  std::int64_t cutoff = completed.size() >= kLivingWalks ? completed[completed.size() - kLivingWalks] : 0;
  if (cutoff >= 1) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Taken before erasing, which invalidates it.
      auto next = std::next(it);
      if (it->second.pid == pid && it->second.lastSeenWalk < cutoff) eraseLocked(it);
      it = next;
    }
  }
  return generationValue_;
}

void RefTable::completeWalk(Pid pid) {
  std::lock_guard<std::mutex> g(lock_);
  auto& completed = completedWalksByPid_[pid];
  completed.push_back(walksByPid_[pid]);
  // Drops the oldest so only the latest four remain.
  if (completed.size() > kLivingWalks) completed.erase(completed.begin());
}

std::string RefTable::describe(const platform::AxRole& role, const std::optional<std::string>& label) {
  std::string text = "a " + Ax::name(role);
  if (label)
    text += " labelled \"" + *label + "\"";
  else
    text += " with no label";
  return text;
}

RefTable::Entry RefTable::resolve(platform::Accessibility& ax, const std::string& ref) const {
  Entry entry;
  std::int64_t generation;
  {
    std::lock_guard<std::mutex> g(lock_);
    generation = generationValue_;
    auto it = entries_.find(ref);
    if (it == entries_.end()) {
      throw HelperError(ErrorCode::refStale, "ref '" + ref + "' is not known to this helper (current generation " +
                                                 std::to_string(generation) +
                                                 "). Read the accessibility tree to obtain refs.");
    }
    entry = it->second;
  }
  // The lock is released before the element is queried; a failed probe is turned into its error by
  // helperError.
  auto probe = ax.copyAttributeValue(entry.element, platform::AxAttribute::role);
  if (!probe.ok()) throw helperError(probe.error(), "resolving ref '" + ref + "'");

  AttributeMap attributes = Ax::copyMultiple(ax, entry.element, Ax::identityAttributes());
  const platform::AxRole* role = Ax::role(attributes);
  if (!role) {
    throw HelperError(ErrorCode::refStale,
                      "ref '" + ref + "' no longer describes itself; re-read the accessibility tree.");
  }
  auto label = Ax::label(attributes, *role);
  // Normalised as in mint, so an empty label matches a stored absent one.
  if (label && label->empty()) label.reset();
  if (*role == entry.role && label == entry.label) return entry;
  throw HelperError(ErrorCode::refStale, "ref '" + ref + "' was " + describe(entry.role, entry.label) + " and is now " +
                                             describe(*role, label) + "; re-read the accessibility tree.");
}

void RefTable::invalidate(Pid pid) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.pid == pid) eraseLocked(it);
    it = next;
  }
  // The one log line written under a lock of the model (a leaf lock still:
  // logging takes only the log's own lock).
  if (Log::debugEnabled()) Log::debug("invalidated every ref for pid " + std::to_string(pid));
}

std::int64_t RefTable::generation() const {
  std::lock_guard<std::mutex> g(lock_);
  return generationValue_;
}

}  // namespace tessel
