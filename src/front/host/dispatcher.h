#pragma once
// The host protocol's front: receives every request line from the reader
// thread, decodes the envelope, checks the protocol version, answers the
// immediate methods of the method table at once and hands every other line
// to the context's serial work queue. It owns the context the handlers
// share and is the one place where a failure becomes an error response.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/main_loop.h"
#include "front/host/response_writer.h"
#include "platform/platform.h"

namespace tessel {

namespace wire {
using Json = nlohmann::json;
}  // namespace wire
struct MethodRow;
namespace front {
class SessionTrace;
}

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

  Context& context() { return context_; }

  // Records every call from now on in a session trace (nullptr: none).
  // Set before the first line.
  void setTrace(front::SessionTrace* trace) { trace_ = trace; }

 private:
  // Decodes the params, runs the row's handler and writes its result for id
  // (from the thread that answers: see MethodRow::start). Throws what
  // decoding and the handler throw.
  void run(const MethodRow& row, std::int64_t id, const wire::Json& request, const Cancellation::Token& token,
           std::uint64_t step);
  // Runs work; a failure it throws becomes the error response of id. With
  // a trace, the call of `method` is recorded from here to its answer.
  void answer(std::int64_t id, const std::string& method, const wire::Json* request,
              const std::function<void(std::uint64_t step)>& work);

  ResponseWriter& writer_;
  Context context_;
  front::SessionTrace* trace_ = nullptr;
};

}  // namespace tessel
