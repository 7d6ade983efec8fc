#pragma once
// The handlers of the 23 methods, one function each, in one shape:
//
//   Result handler(Context&, const Params&, const Cancellation::Token&)
//
// Params is the method's parameter type, std::optional of it where the
// params may be left out, or NoParams where the method takes none. A
// handler checks what its method requires (permissions, targets, the
// application gate) in the documented order, throws HelperError on
// failure, and returns the result the host receives. The one exception is
// "status" (see there). The method table (core/method_table.h) lists them;
// each is defined in the file of its capability, named beside it.

#include <functional>
#include <optional>

#include "core/ax_tree_reader.h"
#include "core/cancellation.h"
#include "core/protocol.h"

namespace tessel {

class Context;

// The parameters of a method that takes none (whatever "params" holds is
// ignored).
struct NoParams {};

namespace methods {

// ---- the helper itself (core/context.cpp, core/status_probe.cpp) ----
// Cancels the request running on the work queue at its next check point.
ActionResult cancel(Context& ctx, const NoParams&, const Cancellation::Token&);
PingResult ping(Context& ctx, const NoParams&, const Cancellation::Token&);
// "status" asks the desktop, which may be stuck, so its handler does not
// return the result: it returns at once and `answer` runs exactly once, on a
// thread of the status probe's, within the probe's deadline (both
// permissions false when the desktop did not answer in time).
void status(Context& ctx, const NoParams&, const Cancellation::Token&, std::function<void(const StatusResult&)> answer);

// ---- applications (core/apps.cpp) ----
ListAppsResult listApps(Context& ctx, const NoParams&, const Cancellation::Token&);
FrontmostAppResult frontmostApp(Context& ctx, const NoParams&, const Cancellation::Token&);

// ---- system services (core/system_access.cpp) ----
ClipboardReadResult clipboardRead(Context& ctx, const NoParams&, const Cancellation::Token&);
ActionResult clipboardWrite(Context& ctx, const ClipboardWriteParams& params, const Cancellation::Token&);
OpenApplicationResult openApplication(Context& ctx, const OpenApplicationParams& params, const Cancellation::Token&);

// ---- accessibility trees (core/ax_tree_methods.cpp) ----
// One tree read that leaves a baseline behind (or marks the process's
// baselines incomparable when it fails). Not a method of its own: "axTree"
// and "axTreeDiff" read through it.
AxTreeReader::Reading walk(Context& ctx, Pid pid, std::optional<std::int64_t> maxDepth,
                           const Cancellation::Token& token);
AxTreeResult axTree(Context& ctx, const std::optional<AxTreeParams>& params, const Cancellation::Token& token);
// Unchanged without a read when that can be proven, else a full read.
AxTreeDiffResult axTreeDiff(Context& ctx, const AxTreeDiffParams& params, const Cancellation::Token& token);

// ---- forced accessibility (core/force_accessibility.cpp) ----
ForceAccessibilityResult forceElectronAccessibility(Context& ctx, const ForceAccessibilityParams& params,
                                                    const Cancellation::Token& token);

// ---- input actions (core/action_methods.cpp): permission first, then the
// targets, then the application gate, then the action ----
ActionResult click(Context& ctx, const ClickParams& params, const Cancellation::Token& token);
ActionResult type(Context& ctx, const TypeParams& params, const Cancellation::Token& token);
ActionResult key(Context& ctx, const KeyParams& params, const Cancellation::Token& token);
ActionResult scroll(Context& ctx, const ScrollParams& params, const Cancellation::Token& token);
ActionResult drag(Context& ctx, const DragParams& params, const Cancellation::Token& token);
ActionResult mouseMove(Context& ctx, const MouseMoveParams& params, const Cancellation::Token& token);
CursorResult cursorPosition(Context& ctx, const NoParams&, const Cancellation::Token&);

// ---- capture (core/capture.cpp) ----
CaptureResult capture(Context& ctx, const std::optional<CaptureParams>& params, const Cancellation::Token& token);

// ---- settling (core/settle.cpp): permission, the target gate, the wait ----
SettleResult settle(Context& ctx, const std::optional<SettleParams>& params, const Cancellation::Token& token);

// ---- observation (core/observation.cpp) ----
ObserveStatusResult observeStart(Context& ctx, const ObserveStartParams& params, const Cancellation::Token&);
// Never fails: params that do not decode stop every session (the table
// reads them leniently).
ObserveStatusResult observeStop(Context& ctx, const std::optional<ObserveStopParams>& params,
                                const Cancellation::Token&);
ObserveStatusResult observeStatus(Context& ctx, const NoParams&, const Cancellation::Token&);

}  // namespace methods
}  // namespace tessel
