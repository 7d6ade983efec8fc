#include "core/json_decode.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/wire_shape.h"

namespace tessel::wire {
namespace {

// Offending values are quoted in descriptions; keep them short and on one
// line, since the description ends up in a log line and an error message.
std::string quoted(const Json& value) {
  std::string text = value.is_string() ? value.get_ref<const std::string&>()
                                       : value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    if (out.size() >= 60) {
      out += "...";
      break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      out += ' ';
    else
      out += c;
  }
  return "'" + out + "'";
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a Boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a non-integral number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    default:
      return "an unsupported value";
  }
}

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw DecodeError("'" + path + "' " + problem);
}

[[noreturn]] void wrongType(const std::string& path, const char* expected, const Json& v) {
  fail(path, std::string("must be ") + expected + ", got " + typeName(v));
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Integers: JSON integers only. 1.0 is a float and is refused, so are
// Booleans; the value must fit the member's width.
template <class Int>
Int readInt(const Json& v, const std::string& path, const char* widthName) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    std::int64_t x = v.get<std::int64_t>();
    if (x < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (x > 0 && static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
      fail(path, std::string("must fit ") + widthName + ", got " + std::to_string(x));
    return static_cast<Int>(x);
  }
  if (v.is_number_unsigned()) {
    std::uint64_t x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      fail(path, std::string("must fit ") + widthName + ", got " + std::to_string(x));
    return static_cast<Int>(x);
  }
  wrongType(path, "an integer", v);
}

template <class T>
struct Read;

template <>
struct Read<std::int64_t> {
  static std::int64_t get(const Json& v, const std::string& p) {
    return readInt<std::int64_t>(v, p, "a 64-bit signed integer");
  }
};
template <>
struct Read<std::int32_t> {
  static std::int32_t get(const Json& v, const std::string& p) {
    return readInt<std::int32_t>(v, p, "a 32-bit signed integer");
  }
};
template <>
struct Read<std::uint32_t> {
  static std::uint32_t get(const Json& v, const std::string& p) {
    return readInt<std::uint32_t>(v, p, "a 32-bit unsigned integer");
  }
};
template <>
struct Read<double> {
  static double get(const Json& v, const std::string& p) {
    if (!v.is_number()) wrongType(p, "a number", v);
    return v.get<double>();
  }
};
template <>
struct Read<bool> {
  static bool get(const Json& v, const std::string& p) {
    if (!v.is_boolean()) wrongType(p, "a Boolean", v);
    return v.get<bool>();
  }
};
template <>
struct Read<std::string> {
  static std::string get(const Json& v, const std::string& p) {
    if (!v.is_string()) wrongType(p, "a string", v);
    return v.get<std::string>();
  }
};

template <class E>
E readEnum(const Json& v, const std::string& p) {
  if (!v.is_string()) wrongType(p, "a string", v);
  auto e = enumFromWire<E>(v.get_ref<const std::string&>());
  if (!e) {
    std::string allowed;
    for (auto n : EnumNames<E>::names) {
      if (!allowed.empty()) allowed += ", ";
      allowed += n;
    }
    fail(p, "must be one of " + allowed + ", got " + quoted(v));
  }
  return *e;
}
template <class E>
requires std::is_enum_v<E>
struct Read<E> {
  static E get(const Json& v, const std::string& p) { return readEnum<E>(v, p); }
};

template <class T>
struct Read<std::vector<T>> {
  static std::vector<T> get(const Json& v, const std::string& p) {
    if (!v.is_array()) wrongType(p, "an array", v);
    std::vector<T> out;
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& item : v) {
      out.push_back(Read<T>::get(item, p + "[" + std::to_string(i) + "]"));
      ++i;
    }
    return out;
  }
};

Target readTarget(const Json& v, const std::string& p);
template <>
struct Read<Target> {
  static Target get(const Json& v, const std::string& p) { return readTarget(v, p); }
};

// Reads members of one JSON object. Members not asked for are ignored.
class Fields {
 public:
  Fields(const Json& object, std::string path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) wrongType(path_.empty() ? "params" : path_, "an object", object_);
  }

  template <class T>
  T required(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) fail(join(path_, key), "is required");
    return Read<T>::get(*v, join(path_, key));
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return Read<T>::get(*v, join(path_, key));
  }

  // Absent and null both count as not given.
  const Json* find(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

 private:
  const Json& object_;
  std::string path_;
};

Target readTarget(const Json& v, const std::string& p) {
  Fields f(v, p);
  std::string kind = f.required<std::string>("kind");
  if (kind == "ref") return RefTarget{f.required<std::string>("ref")};
  if (kind == "point") return PointTarget{f.required<double>("x"), f.required<double>("y")};
  std::string shown = quoted(Json(kind));
  throw DecodeError("unknown target kind " + shown);
}

}  // namespace

std::optional<Json> parseLine(std::string_view line) {
  Json doc = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<RequestHeader> decodeHeader(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  RequestHeader h;
  auto id = doc.find("id");
  if (id == doc.end()) return std::nullopt;
  if (id->is_number_integer() && !id->is_number_unsigned()) {
    h.id = id->get<std::int64_t>();
  } else if (id->is_number_unsigned() && id->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    h.id = static_cast<std::int64_t>(id->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }
  auto method = doc.find("method");
  if (method == doc.end() || !method->is_string()) return std::nullopt;
  h.method = method->get<std::string>();
  auto version = doc.find("protocolVersion");
  if (version != doc.end() && !version->is_null()) {
    if (version->is_number_integer() && !version->is_number_unsigned()) {
      h.protocolVersion = version->get<std::int64_t>();
    } else if (version->is_number_unsigned() &&
               version->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      h.protocolVersion = static_cast<std::int64_t>(version->get<std::uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  return h;
}

template <>
Target decode<Target>(const Json& v) {
  return readTarget(v, "target");
}

namespace {

// A parameter object read from its description (wire_shape.h): optional
// members may be absent, the others are required, in the order described.
template <Described T>
T decodeObject(const Json& v) {
  Fields f(v, "");
  T out;
  forEachMember<T>([&](const auto& m) {
    using M = typename std::decay_t<decltype(m)>::Type;
    if constexpr (isOptional<M>)
      out.*m.pointer = f.template optional<typename M::value_type>(m.name);
    else
      out.*m.pointer = f.template required<M>(m.name);
  });
  return out;
}

}  // namespace

template <>
ClickParams decode<ClickParams>(const Json& v) {
  return decodeObject<ClickParams>(v);
}
template <>
TypeParams decode<TypeParams>(const Json& v) {
  return decodeObject<TypeParams>(v);
}
template <>
KeyParams decode<KeyParams>(const Json& v) {
  return decodeObject<KeyParams>(v);
}
template <>
ScrollParams decode<ScrollParams>(const Json& v) {
  return decodeObject<ScrollParams>(v);
}
template <>
DragParams decode<DragParams>(const Json& v) {
  return decodeObject<DragParams>(v);
}
template <>
MouseMoveParams decode<MouseMoveParams>(const Json& v) {
  return decodeObject<MouseMoveParams>(v);
}
template <>
CaptureParams decode<CaptureParams>(const Json& v) {
  return decodeObject<CaptureParams>(v);
}
template <>
ClipboardWriteParams decode<ClipboardWriteParams>(const Json& v) {
  return decodeObject<ClipboardWriteParams>(v);
}
template <>
OpenApplicationParams decode<OpenApplicationParams>(const Json& v) {
  return decodeObject<OpenApplicationParams>(v);
}
template <>
AxTreeParams decode<AxTreeParams>(const Json& v) {
  return decodeObject<AxTreeParams>(v);
}
template <>
AxTreeDiffParams decode<AxTreeDiffParams>(const Json& v) {
  return decodeObject<AxTreeDiffParams>(v);
}
template <>
SettleParams decode<SettleParams>(const Json& v) {
  return decodeObject<SettleParams>(v);
}
template <>
ForceAccessibilityParams decode<ForceAccessibilityParams>(const Json& v) {
  return decodeObject<ForceAccessibilityParams>(v);
}
template <>
ObserveStartParams decode<ObserveStartParams>(const Json& v) {
  return decodeObject<ObserveStartParams>(v);
}
template <>
ObserveStopParams decode<ObserveStopParams>(const Json& v) {
  return decodeObject<ObserveStopParams>(v);
}

}  // namespace tessel::wire
