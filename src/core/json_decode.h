#pragma once
// Strict decoding of request lines. nlohmann::json parses; this layer checks
// what no library checks for us: integer widths (a pid is 32-bit, a display
// id unsigned 32-bit), no float or Boolean where an integer is expected,
// enumeration strings case-sensitively, and the target shapes. Every failure
// is a DecodeError with a one-line description naming the member's path.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace tessel::wire {

using Json = nlohmann::json;

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one request line. nullopt when the bytes are not one JSON value
// (including ill-formed UTF-8 inside strings). Never throws; deep nesting
// and very long lines are handled without recursion.
std::optional<Json> parseLine(std::string_view line);

// The request header of a parsed line, or nullopt when the line is not a
// request: not an object, "id" missing or not a 64-bit signed integer,
// "method" missing or not a string, "protocolVersion" present, not null and
// not an integer.
std::optional<RequestHeader> decodeHeader(const Json& document);

// Decoders of each parameter type from the "params" value. Throw DecodeError.
template <class T>
T decode(const Json& value);

template <>
ClickParams decode<ClickParams>(const Json&);
template <>
TypeParams decode<TypeParams>(const Json&);
template <>
KeyParams decode<KeyParams>(const Json&);
template <>
ScrollParams decode<ScrollParams>(const Json&);
template <>
DragParams decode<DragParams>(const Json&);
template <>
MouseMoveParams decode<MouseMoveParams>(const Json&);
template <>
CaptureParams decode<CaptureParams>(const Json&);
template <>
ClipboardWriteParams decode<ClipboardWriteParams>(const Json&);
template <>
OpenApplicationParams decode<OpenApplicationParams>(const Json&);
template <>
AxTreeParams decode<AxTreeParams>(const Json&);
template <>
AxTreeDiffParams decode<AxTreeDiffParams>(const Json&);
template <>
SettleParams decode<SettleParams>(const Json&);
template <>
ForceAccessibilityParams decode<ForceAccessibilityParams>(const Json&);
template <>
ObserveStartParams decode<ObserveStartParams>(const Json&);
template <>
ObserveStopParams decode<ObserveStopParams>(const Json&);
template <>
Target decode<Target>(const Json&);

// The "params" member of a parsed request decoded as T; nullopt when the
// member is absent or null. Throws DecodeError when present but malformed.
template <class T>
std::optional<T> decodeParams(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find("params");
  if (it == document.end() || it->is_null()) return std::nullopt;
  return decode<T>(*it);
}

}  // namespace tessel::wire
