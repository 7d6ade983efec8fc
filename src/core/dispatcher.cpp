#include "core/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "core/version.h"

namespace tessel {
namespace {

constexpr std::size_t kWorkQueueStack = 8u << 20;

// Methods whose handlers this build does not carry yet. They stay in the
// method table, with their parameters decoded as usual, and fail honestly.
[[noreturn]] void notAvailable(const std::string& method) {
  throw HelperError(ErrorCode::internalError,
                    "'" + method + "' is not available yet in this build of the helper");
}

}  // namespace

Dispatcher::Dispatcher(ResponseWriter& writer, platform::Platform& platform, MainLoop& mainLoop)
    : writer_(writer),
      platform_(platform),
      mainLoop_(mainLoop),
      apps_(platform.workspace(), mainLoop),
      workQueue_(label(".computerUse.work"), kWorkQueueStack) {}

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
    StatusResult r;
    r.installed = true;
    r.protocolVersion = kProtocolVersion;
    r.accessibilityTrusted = platform_.accessibility().isProcessTrusted();
    r.screenRecordingGranted = platform_.windowServer().preflightScreenCaptureAccess();
    writer_.success(header->id, r);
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
    decodeParams<CaptureParams>(r);
    notAvailable(m);
  }
  if (m == "click") {
    requireParams<ClickParams>(r);
    notAvailable(m);
  }
  if (m == "type") {
    requireParams<TypeParams>(r);
    notAvailable(m);
  }
  if (m == "key") {
    requireParams<KeyParams>(r);
    notAvailable(m);
  }
  if (m == "scroll") {
    requireParams<ScrollParams>(r);
    notAvailable(m);
  }
  if (m == "drag") {
    requireParams<DragParams>(r);
    notAvailable(m);
  }
  if (m == "mouseMove") {
    requireParams<MouseMoveParams>(r);
    notAvailable(m);
  }
  if (m == "clipboardRead") notAvailable(m);
  if (m == "clipboardWrite") {
    requireParams<ClipboardWriteParams>(r);
    notAvailable(m);
  }
  if (m == "openApplication") {
    requireParams<OpenApplicationParams>(r);
    notAvailable(m);
  }
  if (m == "cursorPosition") notAvailable(m);
  if (m == "frontmostApp") notAvailable(m);
  if (m == "listApps") {
    writer_.success(id, apps_.list());
    return true;
  }
  if (m == "axTree") {
    auto p = decodeParams<AxTreeParams>(r);
    resolveTarget(apps_, m, p ? p->pid : std::nullopt);
    notAvailable(m);
  }
  if (m == "axTreeDiff") {
    requireParams<AxTreeDiffParams>(r);
    notAvailable(m);
  }
  if (m == "settle") {
    decodeParams<SettleParams>(r);
    notAvailable(m);
  }
  if (m == "forceElectronAccessibility") {
    auto p = requireParams<ForceAccessibilityParams>(r);
    resolveTarget(apps_, m, p.pid);
    notAvailable(m);
  }
  if (m == "observeStart") {
    auto p = requireParams<ObserveStartParams>(r);
    resolveTarget(apps_, m, p.pid);
    notAvailable(m);
  }
  return false;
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
  std::unique_lock<std::mutex> g(state->first);
  bool drained = state->second.wait_for(g, std::chrono::duration<double>(timeoutSeconds),
                                        [&] { return *done; });
  if (!drained) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", timeoutSeconds);
    Log::warn(std::string("exiting with work still in flight after ") + text + "s");
  }
  return drained;
}

}  // namespace tessel
