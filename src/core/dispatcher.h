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

#include "core/apps.h"
#include "core/cancellation.h"
#include "core/json_decode.h"
#include "core/main_loop.h"
#include "core/observation.h"
#include "core/response_writer.h"
#include "core/serial_queue.h"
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

  ResponseWriter& writer_;
  platform::Platform& platform_;
  MainLoop& mainLoop_;
  Cancellation cancellation_;
  Apps apps_;
  Observation observation_;
  SerialQueue workQueue_;
};

}  // namespace tessel
