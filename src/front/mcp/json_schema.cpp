/*
 * Validates a JSON value against a small subset of JSON Schema by walking the value and the schema
 * together. check applies the type, enum, numeric bound, minLength, required and property rules at
 * one level. It then recurses into array items and object members, extending a dotted or indexed
 * path. It stops at the first violation, whose message names that path. $ref is resolved against
 * the root schema, which is passed down unchanged from schemaViolation.
 */
#include "front/mcp/json_schema.h"

#include <cmath>

namespace tessel::front {
namespace {

using Json = nlohmann::json;

bool hasType(const Json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && d == std::floor(d);
  }
  return false;
}

// The empty path means the top level; a path such as from.x reads as argument 'from.x'.
std::string placeOf(const std::string& path) { return path.empty() ? "the arguments" : "argument '" + path + "'"; }

// A reference within the same document ("#/$defs/node"), resolved against
// the schema the check began with; nullptr for any other.
const Json* resolve(const Json& root, const std::string& ref) {
  const std::string prefix = "#/$defs/";
  // Only refs starting with this prefix resolve, and the rest is taken as one name: '#/$defs/node'
  // looks up 'node', and deeper pointers are not followed.
  if (ref.rfind(prefix, 0) != 0) return nullptr;
  auto defs = root.find("$defs");
  if (defs == root.end() || !defs->is_object()) return nullptr;
  auto def = defs->find(ref.substr(prefix.size()));
  return def == defs->end() ? nullptr : &*def;
}

std::optional<std::string> check(const Json& v, const Json& schema, const std::string& path, const Json& root) {
  // A schema that is not an object, such as true, accepts anything.
  if (!schema.is_object()) return std::nullopt;
  if (auto r = schema.find("$ref"); r != schema.end() && r->is_string()) {
    // Keywords beside a $ref are not applied, and a ref that does not resolve accepts the value.
    if (const Json* target = resolve(root, r->get<std::string>())) return check(v, *target, path, root);
    return std::nullopt;
  }
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    std::string names;
    auto consider = [&](const Json& name) {
      if (!name.is_string()) return;
      ok = ok || hasType(v, name.get<std::string>());
      // The names are joined for the message, so ["number", "null"] gives "number or null".
      names += (names.empty() ? "" : " or ") + name.get<std::string>();
    };
    if (t->is_array()) {
      for (const auto& n : *t) consider(n);
    } else {
      consider(*t);
    }
    if (!ok) {
      // The article follows the first letter of the first name: "an integer", "a string".
      std::string article = names.empty() || std::string("aeiou").find(names[0]) == std::string::npos ? "a " : "an ";
      return placeOf(path) + ": expected " + article + names;
    }
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    // Members compare by JSON equality.
    for (const auto& option : *e) found = found || option == v;
    if (!found) {
      std::string options;
      for (const auto& option : *e) options += (options.empty() ? "" : ", ") + option.dump();
      return placeOf(path) + ": must be one of " + options;
    }
  }
  // Bounds are inclusive: a value equal to minimum or maximum passes.
  if (v.is_number()) {
    double d = v.get<double>();
    if (auto m = schema.find("minimum"); m != schema.end() && m->is_number() && d < m->get<double>())
      return placeOf(path) + ": must be at least " + m->dump();
    if (auto m = schema.find("maximum"); m != schema.end() && m->is_number() && d > m->get<double>())
      return placeOf(path) + ": must be at most " + m->dump();
  }
  if (v.is_string()) {
    if (auto m = schema.find("minLength");
        m != schema.end() && m->is_number_unsigned() && v.get_ref<const std::string&>().size() < m->get<std::size_t>())
      return placeOf(path) + ": must not be empty";
  }
  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      std::size_t i = 0;
      for (const auto& item : v) {
        // The index joins the path, so the third item of list is list[2]; the first bad item ends
        // the check.
        if (auto bad = check(item, *items, path + "[" + std::to_string(i++) + "]", root)) return bad;
      }
    }
  }
  if (v.is_object()) {
    const Json* properties = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) properties = &*p;
    // required is checked before any member's own schema, so a missing member is reported ahead of
    // a bad one.
    if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
      for (const auto& name : *r) {
        if (name.is_string() && !v.contains(name.get<std::string>())) {
          std::string full = path.empty() ? name.get<std::string>() : path + "." + name.get<std::string>();
          return "argument '" + full + "' is required";
        }
      }
    }
    auto extra = schema.find("additionalProperties");
    // Only additionalProperties false closes the object; otherwise members without a schema are
    // skipped unchecked.
    bool closed = extra != schema.end() && extra->is_boolean() && !extra->get<bool>();
    for (const auto& [name, member] : v.items()) {
      std::string full = path.empty() ? name : path + "." + name;
      const Json* sub = nullptr;
      if (properties) {
        if (auto s = properties->find(name); s != properties->end()) sub = &*s;
      }
      if (!sub) {
        if (closed) return "argument '" + full + "' is not known";
        continue;
      }
      if (auto bad = check(member, *sub, full, root)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> schemaViolation(const nlohmann::json& value, const nlohmann::json& schema) {
  // The schema is its own root for $ref lookups.
  return check(value, schema, "", schema);
}

}  // namespace tessel::front
