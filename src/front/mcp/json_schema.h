#pragma once
// The part of JSON Schema the tool catalogue uses, checked on the server:
// the schema a client is shown is the rule the arguments are held to, so
// the two cannot drift. Keywords: type (a name or a list of names),
// properties, required, additionalProperties: false, enum, minimum,
// maximum, minLength, items, and $ref to a definition of the same schema
// ("#/$defs/name"). Others are ignored.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tessel::front {

// nullopt when the value satisfies the schema; else one line naming the
// first offending place, for example "argument 'x': expected a number".
std::optional<std::string> schemaViolation(const nlohmann::json& value, const nlohmann::json& schema);

}  // namespace tessel::front
