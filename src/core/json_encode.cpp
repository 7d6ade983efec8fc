#include "core/json_encode.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/utf8.h"
#include "core/wire_shape.h"

namespace tessel::wire {

namespace {

// rapidjson's RawValue transcodes byte by byte (about 9 ns a byte); a
// multi-megabyte base64 image needs a bulk copy. Prefix and EndValue keep
// the writer's commas and nesting right.
class Writer : public rapidjson::Writer<rapidjson::StringBuffer> {
 public:
  using rapidjson::Writer<rapidjson::StringBuffer>::Writer;
  void verbatimString(std::string_view text) {
    Prefix(rapidjson::kStringType);
    char* dst = os_->Push(text.size() + 2);
    dst[0] = '"';
    std::memcpy(dst + 1, text.data(), text.size());
    dst[text.size() + 1] = '"';
    EndValue(true);
  }
};

}  // namespace

struct JsonOut::Impl {
  rapidjson::StringBuffer buffer;
  Writer writer{buffer};
  std::string scratch;
};

JsonOut::JsonOut() : impl_(std::make_unique<Impl>()) {}
JsonOut::~JsonOut() = default;

void JsonOut::beginObject() { impl_->writer.StartObject(); }
void JsonOut::endObject() { impl_->writer.EndObject(); }
void JsonOut::beginArray() { impl_->writer.StartArray(); }
void JsonOut::endArray() { impl_->writer.EndArray(); }

void JsonOut::key(std::string_view name) {
  impl_->writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

void JsonOut::string(std::string_view text) {
  if (text.size() > UINT32_MAX) {
    ok_ = false;
    failure_ = "a string of " + std::to_string(text.size()) + " bytes is too long";
    impl_->writer.String("", 0);
    return;
  }
  if (isValidUtf8(text)) {
    impl_->writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  impl_->scratch.clear();
  appendSanitizedUtf8(impl_->scratch, text);
  impl_->writer.String(impl_->scratch.data(), static_cast<rapidjson::SizeType>(impl_->scratch.size()));
}

void JsonOut::trustedAsciiString(std::string_view text) { impl_->writer.verbatimString(text); }

void JsonOut::integer(std::int64_t value) { impl_->writer.Int64(value); }
void JsonOut::unsignedInteger(std::uint64_t value) { impl_->writer.Uint64(value); }

void JsonOut::number(double value) {
  if (!std::isfinite(value)) {
    ok_ = false;
    failure_ = "a non-finite number cannot be written as JSON";
    impl_->writer.Int(0);  // keeps the writer's structure consistent
    return;
  }
  impl_->writer.Double(value);
}

void JsonOut::boolean(bool value) { impl_->writer.Bool(value); }

std::string JsonOut::take() { return std::string(impl_->buffer.GetString(), impl_->buffer.GetSize()); }

// ------------------------------------------------ described objects ------
// Every object is written from its description (wire_shape.h).

namespace {

template <class T>
void encodeValue(JsonOut& o, const T& v);

template <class Owner, class M>
void encodeMember(JsonOut& o, const Owner& owner, const Member<Owner, M>& m) {
  if (!m.written(owner)) return;
  o.key(m.name);
  if constexpr (std::is_same_v<M, std::string>) {
    if (m.verbatim) {
      o.trustedAsciiString(owner.*m.pointer);
      return;
    }
  }
  encodeValue(o, owner.*m.pointer);
}

template <class T>
void encodeValue(JsonOut& o, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    o.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    o.boolean(v);
  } else if constexpr (std::is_enum_v<T>) {
    o.string(wireName(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    o.number(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    o.unsignedInteger(v);
  } else if constexpr (std::is_integral_v<T>) {
    o.integer(v);
  } else if constexpr (isOptional<T>) {
    encodeValue(o, *v);
  } else if constexpr (isVector<T>) {
    o.beginArray();
    for (const auto& item : v) encodeValue(o, item);
    o.endArray();
  } else {
    static_assert(Described<T>, "a wire object needs a description in wire_shape.h");
    o.beginObject();
    forEachMember<T>([&](const auto& m) { encodeMember(o, v, m); });
    o.endObject();
  }
}

}  // namespace

void encode(JsonOut& o, const Rect& v) { encodeValue(o, v); }
void encode(JsonOut& o, const AppResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const AxNode& v) { encodeValue(o, v); }
void encode(JsonOut& o, const CaptureDisplay& v) { encodeValue(o, v); }
void encode(JsonOut& o, const ObserveSession& v) { encodeValue(o, v); }
void encode(JsonOut& o, const ActionEffect& v) { encodeValue(o, v); }
void encode(JsonOut& o, const ActionResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const PingResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const StatusResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const ObserveStatusResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const AxTreeResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const AxTreeDiffResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const FrontmostAppResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const OpenApplicationResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const CaptureResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const ClipboardReadResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const CursorResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const SettleResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const ForceAccessibilityResult& v) { encodeValue(o, v); }
void encode(JsonOut& o, const ListAppsResult& v) { encodeValue(o, v); }

void encodeError(JsonOut& o, std::int64_t id, const HelperError& e) {
  o.beginObject();
  o.key("id");
  o.integer(id);
  o.key("ok");
  o.boolean(false);
  o.key("error");
  o.beginObject();
  o.key("code");
  o.string(wireString(e.code));
  o.key("message");
  o.string(e.message);
  if (e.retryable) {
    o.key("retryable");
    o.boolean(*e.retryable);
  }
  o.endObject();
  o.endObject();
}

}  // namespace tessel::wire
