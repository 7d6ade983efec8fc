#include "core/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "base/version.h"
#include "core/force_accessibility.h"
#include "core/settle.h"
#include "core/synthesizer.h"
#include "core/system_access.h"

namespace tessel {
namespace {

constexpr std::size_t kWorkQueueStack = 8u << 20;

}  // namespace

Dispatcher::Dispatcher(ResponseWriter& writer, platform::Platform& platform, MainLoop& mainLoop)
    : writer_(writer),
      platform_(platform),
      mainLoop_(mainLoop),
      watcher_(platform.accessibility()),
      snapshots_(platform),
      apps_(platform, mainLoop),
      overlay_(platform, mainLoop, apps_),
      capture_(platform, apps_),
      workQueue_(label(".computerUse.work"), kWorkQueueStack),
      observation_(platform, workQueue_, refTable_, snapshots_, watcher_, apps_) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::handle(std::string_view line) {
  if (line.empty()) return;

  auto document = wire::parseLine(line);
  std::optional<RequestHeader> header;
  if (document) header = wire::decodeHeader(*document);
  if (!header) {
    Log::error("dropping an unparseable request line (" + std::to_string(line.size()) + " bytes)");
    return;
  }

  if (header->protocolVersion && *header->protocolVersion != kProtocolVersion) {
    writer_.send(header->id,
                 HelperError(ErrorCode::helperVersionMismatch,
                             "caller speaks protocol " + std::to_string(*header->protocolVersion) +
                                 "; this helper speaks " + std::to_string(kProtocolVersion)));
    return;
  }

  const std::string& method = header->method;
  if (method == "cancel") {
    cancellation_.cancel();
    writer_.success(header->id, ActionResult{true, DispatchMethod::accessibility});
    return;
  }
  if (method == "ping") {
    writer_.success(header->id, PingResult{kProtocolVersion, std::string(platform_.platformName()),
                                           std::string(kHelperVersion)});
    return;
  }
  if (method == "status") {
    // Answered from the probe's thread: the desktop may be stuck.
    statusProbe_.request([this, id = header->id](bool trusted, bool recording) {
      StatusResult r;
      r.installed = true;
      r.protocolVersion = kProtocolVersion;
      r.accessibilityTrusted = trusted;
      r.screenRecordingGranted = recording;
      writer_.success(id, r);
    });
    return;
  }
  if (method == "observeStop") {
    // Never fails: params that do not decode stop every session.
    std::optional<Pid> pid;
    try {
      if (auto p = wire::decodeParams<ObserveStopParams>(*document)) pid = p->pid;
    } catch (const wire::DecodeError&) {
    }
    writer_.success(header->id, observation_.stop(pid));
    return;
  }
  if (method == "observeStatus") {
    writer_.success(header->id, observation_.status());
    return;
  }

  auto shared = std::make_shared<const wire::Json>(std::move(*document));
  RequestHeader h = std::move(*header);
  workQueue_.async([this, h = std::move(h), shared]() mutable {
    Request request{std::move(h), std::move(shared), Cancellation::Token()};
    runQueued(request);
  });
}

void Dispatcher::runQueued(const Request& queued) {
  Request request = queued;
  try {
    request.token = cancellation_.token();
    request.token.check();
    if (!runRoute(request)) {
      throw HelperError(ErrorCode::internalError,
                        "unknown method '" + request.header.method + "'");
    }
  } catch (const HelperError& e) {
    writer_.send(request.header.id, e);
  } catch (const std::exception& e) {
    writer_.send(request.header.id,
                 HelperError(ErrorCode::internalError, std::string("unhandled failure: ") + e.what()));
  } catch (...) {
    writer_.send(request.header.id,
                 HelperError(ErrorCode::internalError, "unhandled failure: unknown exception"));
  }
}

// The queued half of the method table, in its order. Returns false for a
// method it does not list.
bool Dispatcher::runRoute(const Request& r) {
  const std::string& m = r.header.method;
  const auto id = r.header.id;

  if (m == "capture") {
    writer_.success(id, capture_.run(decodeParams<CaptureParams>(r), r.token));
    return true;
  }
  if (m == "click") {
    writer_.success(id, click(requireParams<ClickParams>(r), r.token));
    return true;
  }
  if (m == "type") {
    writer_.success(id, type(requireParams<TypeParams>(r), r.token));
    return true;
  }
  if (m == "key") {
    writer_.success(id, key(requireParams<KeyParams>(r), r.token));
    return true;
  }
  if (m == "scroll") {
    writer_.success(id, scroll(requireParams<ScrollParams>(r), r.token));
    return true;
  }
  if (m == "drag") {
    writer_.success(id, drag(requireParams<DragParams>(r), r.token));
    return true;
  }
  if (m == "mouseMove") {
    writer_.success(id, mouseMove(requireParams<MouseMoveParams>(r), r.token));
    return true;
  }
  if (m == "clipboardRead") {
    auto c = SystemAccess::readClipboard(platform_.pasteboard());
    writer_.success(id, ClipboardReadResult{c.text, c.length, c.hasNonTextContent});
    return true;
  }
  if (m == "clipboardWrite") {
    SystemAccess::writeClipboard(platform_.pasteboard(), requireParams<ClipboardWriteParams>(r).text);
    writer_.success(id, ActionResult{true, DispatchMethod::accessibility});
    return true;
  }
  if (m == "openApplication") {
    auto p = requireParams<OpenApplicationParams>(r);
    double wait = p.waitMs ? static_cast<double>(*p.waitMs) / 1000.0 : 5.0;
    auto o = SystemAccess::openApplication(platform_.workspace(), p.app, wait);
    writer_.success(id, OpenApplicationResult{AppResult{o.id, o.name, o.pid}, o.launched, o.frontmost});
    return true;
  }
  if (m == "cursorPosition") {
    writer_.success(id, cursorPosition());
    return true;
  }
  if (m == "frontmostApp") {
    writer_.success(id, frontmostApp());
    return true;
  }
  if (m == "listApps") {
    writer_.success(id, apps_.list());
    return true;
  }
  if (m == "axTree") {
    auto p = decodeParams<AxTreeParams>(r);
    auto target = resolveTarget(apps_, m, p ? p->pid : std::nullopt);
    auto reading = walk(target.pid, p ? p->maxDepth : std::nullopt, r.token);
    AxTreeResult result;
    result.app = AppResult{target.id, target.name, target.pid};
    result.nodes = std::move(reading.nodes);
    result.generation = reading.generation;
    writer_.success(id, result);
    return true;
  }
  if (m == "axTreeDiff") {
    writer_.success(id, axTreeDiff(requireParams<AxTreeDiffParams>(r), r.token));
    return true;
  }
  if (m == "settle") {
    writer_.success(id, settle(decodeParams<SettleParams>(r), r.token));
    return true;
  }
  if (m == "forceElectronAccessibility") {
    auto p = requireParams<ForceAccessibilityParams>(r);
    resolveTarget(apps_, m, p.pid);
    writer_.success(id, ForceAccessibility::run(platform_, p, refTable_, snapshots_, r.token));
    return true;
  }
  if (m == "observeStart") {
    auto p = requireParams<ObserveStartParams>(r);
    resolveTarget(apps_, m, p.pid);
    writer_.success(id, observation_.start(p));
    return true;
  }
  return false;
}

FrontmostAppResult Dispatcher::frontmostApp() {
  auto front = apps_.frontmost();
  if (!front) throw HelperError(ErrorCode::targetNotFound, "no application is frontmost");
  return FrontmostAppResult{front->id, front->name, front->pid, apps_.focusedWindowTitle(front->pid)};
}

AxTreeReader::Reading Dispatcher::walk(Pid pid, std::optional<std::int64_t> maxDepth,
                                       const Cancellation::Token& token) {
  watcher_.ensureWatching(pid);
  AxTreeReader::Reading reading;
  std::uint64_t fingerprint = 0;
  try {
    watcher_.withSuppression(pid, [&] {
      reading = AxTreeReader::read(platform_, pid, maxDepth, refTable_, token);
      fingerprint = snapshots_.fingerprint(pid);
    });
  } catch (...) {
    // Suppression has ended (withSuppression leaves on every path). A read
    // that did not finish must never let a later diff call the tree unchanged.
    snapshots_.invalidate(pid, refTable_.generation(), "a walk did not complete");
    throw;
  }
  auto activity = watcher_.activity(pid);
  snapshots_.storeAfterRead(pid, reading.generation, activity.count, activity.notificationsAvailable, fingerprint);
  return reading;
}

AxTreeDiffResult Dispatcher::axTreeDiff(const AxTreeDiffParams& params,
                                        const Cancellation::Token& token) {
  auto target = resolveTarget(apps_, "axTreeDiff", params.pid);
  const Pid pid = target.pid;
  AxTreeDiffResult result;
  result.app = AppResult{target.id, target.name, pid};
  result.sinceGeneration = params.sinceGeneration;
  watcher_.ensureWatching(pid);
  auto baseline = snapshots_.vouch(pid, params.sinceGeneration);
  if (baseline && baseline->notificationsAvailable) {
    std::uint64_t fingerprint = watcher_.withSuppression(pid, [&] { return snapshots_.fingerprint(pid); });
    auto activity = watcher_.activity(pid);
    bool same = fingerprint == baseline->fingerprint;
    if (Log::debugEnabled()) {
      Log::debug("axTreeDiff pid " + std::to_string(pid) + " baseline generation " +
                 std::to_string(baseline->generation) + ": notifications " +
                 std::to_string(activity.count) + " vs " + std::to_string(baseline->activity) +
                 ", fingerprint " + (same ? "unchanged" : "changed"));
    }
    if (activity.notificationsAvailable && activity.count == baseline->activity && same) {
      snapshots_.refresh(pid, baseline->generation, activity.count, fingerprint);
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
  auto reading = walk(pid, params.maxDepth, token);
  result.nodes = std::move(reading.nodes);
  result.generation = reading.generation;
  result.baselineComparable = baseline.has_value();
  result.unchanged = false;
  return result;
}

void Dispatcher::requireAccessibility() {
  if (!platform_.accessibility().isProcessTrusted())
    throw HelperError(ErrorCode::accessibilityNotTrusted, kAccessibilityNotGranted);
}

Actions Dispatcher::makeActions(const Cancellation::Token& token) {
  return Actions(platform_, refTable_, overlay_, token, Geometry::displays(platform_.windowServer()));
}

std::optional<Pid> Dispatcher::frontmostPid() {
  if (auto front = apps_.frontmost()) return front->pid;
  return std::nullopt;
}

ActionResult Dispatcher::click(const ClickParams& params, const Cancellation::Token& token) {
  requireAccessibility();
  Actions actions = makeActions(token);
  auto [target, pid] = actions.resolve(params.target);
  requireTarget(apps_, "click", pid);
  if (pid) watcher_.endGrace(*pid);
  return ActionResult{true, actions.click(params, target)};
}

ActionResult Dispatcher::type(const TypeParams& params, const Cancellation::Token& token) {
  requireAccessibility();
  Actions actions = makeActions(token);
  std::optional<Actions::Resolved> target;
  std::optional<Pid> pid;
  if (params.target) {
    auto [resolved, resolvedPid] = actions.resolve(*params.target);
    target = std::move(resolved);
    pid = resolvedPid;
  }
  if (!pid) pid = frontmostPid();
  requireTarget(apps_, "type", pid);
  if (pid) watcher_.endGrace(*pid);
  return ActionResult{true, actions.type(params, target)};
}

ActionResult Dispatcher::key(const KeyParams& params, const Cancellation::Token& token) {
  requireAccessibility();
  // Keys always go to the frontmost application.
  auto front = frontmostPid();
  requireTarget(apps_, "key", front);
  if (front) watcher_.endGrace(*front);
  Actions actions = makeActions(token);
  return ActionResult{true, actions.key(params)};
}

ActionResult Dispatcher::scroll(const ScrollParams& params, const Cancellation::Token& token) {
  requireAccessibility();
  Actions actions = makeActions(token);
  auto [target, pid] = actions.resolve(params.target);
  requireTarget(apps_, "scroll", pid);
  if (pid) watcher_.endGrace(*pid);
  return ActionResult{true, actions.scroll(params, target)};
}

namespace {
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

ActionResult Dispatcher::drag(const DragParams& params, const Cancellation::Token& token) {
  overlay_.announce("Dragging", std::nullopt, std::nullopt);
  requireAccessibility();
  Actions actions = makeActions(token);
  auto [from, fromPid] = actions.resolve(params.from);
  auto [to, toPid] = actions.resolve(params.to);
  (void)toPid;  // the gate looks at where the drag starts
  auto dragged = fromPid ? fromPid : frontmostPid();
  requireTarget(apps_, "drag", dragged);
  if (dragged) watcher_.endGrace(*dragged);
  pointOf(from);
  pointOf(to);
  actions.requireUncovered(from);
  actions.requireUncovered(to);
  Synthesizer::drag(platform_.windowServer(), pointOf(from), pointOf(to), params.button.value_or(MouseButton::left),
                    Synthesizer::flags(params.modifiers), params.durationMs, token);
  return ActionResult{true, DispatchMethod::synthesized};
}

ActionResult Dispatcher::mouseMove(const MouseMoveParams& params, const Cancellation::Token& token) {
  overlay_.announce("Moving to", std::nullopt, std::nullopt);
  requireAccessibility();
  Actions actions = makeActions(token);
  auto [target, pid] = actions.resolve(params.target);
  requireTarget(apps_, "mouseMove", pid ? pid : frontmostPid());
  Synthesizer::pointerMove(platform_.windowServer(), pointOf(target), params.settleMs, token);
  return ActionResult{true, DispatchMethod::synthesized};
}

SettleResult Dispatcher::settle(const std::optional<SettleParams>& params, const Cancellation::Token& token) {
  requireAccessibility();
  auto target = resolveTarget(apps_, "settle", params ? params->pid : std::nullopt);
  return Settle::run(platform_, params, target.pid, watcher_, token);
}

CursorResult Dispatcher::cursorPosition() {
  auto pointer = platform_.windowServer().pointerLocation().value_or(platform::PointF{0, 0});
  auto physical = Geometry::physicalFromPoints(pointer.x, pointer.y, Geometry::displays(platform_.windowServer()));
  return CursorResult{physical.x, physical.y};
}

bool Dispatcher::drain(double timeoutSeconds) {
  observation_.stop(std::nullopt);
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  workQueue_.async([state, done] {
    std::lock_guard<std::mutex> g(state->first);
    *done = true;
    state->second.notify_all();
  });
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  // A status asked just before the end is answered too (within its deadline).
  statusProbe_.waitAnswered(until);
  std::unique_lock<std::mutex> g(state->first);
  bool drained = state->second.wait_until(g, until, [&] { return *done; });
  if (!drained) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", timeoutSeconds);
    Log::warn(std::string("exiting with work still in flight after ") + text + "s");
  }
  return drained;
}

}  // namespace tessel
