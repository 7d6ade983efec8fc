#pragma once
// The method table: each of the 23 methods is one row (wire name, lane,
// how its params are read, handler, result encoder). Every front drives the
// methods through it, never through a list of its own:
//
//   const MethodRow* row = findMethod(name);         // nullptr: unknown
//   std::any params = row->decode(request, name);    // may throw HelperError
//   row->start(ctx, params, token, [&](const std::any& result) {
//     row->encode(out, result);                      // the "result" value
//   });
//
// Contract:
// - methodTable() lists the rows in a fixed order; names are unique and
//   case-sensitive, and a row lives as long as the program.
// - decode reads the "params" member of a parsed request object (the
//   JSON-lines envelope is the caller's: id, method and protocolVersion are
//   not looked at). Malformed params throw HelperError internalError
//   "malformed params: {description}"; a method whose params are required
//   and left out (or null) throws internalError "'{method}' requires
//   params", naming the method passed in. Rows that take no params ignore
//   the member; the one lenient row ("observeStop") reads malformed params
//   as absent.
// - start runs the handler on the calling thread with what decode returned
//   (for that same row). It either throws (HelperError for the system's
//   failures; anything else is a fault the caller reports as internal) and
//   then never calls `done`, or calls `done` exactly once with the result.
//   For a row that does not answer later that call happens before start
//   returns; for one that does ("status"), later, on another thread (the
//   status probe's), within its deadline.
// - A row that needs the display fails in start, before its handler runs,
//   with the retryable displayConnectionLost error (core/context.h) while
//   the window server's connection to the display is lost.
// - encode writes the result `done` received as one JSON value, members in
//   the wire order.
// - Lanes: the host protocol answers immediate methods on its reader
//   thread, at once, and runs queued ones one at a time on the context's
//   work queue with a token taken when they start; a front that runs a
//   queued method elsewhere must keep that one-at-a-time order itself.
// Adding a method: its parameter and result types (core/protocol.h), their
// description (core/wire_shape.h, which the decoder, the encoder and the MCP
// schemas read; a one-line decode and encode entry in core/json_decode and
// core/json_encode), its handler (core/methods.h) and one row in
// method_table.cpp.

#include <nlohmann/json_fwd.hpp>

#include <any>
#include <functional>
#include <span>
#include <string_view>

#include "core/cancellation.h"

namespace tessel {

namespace wire {
using Json = nlohmann::json;  // as in core/json_decode.h, which parses requests
class JsonOut;                // core/json_encode.h
}  // namespace wire

class Context;

enum class Lane {
  immediate,  // answered at once, even while a queued method runs
  queued,     // one at a time, in arrival order
};

// How a row reads "params".
enum class ParamsRule {
  none,      // takes none; the member is ignored
  optional,  // may be left out or null; malformed fails
  required,  // must be given; left out, null or malformed fails
  lenient,   // may be left out; malformed reads as left out
};

struct MethodRow {
  using Done = std::function<void(const std::any& result)>;

  std::string_view name;
  Lane lane;
  ParamsRule params;
  // Reads or drives what the display shows (windows, pixels, input, the
  // pointer, the clipboard).
  bool needsDisplay;
  // Its `done` comes after start returns, from another thread (see above):
  // a front that wants the result where it called waits for it.
  bool answersLater;
  std::any (*decode)(const wire::Json& request, std::string_view method);
  void (*start)(Context& ctx, const std::any& params, const Cancellation::Token& token, Done done);
  void (*encode)(wire::JsonOut& out, const std::any& result);
};

// Every method, in a fixed order.
std::span<const MethodRow> methodTable();

// The row of a wire name, or nullptr for a method the helper does not know.
const MethodRow* findMethod(std::string_view name);

}  // namespace tessel
