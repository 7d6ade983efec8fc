#include "platform/atspi/dbus_wire.h"

#include <bitset>
#include <cstring>

namespace tessel::atspi::wire {
namespace {

// The protocol's limits: a message is at most 128 MiB, an array 64 MiB,
// and types nest at most 32 arrays and 32 structures deep.
// Far above any accessibility reply (a long document's text is a few
// megabytes), and what keeps an application on the bus from making the
// helper hold or decode gigabytes; the protocol itself allows 128 MiB.
constexpr std::uint64_t kMaxMessage = 32u << 20;
// Values one body decodes into, at most (each costs about 80 bytes).
constexpr std::size_t kMaxValues = 1u << 20;
constexpr std::uint32_t kMaxArray = 64u << 20;
constexpr int kMaxNesting = 64;

const Value& none() {
  static const Value empty;
  return empty;
}

std::size_t alignmentOf(char type) {
  switch (type) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 1;  // y, g, v
  }
}

bool isBasic(char type) { return type && std::strchr("ybnqiuxtdhsog", type) != nullptr; }

// The length of the single complete type at the start of `sig`; 0 when
// there is none or it is malformed.
std::size_t completeType(std::string_view sig, int depth = 0) {
  if (sig.empty() || depth > kMaxNesting) return 0;
  char c = sig[0];
  if (isBasic(c) || c == 'v') return 1;
  if (c == 'a') {
    std::size_t inner = completeType(sig.substr(1), depth + 1);
    return inner ? inner + 1 : 0;
  }
  if (c == '(') {
    std::size_t at = 1;
    while (at < sig.size() && sig[at] != ')') {
      std::size_t member = completeType(sig.substr(at), depth + 1);
      if (!member) return 0;
      at += member;
    }
    if (at >= sig.size() || at == 1) return 0;  // unterminated, or empty
    return at + 1;
  }
  if (c == '{') {
    // Only inside an array, checked by the caller's decode; a basic key
    // and one value.
    if (sig.size() < 2 || !isBasic(sig[1])) return 0;
    std::size_t value = completeType(sig.substr(2), depth + 1);
    if (!value || 2 + value >= sig.size() || sig[2 + value] != '}') return 0;
    return 3 + value;
  }
  return 0;
}

// Reads the wire format from `data`, aligning relative to its start (the
// start of a message, or of a body, which begins 8-aligned).
class Reader {
 public:
  Reader(std::string_view data, std::size_t pos, bool big) : data_(data), pos_(pos), big_(big) {}
  std::size_t pos() const { return pos_; }

  bool align(std::size_t n) {
    std::size_t to = (pos_ + n - 1) / n * n;
    if (to > data_.size()) return false;
    pos_ = to;
    return true;
  }
  bool u8(std::uint8_t& out) {
    if (pos_ + 1 > data_.size()) return false;
    out = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  bool unsignedOf(std::size_t size, std::uint64_t& out) {
    if (!align(size) || pos_ + size > data_.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < size; ++i) {
      auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_ + (big_ ? i : size - 1 - i)]));
      out = out << 8 | byte;
    }
    pos_ += size;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!unsignedOf(4, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  // A text of `length` bytes followed by a zero byte.
  bool textOf(std::size_t length, std::string& out) {
    if (length > data_.size() || pos_ + length + 1 > data_.size() || data_[pos_ + length] != '\0') return false;
    out.assign(data_.data() + pos_, length);
    pos_ += length + 1;
    return true;
  }
  bool string(std::string& out) {
    std::uint32_t length = 0;
    return u32(length) && textOf(length, out);
  }
  bool signature(std::string& out) {
    std::uint8_t length = 0;
    return u8(length) && textOf(length, out);
  }

  // One value of the complete type at the start of `sig`.
  bool value(std::string_view sig, Value& out, int depth) {
    if (depth > kMaxNesting || ++values_ > kMaxValues) return false;
    const char c = sig[0];
    out.type = c;
    switch (c) {
      case 'y': {
        std::uint8_t v = 0;
        if (!u8(v)) return false;
        out.integer = v;
        return true;
      }
      case 'b': {
        std::uint32_t v = 0;
        if (!u32(v) || v > 1) return false;
        out.integer = v;
        return true;
      }
      case 'n':
      case 'q':
      case 'i':
      case 'u':
      case 'h':
      case 'x':
      case 't': {
        std::size_t size = c == 'n' || c == 'q' ? 2 : c == 'x' || c == 't' ? 8 : 4;
        std::uint64_t v = 0;
        if (!unsignedOf(size, v)) return false;
        if (c == 'n')
          out.integer = static_cast<std::int16_t>(v);
        else if (c == 'i')
          out.integer = static_cast<std::int32_t>(v);
        else
          out.integer = static_cast<std::int64_t>(v);
        return true;
      }
      case 'd': {
        std::uint64_t v = 0;
        if (!unsignedOf(8, v)) return false;
        std::memcpy(&out.real, &v, sizeof v);
        return true;
      }
      case 's':
        return string(out.text) && g_utf8_validate(out.text.data(), static_cast<gssize>(out.text.size()), nullptr);
      // GLib checks up to the first zero byte; one inside would pass with
      // whatever follows it kept.
      case 'o':
        return string(out.text) && out.text.find('\0') == std::string::npos &&
               g_variant_is_object_path(out.text.c_str());
      case 'g':
        return signature(out.text) && out.text.find('\0') == std::string::npos &&
               g_variant_is_signature(out.text.c_str());
      case 'v': {
        std::string inner;
        if (!signature(inner) || inner.empty() || completeType(inner) != inner.size()) return false;
        out.items.emplace_back();
        return value(inner, out.items.back(), depth + 1);
      }
      case 'a': {
        std::uint32_t length = 0;
        if (!u32(length) || length > kMaxArray) return false;
        std::string_view element = sig.substr(1, completeType(sig.substr(1)));
        if (element.empty() || !align(alignmentOf(element[0]))) return false;
        const std::size_t end = pos_ + length;
        if (end > data_.size()) return false;
        if (element == "y") {  // bytes stay bytes
          out.text.assign(data_.substr(pos_, length));
          pos_ = end;
          return true;
        }
        while (pos_ < end) {
          out.items.emplace_back();
          if (!value(element, out.items.back(), depth + 1)) return false;
        }
        return pos_ == end;
      }
      case '(':
      case '{': {
        if (!align(8)) return false;
        std::size_t at = 1;
        while (sig[at] != ')' && sig[at] != '}') {
          std::size_t member = completeType(sig.substr(at));
          if (!member) return false;
          out.items.emplace_back();
          if (!value(sig.substr(at, member), out.items.back(), depth + 1)) return false;
          at += member;
        }
        return true;
      }
      default:
        return false;
    }
  }

 private:
  std::string_view data_;
  std::size_t pos_;
  bool big_;
  std::size_t values_ = 0;
};

std::uint32_t word(std::string_view data, std::size_t at, bool big) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + (big ? i : 3 - i)]));
    v = v << 8 | byte;
  }
  return v;
}

}  // namespace

const Value& Value::operator[](std::size_t i) const { return i < items.size() ? items[i] : none(); }

const Value& Value::unboxed() const { return type == 'v' && !items.empty() ? items[0] : *this; }

const Value& Value::lookup(std::string_view key) const {
  if (type != 'a') return none();
  for (const auto& entry : items) {
    if (entry.type == '{' && entry.items.size() == 2 && entry.items[0].text == key) return entry.items[1].unboxed();
  }
  return none();
}

std::int64_t bytesNeeded(std::string_view data) {
  if (data.size() < 16) return 0;
  if (data[0] != 'l' && data[0] != 'B') return -1;
  const bool big = data[0] == 'B';
  std::uint64_t bodyLength = word(data, 4, big), fieldsLength = word(data, 12, big);
  std::uint64_t total = (16 + fieldsLength + 7) / 8 * 8 + bodyLength;
  if (total > kMaxMessage) return -1;
  return static_cast<std::int64_t>(total);
}

std::optional<Message> parse(std::string_view bytes) {
  if (bytes.size() < 16 || bytesNeeded(bytes) != static_cast<std::int64_t>(bytes.size())) return std::nullopt;
  Message m;
  m.bytes = bytes;
  m.bigEndian = bytes[0] == 'B';
  auto type = static_cast<std::uint8_t>(bytes[1]);
  if (bytes[3] != 1) return std::nullopt;  // protocol version
  m.type = type >= 1 && type <= 4 ? static_cast<Message::Type>(type) : Message::invalid;
  m.flags = static_cast<std::uint8_t>(bytes[2]);
  m.serial = word(bytes, 8, m.bigEndian);
  if (m.serial == 0) return std::nullopt;
  const std::size_t fieldsEnd = 16 + word(bytes, 12, m.bigEndian);
  m.bodyStart = (fieldsEnd + 7) / 8 * 8;
  Reader r(bytes.substr(0, fieldsEnd), 16, m.bigEndian);
  // A field given twice is refused, as the bus library does: readers that
  // take the first and readers that take the last would disagree.
  std::bitset<256> seen;
  while (r.pos() < fieldsEnd) {
    std::uint8_t code = 0;
    std::string sig;
    // Texts are checked as in a body (UTF-8, no zero byte inside): the
    // sender goes back out as a reply's destination.
    Value text;
    if (!r.align(8) || !r.u8(code) || !r.signature(sig)) return std::nullopt;
    if (sig.empty() || completeType(sig) != sig.size() || seen.test(code)) return std::nullopt;
    seen.set(code);
    if (code == 5 && sig == "u") {
      if (!r.u32(m.replySerial)) return std::nullopt;
    } else if (code == 4 && sig == "s") {
      if (!r.value("s", text, 1)) return std::nullopt;
      m.errorName = std::move(text.text);
    } else if (code == 2 && sig == "s") {
      if (!r.value("s", text, 1)) return std::nullopt;
      m.interface = std::move(text.text);
    } else if (code == 3 && sig == "s") {
      if (!r.value("s", text, 1)) return std::nullopt;
      m.member = std::move(text.text);
    } else if (code == 7 && sig == "s") {
      if (!r.value("s", text, 1)) return std::nullopt;
      m.sender = std::move(text.text);
    } else if (code == 8 && sig == "g") {
      // Its types are checked when the body is decoded.
      if (!r.signature(m.signature) || m.signature.find('\0') != std::string::npos) return std::nullopt;
    } else {
      Value skipped;
      if (!r.value(sig, skipped, 1)) return std::nullopt;
    }
  }
  if (r.pos() != fieldsEnd) return std::nullopt;
  if (m.type == Message::methodReturn || m.type == Message::error) {
    if (m.replySerial == 0) return std::nullopt;
  }
  return m;
}

std::optional<Value> body(const Message& message) {
  Value out;
  out.type = '(';
  // Aligned from the body's start, which is 8-aligned in the message.
  Reader r(message.bytes.substr(message.bodyStart), 0, message.bigEndian);
  std::string_view sig = message.signature;
  while (!sig.empty()) {
    std::size_t one = completeType(sig);
    if (!one) return std::nullopt;
    out.items.emplace_back();
    if (!r.value(sig.substr(0, one), out.items.back(), 1)) return std::nullopt;
    sig.remove_prefix(one);
  }
  return out;
}

Value fromVariant(GVariant* v) {
  Value out;
  if (!v) return out;
  // GVariant's type codes are the wire's for every type the wire carries
  // ('m', a maybe, never comes off the wire; it is kept as its members).
  out.type = g_variant_get_type_string(v)[0];
  switch (out.type) {
    case 'b':
      out.integer = g_variant_get_boolean(v) ? 1 : 0;
      break;
    case 'y':
      out.integer = g_variant_get_byte(v);
      break;
    case 'n':
      out.integer = g_variant_get_int16(v);
      break;
    case 'q':
      out.integer = g_variant_get_uint16(v);
      break;
    case 'i':
      out.integer = g_variant_get_int32(v);
      break;
    case 'u':
      out.integer = g_variant_get_uint32(v);
      break;
    case 'h':
      out.integer = static_cast<std::uint32_t>(g_variant_get_handle(v));
      break;
    case 'x':
      out.integer = g_variant_get_int64(v);
      break;
    case 't':
      out.integer = static_cast<std::int64_t>(g_variant_get_uint64(v));
      break;
    case 'd':
      out.real = g_variant_get_double(v);
      break;
    case 's':
    case 'o':
    case 'g': {
      gsize length = 0;
      const gchar* text = g_variant_get_string(v, &length);
      out.text.assign(text, length);
      break;
    }
    default: {  // v, a, (, {, m
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) {
        gsize length = 0;
        const void* bytes = g_variant_get_fixed_array(v, &length, 1);
        if (bytes) out.text.assign(static_cast<const char*>(bytes), length);
        break;
      }
      gsize n = g_variant_n_children(v);
      out.items.reserve(n);
      for (gsize i = 0; i < n; ++i) {
        GVariant* child = g_variant_get_child_value(v, i);
        out.items.push_back(fromVariant(child));
        g_variant_unref(child);
      }
      break;
    }
  }
  return out;
}

bool signatureIs(std::string_view signature, std::string_view tupleType) {
  if (tupleType.size() < 2 || tupleType.front() != '(' || tupleType.back() != ')') return false;
  return signature == tupleType.substr(1, tupleType.size() - 2);
}

}  // namespace tessel::atspi::wire
