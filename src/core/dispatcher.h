#pragma once
// Receives every request line from the reader thread, decodes the envelope,
// checks the protocol version, answers the immediate methods at once and
// hands every other method to one serial work queue. It owns the long-lived
// objects the handlers share and is the one place where a failure becomes an
// error response.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/actions.h"
#include "core/apps.h"
#include "core/ax_snapshots.h"
#include "core/ax_tree_reader.h"
#include "core/ax_watcher.h"
#include "core/cancellation.h"
#include "core/capture.h"
#include "core/json_decode.h"
#include "core/main_loop.h"
#include "core/observation.h"
#include "core/overlay.h"
#include "core/ref_table.h"
#include "core/response_writer.h"
#include "core/serial_queue.h"
#include "core/status_probe.h"
#include "platform/platform.h"

namespace tessel {

class Dispatcher {
 public:
  Dispatcher(ResponseWriter& writer, platform::Platform& platform, MainLoop& mainLoop);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Reader thread only, one line at a time. Returns after answering an
  // immediate method or after queueing the request; never waits for queued
  // work.
  void handle(std::string_view line);

  // At end of input: stops every observation session, then waits up to
  // timeoutSeconds for the work queue to empty. Logs when the wait runs out.
  // Returns whether the queue drained in time.
  bool drain(double timeoutSeconds);

  Cancellation& cancellation() { return cancellation_; }
  Apps& apps() { return apps_; }
  Observation& observation() { return observation_; }
  RefTable& refTable() { return refTable_; }
  AxWatcher& watcher() { return watcher_; }
  AxSnapshots& snapshots() { return snapshots_; }

  // "axTree": one tree read that leaves a baseline behind (or marks the
  // process's baselines incomparable when it fails).
  AxTreeReader::Reading walk(Pid pid, std::optional<std::int64_t> maxDepth,
                             const Cancellation::Token& token);
  // "axTreeDiff": unchanged without a read when that can be proven, else a
  // full read.
  AxTreeDiffResult axTreeDiff(const AxTreeDiffParams& params, const Cancellation::Token& token);
  FrontmostAppResult frontmostApp();

  // The pointer and keyboard handlers: permission first, then the targets,
  // then the application gate, then the action.
  ActionResult click(const ClickParams& params, const Cancellation::Token& token);
  ActionResult type(const TypeParams& params, const Cancellation::Token& token);
  ActionResult key(const KeyParams& params, const Cancellation::Token& token);
  ActionResult scroll(const ScrollParams& params, const Cancellation::Token& token);
  ActionResult drag(const DragParams& params, const Cancellation::Token& token);
  ActionResult mouseMove(const MouseMoveParams& params, const Cancellation::Token& token);
  CursorResult cursorPosition();
  Overlay& overlay() { return overlay_; }
  Capture& capture() { return capture_; }

  // "settle": permission, the target gate, then the wait.
  SettleResult settle(const std::optional<SettleParams>& params, const Cancellation::Token& token);

  // A queued request as a handler sees it.
  struct Request {
    RequestHeader header;
    std::shared_ptr<const wire::Json> document;
    Cancellation::Token token;
  };

  // Decodes "params" as T; nullopt when absent or null. Malformed params
  // fail with internalError "malformed params: {description}".
  template <class T> static std::optional<T> decodeParams(const Request& request) {
    try {
      return wire::decodeParams<T>(*request.document);
    } catch (const wire::DecodeError& e) {
      throw HelperError(ErrorCode::internalError, std::string("malformed params: ") + e.what());
    }
  }
  // Like decodeParams, but absent or null params fail with
  // internalError "'{method}' requires params".
  template <class T> static T requireParams(const Request& request) {
    auto p = decodeParams<T>(request);
    if (!p) {
      throw HelperError(ErrorCode::internalError,
                        "'" + request.header.method + "' requires params");
    }
    return std::move(*p);
  }

 private:
  void runQueued(const Request& request);
  bool runRoute(const Request& request);
  void requireAccessibility();
  Actions makeActions(const Cancellation::Token& token);
  std::optional<Pid> frontmostPid();

  ResponseWriter& writer_;
  platform::Platform& platform_;
  MainLoop& mainLoop_;
  RefTable refTable_;
  Cancellation cancellation_;
  AxWatcher watcher_;
  AxSnapshots snapshots_;
  Apps apps_;
  Overlay overlay_;
  Capture capture_;
  SerialQueue workQueue_;
  Observation observation_;
  StatusProbe statusProbe_{platform_};
};

}  // namespace tessel
