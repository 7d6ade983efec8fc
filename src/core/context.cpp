#include "core/context.h"

#include "base/version.h"
#include "core/methods.h"

namespace tessel {
namespace {

constexpr std::size_t kWorkQueueStack = 8u << 20;

}  // namespace

Context::Context(platform::Platform& p, MainLoop& loop)
    : platform(p),
      mainLoop(loop),
      watcher(p.accessibility()),
      snapshots(p),
      apps(p, loop),
      overlay(p, loop, apps),
      capture(p, apps),
      workQueue(label(".computerUse.work"), kWorkQueueStack),
      observation(p, workQueue, refTable, snapshots, watcher, apps),
      statusProbe(p) {}

Context::~Context() = default;

void Context::requireAccessibility() {
  if (!platform.accessibility().isProcessTrusted())
    throw HelperError(ErrorCode::accessibilityNotTrusted, kAccessibilityNotGranted);
}

HelperError displayConnectionLost(const std::string& display) {
  return HelperError(ErrorCode::timeout,
                     "the connection to the display " + display +
                         " was lost and is being re-established; try again once the display is back",
                     true);
}

void Context::requireDisplay() {
  if (auto lost = platform.windowServer().lostDisplayConnection()) throw displayConnectionLost(*lost);
}

namespace methods {

ActionResult cancel(Context& ctx, const NoParams&, const Cancellation::Token&) {
  ctx.cancellation.cancel();
  return ActionResult{true, DispatchMethod::accessibility, std::nullopt};
}

PingResult ping(Context& ctx, const NoParams&, const Cancellation::Token&) {
  return PingResult{kProtocolVersion, std::string(ctx.platform.platformName()), std::string(kHelperVersion)};
}

}  // namespace methods
}  // namespace tessel
