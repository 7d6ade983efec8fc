/*
 * Routes each host request line. handle parses the envelope, refuses a stated protocol version
 * other than this helper's, runs methods of the immediate lane on the calling thread and queues
 * all others on the context's serial work queue. Both paths go through answer, which opens an
 * optional trace record and turns any exception into an error response. Within answer, run decodes
 * the parameters and lets the method row answer through a callback that writes the success line
 * and closes the record. drain stops observation, then waits for a marker job queued behind all
 * earlier work.
 */
#include "front/host/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "base/version.h"
#include "core/json_decode.h"
#include "core/method_table.h"
#include "front/trace/session_trace.h"

namespace tessel {
namespace {

// A row's result as the response writer encodes it: the row knows its type.
struct RowResult {
  // These are references only: a RowResult lives just for the success call that encodes it, inside
  // the row's answer callback.
  const MethodRow& row;
  const std::any& value;
};
// Hands the untyped value back to the row that produced it, which knows how to encode its concrete
// type.
void encode(wire::JsonOut& out, const RowResult& result) { result.row.encode(out, result.value); }

}  // namespace

Dispatcher::Dispatcher(ResponseWriter& writer, platform::Platform& platform, MainLoop& mainLoop)
    : writer_(writer), context_(platform, mainLoop) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::handle(std::string_view line) {
  // An empty line gets neither a response nor a log entry.
  if (line.empty()) return;

  auto document = wire::parseLine(line);
  std::optional<RequestHeader> header;
  if (document) header = wire::decodeHeader(*document);
  if (!header) {
    // No id is known, so nothing can be answered; the log gives only the line's size, not its
    // content.
    Log::error("dropping an unparseable request line (" + std::to_string(line.size()) + " bytes)");
    return;
  }

  // A request without a version is accepted; only a stated, different version is refused.
  if (header->protocolVersion && *header->protocolVersion != kProtocolVersion) {
    writer_.send(header->id, HelperError(ErrorCode::helperVersionMismatch,
                                         "caller speaks protocol " + std::to_string(*header->protocolVersion) +
                                             "; this helper speaks " + std::to_string(kProtocolVersion)));
    return;
  }

  const MethodRow* row = findMethod(header->method);
  if (row && row->lane == Lane::immediate) {
    answer(header->id, header->method, &*document,
           [&](std::uint64_t step) { run(*row, header->id, *document, Cancellation::Token(), step); });
    return;
  }

  // A method the table does not know is queued like any other and fails in
  // its turn.
  auto shared = std::make_shared<const wire::Json>(std::move(*document));
  context_.workQueue.async([this, row, id = header->id, method = std::move(header->method), shared] {
    answer(id, method, shared.get(), [&](std::uint64_t step) {
      // The token comes from the context's cancellation when the job starts, not when it was
      // queued, and is checked before anything else runs.
      Cancellation::Token token = context_.cancellation.token();
      token.check();
      // Thrown inside answer, so an unknown method fails in queue order, with its id and its trace
      // record.
      if (!row) throw HelperError(ErrorCode::internalError, "unknown method '" + method + "'");
      run(*row, id, *shared, token, step);
    });
  });
}

void Dispatcher::run(const MethodRow& row, std::int64_t id, const wire::Json& request, const Cancellation::Token& token,
                     std::uint64_t step) {
  // Decoding failures throw here and reach answer's handlers.
  std::any params = row.decode(request, row.name);
  // A row that answers later ("status") answers from another thread: the
  // trace's record ends there.
  row.start(context_, params, token, [this, &row, id, step](const std::any& result) {
    // This may run later on another thread, so everything but the row is captured by value.
    std::string line = writer_.success(id, RowResult{row, result});
    // step stays 0 when answer had no trace; the record ends as a success.
    if (trace_ && step) trace_->end(step, line, true);
  });
}

void Dispatcher::answer(std::int64_t id, const std::string& method, const wire::Json* request,
                        const std::function<void(std::uint64_t step)>& work) {
  std::uint64_t step = 0;
  if (trace_) {
    const wire::Json* params = nullptr;
    if (request && request->is_object()) {
      auto it = request->find("params");
      if (it != request->end()) params = &*it;
    }
    step = trace_->begin(method, params ? *params : wire::Json());
  }
  std::string line;
  try {
    work(step);
    // Success is written by run's callback, not here, since the row may answer later.
    return;
  } catch (const HelperError& e) {
    line = writer_.send(id, e);
  } catch (const std::exception& e) {
    line = writer_.send(id, HelperError(ErrorCode::internalError, std::string("unhandled failure: ") + e.what()));
  } catch (...) {
    line = writer_.send(id, HelperError(ErrorCode::internalError, "unhandled failure: unknown exception"));
  }
  // Only failures end the record here, marked as not ok.
  if (trace_ && step) trace_->end(step, line, false);
}

bool Dispatcher::drain(double timeoutSeconds) {
  context_.observation.stop(std::nullopt);
  // On a timeout drain returns while the marker job may still run later, so the mutex and flag are
  // shared with it.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  // The serial queue runs this marker only after every job queued before it.
  context_.workQueue.async([state, done] {
    std::lock_guard<std::mutex> g(state->first);
    *done = true;
    state->second.notify_all();
  });
  // One deadline serves both waits, so the total stays within timeoutSeconds; 2.5 becomes 2.5
  // seconds of steady_clock time.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(timeoutSeconds));
  // A status asked just before the end is answered too (within its deadline).
  context_.statusProbe.waitAnswered(until);
  std::unique_lock<std::mutex> g(state->first);
  bool drained = state->second.wait_until(g, until, [&] { return *done; });
  if (!drained) {
    char text[64];
    // %.1f prints 2.5 as 2.5 and 3 as 3.0.
    std::snprintf(text, sizeof text, "%.1f", timeoutSeconds);
    Log::warn(std::string("exiting with work still in flight after ") + text + "s");
  }
  return drained;
}

}  // namespace tessel
