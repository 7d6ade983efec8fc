#pragma once
// Reads one application's accessibility tree into the nodes the agent sees,
// minting a ref for every node. Bounded by depth (default 12, 1..64) and by
// node count (3000, the first 3000 in depth-first pre-order), with frames
// in physical pixels. The platform reads the tree in one subtree read
// (which checks for cancellation between elements); refs are minted once
// it completed.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/cancellation.h"
#include "core/geometry.h"
#include "core/protocol.h"
#include "core/ref_table.h"
#include "platform/platform.h"

namespace tessel {

class AxTreeReader {
 public:
  static constexpr int kNodeLimit = 3000;
  static constexpr int kDefaultDepth = 12;
  static constexpr int kMinDepth = 1;
  static constexpr int kMaxDepth = 64;

  struct Reading {
    std::vector<AxNode> nodes;
    std::int64_t generation = 0;
    // Some of the tree was left unread: nodes whose children were not all
    // read say so (AxNode::truncated), and rootsNotRead counts the roots
    // the node limit left out altogether.
    bool truncated = false;
    std::int64_t rootsNotRead = 0;
  };

  struct Count {
    std::int64_t roots = 0;
    std::int64_t nodes = 0;
    std::vector<platform::AxElement> rootElements;  // what was counted under
  };

  // Throws accessibilityNotTrusted, the mapped error of the role probe (no
  // generation consumed then), or cancelled (generation consumed). A read
  // is never answered cut short: an element that does not answer in time
  // fails it with `timeout` (retryable), and the application quitting
  // during it with `targetNotFound`. Elements that vanish while the
  // application answers are the interface changing: they are left out.
  //
  // With `from`, the read starts at that element of the application (the
  // depth counts from it) instead of at its windows. Such a read of part of
  // the tree consumes a generation but ages no ref: refs outside the part
  // live on as if it had not happened.
  static Reading read(platform::Platform& platform, Pid pid, std::optional<std::int64_t> maxDepth, RefTable& refTable,
                      const Cancellation::Token& cancellation,
                      const std::optional<platform::AxElement>& from = std::nullopt);

  // Counts elements (with or without a role) down to maxDepth levels, at most
  // limit of them, in one membership read of the subtrees. No trust check,
  // no refs, no cancellation.
  static Count shallowCount(platform::Accessibility& ax, Pid pid, int maxDepth, std::int64_t limit);

  // The roots of a read: the application's windows, else the application.
  static std::vector<platform::AxElement> roots(platform::Accessibility& ax, const platform::AxElement& app);

  static int clampDepth(std::optional<std::int64_t> maxDepth);

  // A read that found nothing but the application itself: why that may be
  // and what to do about it, for the answer to say; nullopt for any other.
  static std::optional<std::string> emptinessNotice(const std::vector<AxNode>& nodes);

 private:
  AxTreeReader(platform::Accessibility& ax, RefTable& refTable, std::vector<Geometry::DisplayInfo> displays)
      : ax_(ax), refTable_(refTable), displays_(std::move(displays)) {}

  // The nodes of a completed read, with refs minted in walk order; sets
  // `truncated` when a node was cut.
  std::vector<AxNode> nodes(const std::vector<platform::AxNodeRecord>& records, Pid pid, bool& truncated);
  AxNode node(const platform::AxNodeRecord& record, Pid pid);
  // Throws unless the application still answers (and, with timedOut, in
  // any case: something in it did not).
  void requireAnswering(const platform::AxElement& app, Pid pid, bool timedOut = false);

  platform::Accessibility& ax_;
  RefTable& refTable_;
  std::vector<Geometry::DisplayInfo> displays_;
};

// The message every accessibility entry point fails with when the helper
// is not a trusted accessibility client.
inline constexpr const char* kAccessibilityNotGranted =
    "Accessibility permission has not been granted to the computer-use helper";

}  // namespace tessel
