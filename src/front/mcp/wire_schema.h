#pragma once
// The JSON Schema of a wire object, made from its description
// (core/wire_shape.h): the schema a tool shows for a result it passes on as
// the host protocol encodes it is then the encoder's own rule. Members
// always written are required; an object that holds its own kind is a
// definition under "$defs", referred to by name.

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

#include "core/wire_shape.h"

namespace tessel::front {

namespace schema_detail {

using Json = nlohmann::json;

template <class T>
Json schemaOf(Json& defs);

template <class T>
Json objectSchema(Json& defs) {
  Json properties = Json::object();
  Json required = Json::array();
  wire::forEachMember<T>([&](const auto& m) {
    using M = typename std::decay_t<decltype(m)>::Type;
    properties[std::string(m.name)] = schemaOf<M>(defs);
    if (m.alwaysWritten() && !wire::isOptional<M>) required.push_back(std::string(m.name));
  });
  Json out = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

template <class T>
Json schemaOf(Json& defs) {
  if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_enum_v<T>) {
    Json names = Json::array();
    for (auto n : EnumNames<T>::names) names.push_back(std::string(n));
    return {{"type", "string"}, {"enum", std::move(names)}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}};
  } else if constexpr (wire::isOptional<T>) {
    return schemaOf<typename T::value_type>(defs);
  } else if constexpr (wire::isVector<T>) {
    return {{"type", "array"}, {"items", schemaOf<typename T::value_type>(defs)}};
  } else if constexpr (requires { wire::Shape<T>::schemaName; }) {
    const std::string name(wire::Shape<T>::schemaName);
    if (!defs.contains(name)) {
      defs[name] = Json::object();  // marks it begun, for its own members
      defs[name] = objectSchema<T>(defs);
    }
    return {{"$ref", "#/$defs/" + name}};
  } else {
    return objectSchema<T>(defs);
  }
}

}  // namespace schema_detail

template <class T>
nlohmann::json wireSchema() {
  nlohmann::json defs = nlohmann::json::object();
  nlohmann::json out = schema_detail::schemaOf<T>(defs);
  if (!defs.empty()) out["$defs"] = std::move(defs);
  return out;
}

}  // namespace tessel::front
