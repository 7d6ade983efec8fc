#pragma once
// Refs ("e{generation}.{serial}") stand for elements the agent was shown.
// An element read again keeps its ref while its role and label stay the
// same; a ref lives on for four further reads of its process after the
// element was last seen; before a ref is used the element is asked again
// what it is, and refused with a message saying what changed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/protocol.h"
#include "platform/accessibility.h"

namespace tessel {

class RefTable {
 public:
  struct Entry {
    platform::AxElement element;
    Pid pid = 0;
    platform::AxRole role;
    std::optional<std::string> label;  // never empty
    std::vector<platform::AxAction> actions;
    std::int64_t mintedGeneration = 0;
    std::int64_t lastSeenWalk = 0;
  };

  // A ref for the element: its existing one when pid, role and label are
  // unchanged, else a new one.
  std::string mint(const platform::AxElement& element, Pid pid, const platform::AxRole& role,
                   std::optional<std::string> label, std::vector<platform::AxAction> actions);

  // Starts a tree read of pid: advances the generation and the process's
  // walk count, and forgets refs of pid not seen in this walk or the four
  // completed walks before it.
  std::int64_t beginGeneration(Pid pid);
  // Ends a tree read of pid that completed. Reads that were cancelled or
  // failed never complete: they age no ref for later reads.
  void completeWalk(Pid pid);

  // The entry behind a ref, after asking the element again for its role and
  // label. Throws refStale (unknown ref, role gone, role or label changed)
  // or the error mapped from the element's failed role probe.
  Entry resolve(platform::Accessibility& ax, const std::string& ref) const;

  // Forgets every ref of the process.
  void invalidate(Pid pid);

  std::int64_t generation() const;

  // "a AXButton labelled "Save"" / "a AXButton with no label".
  static std::string describe(const platform::AxRole& role, const std::optional<std::string>& label);

 private:
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<platform::AxElement, std::string, platform::AxElementHash> refsByElement_;
  std::unordered_map<Pid, std::int64_t> walksByPid_;
  static constexpr std::size_t kLivingWalks = 4;
  std::unordered_map<Pid, std::vector<std::int64_t>> completedWalksByPid_;  // the latest four
  std::int64_t generationValue_ = 0;
  std::int64_t counter_ = 0;
};

}  // namespace tessel
