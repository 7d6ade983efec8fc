// The input methods' handlers: each checks what its method requires in the
// documented order, then drives Actions (actions.cpp) and reports the
// effect it saw.

#include <algorithm>

#include "base/log.h"
#include "core/actions.h"
#include "core/apps.h"
#include "core/ax.h"
#include "core/context.h"
#include "core/effects.h"
#include "core/geometry.h"
#include "core/methods.h"
#include "core/synthesizer.h"

namespace tessel {

using platform::PointF;

// ---------------------------------------------------------- the handlers ---

namespace {

Actions makeActions(Context& ctx, const Cancellation::Token& token) {
  return Actions(ctx.platform, ctx.refTable, ctx.overlay, token, Geometry::displays(ctx.platform.windowServer()));
}

// The application gate, passed just before acting on pid: what the action
// causes is the application's own change, so the watcher's grace period
// after the last read ends here.
void passGate(Context& ctx, std::string_view method, std::optional<Pid> pid) {
  requireTarget(ctx.apps, method, pid);
  if (pid) ctx.watcher.endGrace(*pid);
}

std::optional<platform::AxElement> elementOf(const Actions::Resolved& r) {
  if (r.entry) return r.entry->element;
  return std::nullopt;
}

std::optional<Pid> frontmostPid(Context& ctx) {
  if (auto front = ctx.apps.frontmost()) return front->pid;
  return std::nullopt;
}

// Drags and pointer moves go where the target is; a ref whose element
// reports no frame has nowhere to go.
platform::PointF pointOf(const Actions::Resolved& r) {
  if (!r.point) {
    throw HelperError(ErrorCode::targetNotFound,
                      "the target has no on-screen position, so it cannot receive a synthesized event");
  }
  return *r.point;
}

}  // namespace

namespace methods {

ActionResult click(Context& ctx, const ClickParams& params, const Cancellation::Token& token) {
  ctx.requireAccessibility();
  Actions actions = makeActions(ctx, token);
  auto [target, pid] = actions.resolve(params.target);
  passGate(ctx, "click", pid);
  EffectWatch watch(ctx, *pid, elementOf(target), token);
  auto method = actions.click(params, target);
  return ActionResult{true, method, watch.finish(method)};
}

ActionResult type(Context& ctx, const TypeParams& params, const Cancellation::Token& token) {
  ctx.requireAccessibility();
  Actions actions = makeActions(ctx, token);
  std::optional<Actions::Resolved> target;
  std::optional<Pid> pid;
  if (params.target) {
    auto [resolved, resolvedPid] = actions.resolve(*params.target);
    target = std::move(resolved);
    pid = resolvedPid;
  }
  if (!pid) pid = frontmostPid(ctx);
  passGate(ctx, "type", pid);
  EffectWatch watch(ctx, *pid, target ? elementOf(*target) : std::nullopt, token);
  auto method = actions.type(params, target);
  return ActionResult{true, method, watch.finish(method)};
}

ActionResult key(Context& ctx, const KeyParams& params, const Cancellation::Token& token) {
  ctx.requireAccessibility();
  // Keys always go to the frontmost application.
  auto front = frontmostPid(ctx);
  passGate(ctx, "key", front);
  Actions actions = makeActions(ctx, token);
  EffectWatch watch(ctx, *front, std::nullopt, token);
  auto method = actions.key(params);
  return ActionResult{true, method, watch.finish(method)};
}

ActionResult scroll(Context& ctx, const ScrollParams& params, const Cancellation::Token& token) {
  ctx.requireAccessibility();
  Actions actions = makeActions(ctx, token);
  auto [target, pid] = actions.resolve(params.target);
  passGate(ctx, "scroll", pid);
  EffectWatch watch(ctx, *pid, elementOf(target), token);
  auto method = actions.scroll(params, target);
  return ActionResult{true, method, watch.finish(method)};
}

ActionResult drag(Context& ctx, const DragParams& params, const Cancellation::Token& token) {
  ctx.overlay.announce("Dragging", std::nullopt, std::nullopt);
  ctx.requireAccessibility();
  Actions actions = makeActions(ctx, token);
  auto [from, fromPid] = actions.resolve(params.from);
  auto [to, toPid] = actions.resolve(params.to);
  (void)toPid;  // the gate looks at where the drag starts
  auto dragged = fromPid ? fromPid : frontmostPid(ctx);
  passGate(ctx, "drag", dragged);
  pointOf(from);
  pointOf(to);
  PointF start = actions.pointerPoint(from);
  PointF end = actions.pointerPoint(to, false);  // a drop target need not take clicks
  EffectWatch watch(ctx, *dragged, elementOf(from), token);
  Synthesizer::drag(ctx.platform.windowServer(), start, end, params.button.value_or(MouseButton::left),
                    Synthesizer::modifierKeys(params.modifiers), params.durationMs, token);
  return ActionResult{true, DispatchMethod::synthesized, watch.finish(DispatchMethod::synthesized)};
}

ActionResult mouseMove(Context& ctx, const MouseMoveParams& params, const Cancellation::Token& token) {
  ctx.overlay.announce("Moving to", std::nullopt, std::nullopt);
  ctx.requireAccessibility();
  Actions actions = makeActions(ctx, token);
  auto [target, pid] = actions.resolve(params.target);
  requireTarget(ctx.apps, "mouseMove", pid ? pid : frontmostPid(ctx));
  pointOf(target);
  // Hovering is how a person sees a disabled element's tooltip.
  Synthesizer::pointerMove(ctx.platform.windowServer(), actions.pointerPoint(target, false), params.settleMs, token);
  return ActionResult{true, DispatchMethod::synthesized, std::nullopt};
}

CursorResult cursorPosition(Context& ctx, const NoParams&, const Cancellation::Token&) {
  auto& ws = ctx.platform.windowServer();
  auto pointer = ws.pointerLocation();
  if (!pointer) throw HelperError(ErrorCode::internalError, "the pointer's position could not be read");
  auto physical = Geometry::physicalFromPoints(pointer->x, pointer->y, Geometry::displays(ws));
  return CursorResult{physical.x, physical.y};
}

}  // namespace methods

}  // namespace tessel
