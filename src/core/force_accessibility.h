#pragma once
// "forceElectronAccessibility": asks an application whose tree stays nearly
// empty until an assistive client asks for it to build its tree (the
// desktop's own way: Accessibility::exposeAccessibility), then
// waits (within a short budget) for the tree to grow beyond one element.
// An accepted switch changes the tree wholesale, so every ref of the process
// is dropped and every baseline made incomparable.

#include "core/ax_snapshots.h"
#include "core/cancellation.h"
#include "core/protocol.h"
#include "core/ref_table.h"
#include "platform/platform.h"

namespace tessel::ForceAccessibility {

inline constexpr std::int64_t kDefaultBudgetMs = 1000;
inline constexpr std::int64_t kLargestBudgetMs = 4500;
inline constexpr int kPauseMs = 50;

ForceAccessibilityResult run(platform::Platform& platform, const ForceAccessibilityParams& params, RefTable& refTable,
                             AxSnapshots& snapshots, const Cancellation::Token& cancellation);

}  // namespace tessel::ForceAccessibility
