// The D-Bus message decoder reads what other processes send. Arbitrary
// bytes must never make it read outside the bytes given: the message is
// copied into a buffer of exactly its size, so a read past its end is a
// sanitizer report. A message that parses must decode or fail cleanly.
//
// GDBus reads the same bytes as a second opinion (see compareWithGDBus).
// Only messages GDBus takes are compared: the helper skips checks of header
// fields it never uses (a call's path, for one), so it takes more.

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atspi/dbus_wire.h"

namespace {

using tessel::atspi::wire::Value;
namespace wire = tessel::atspi::wire;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_dbus: %s\n", what);
  std::abort();
}

// Equal values; doubles by their bits, so a NaN equals itself.
bool same(const Value& a, const Value& b) {
  if (a.type != b.type || a.integer != b.integer || a.text != b.text || a.items.size() != b.items.size()) return false;
  if (std::memcmp(&a.real, &b.real, sizeof a.real) != 0) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  return true;
}

// Every text a decoded value holds is what its type allows: valid UTF-8
// strings, object paths and signatures, each without a zero byte.
void checkTexts(const Value& v) {
  const auto& t = v.text;
  bool noZero = t.find('\0') == std::string::npos;
  if (v.type == 's' && !(noZero && g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr)))
    fail("a decoded string is not valid UTF-8 without zero bytes");
  if (v.type == 'o' && !(noZero && g_variant_is_object_path(t.c_str()))) fail("a decoded object path is not one");
  if (v.type == 'g' && !(noZero && g_variant_is_signature(t.c_str()))) fail("a decoded signature is not one");
  for (const auto& item : v.items) checkTexts(item);
}

std::string text(const char* s) { return s ? s : ""; }

// How deep a type string nests: arrays, structures, dictionary entries
// and maybes each add a level.
int typeDepth(const char*& t) {
  const char c = *t++;
  if (c == 'a' || c == 'm') return 1 + typeDepth(t);
  if (c == '(' || c == '{') {
    int deepest = 0;
    while (*t && *t != ')' && *t != '}') deepest = std::max(deepest, typeDepth(t));
    if (*t) ++t;
    return 1 + deepest;
  }
  return 0;
}

// Whether a value GDBus read is one the D-Bus specification allows:
// GVariant, which GDBus reads into, also has empty structures "()" and
// maybes, and nests deeper than the helper's limit of 64 levels.
bool withinDBus(GVariant* v, int depth = 0) {
  const char* type = g_variant_get_type_string(v);
  if (std::strstr(type, "()") || std::strchr(type, 'm')) return false;
  const char* t = type;
  if (depth + typeDepth(t) > 60) return false;
  if (!g_variant_is_container(v)) return true;
  const gsize n = g_variant_n_children(v);
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(v, i);
    const bool ok = withinDBus(child, depth + 1);
    g_variant_unref(child);
    if (!ok) return false;
  }
  return true;
}

struct Reading {
  wire::Message header;
  Value body;
};

// What GDBus read, in the helper's terms.
Reading readingOf(GDBusMessage* m) {
  Reading r;
  const int type = g_dbus_message_get_message_type(m);  // any byte; the helper knows four
  r.header.type = type >= 1 && type <= 4 ? static_cast<wire::Message::Type>(type) : wire::Message::invalid;
  r.header.serial = g_dbus_message_get_serial(m);
  r.header.flags = static_cast<std::uint8_t>(g_dbus_message_get_flags(m));
  r.header.replySerial = g_dbus_message_get_reply_serial(m);
  r.header.errorName = text(g_dbus_message_get_error_name(m));
  r.header.sender = text(g_dbus_message_get_sender(m));
  r.header.interface = text(g_dbus_message_get_interface(m));
  r.header.member = text(g_dbus_message_get_member(m));
  r.header.signature = text(g_dbus_message_get_signature(m));
  GVariant* body = g_dbus_message_get_body(m);
  r.body = body ? wire::fromVariant(body) : Value{'(', 0, 0, {}, {}};
  return r;
}

void expectHeader(const wire::Message& ours, const wire::Message& theirs, const char* what) {
  const char* field = ours.type != theirs.type                 ? "type"
                      : ours.serial != theirs.serial           ? "serial"
                      : ours.flags != theirs.flags             ? "flags"
                      : ours.replySerial != theirs.replySerial ? "reply serial"
                      : ours.errorName != theirs.errorName     ? "error name"
                      : ours.sender != theirs.sender           ? "sender"
                      : ours.interface != theirs.interface     ? "interface"
                      : ours.member != theirs.member           ? "member"
                      : ours.signature != theirs.signature     ? "signature"
                                                               : nullptr;
  if (field) {
    std::fprintf(stderr, "fuzz_dbus: the field that differs: %s\n", field);
    fail(what);
  }
}

// GDBus reads some messages the D-Bus specification calls invalid, and
// the helper refuses them: types only GVariant has (see withinDBus), a
// serial of 0 or a reply to one (serials start at 1), a Boolean
// other than 0 or 1 (GDBus takes it as true) and a text with a zero byte
// inside (GDBus keeps what comes before it). So GDBus's reading is checked
// twice. What GDBus writes back is valid by construction: the helper must
// read it exactly as GDBus did. The original bytes: where the helper reads
// them, it must read what GDBus read; where it refuses them, GDBus must
// have changed something on the way, or the refusal is wrong.
void compareWithGDBus(const std::string_view bytes, const std::optional<wire::Message>& ours) {
  GError* error = nullptr;
  GDBusMessage* theirs = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(const_cast<char*>(bytes.data())),
                                                      bytes.size(), G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
  if (!theirs) {
    g_clear_error(&error);
    return;
  }
  std::unique_ptr<GDBusMessage, decltype(&g_object_unref)> owned(theirs, g_object_unref);
  if (GVariant* body = g_dbus_message_get_body(theirs); body && !withinDBus(body)) return;
  const Reading expected = readingOf(theirs);
  const bool reply =
      expected.header.type == wire::Message::methodReturn || expected.header.type == wire::Message::error;
  if (expected.header.serial == 0 || (reply && expected.header.replySerial == 0)) return;

  gsize n = 0;
  guchar* blob = g_dbus_message_to_blob(theirs, &n, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr);
  if (!blob) return;
  const std::string rewritten(reinterpret_cast<const char*>(blob), n);
  g_free(blob);
  auto again = wire::parse(rewritten);
  if (!again) fail("the helper refuses a message as GDBus writes it");
  expectHeader(*again, expected.header, "a message as GDBus writes it reads differently");
  auto againBody = wire::body(*again);
  if (!againBody) fail("the helper refuses a body as GDBus writes it");
  if (!same(*againBody, expected.body)) fail("a body as GDBus writes it decodes differently");

  std::optional<Value> body = ours ? wire::body(*ours) : std::nullopt;
  if (ours) expectHeader(*ours, expected.header, "the header reads differently from GDBus");
  if (body && !same(*body, expected.body)) fail("the body decodes differently from GDBus");
  if (!body && rewritten == bytes) fail("the helper refuses a message GDBus reads and writes back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::int64_t needed = wire::bytesNeeded(all);
  if ((size < 16) != (needed == 0)) fail("bytesNeeded asks for more only while the fixed header is incomplete");

  // The whole input parses only when it is exactly one message.
  if (wire::parse(all) && needed != static_cast<std::int64_t>(size)) fail("parsed bytes that are not one message");
  if (needed < 16 || static_cast<std::size_t>(needed) > size) return 0;

  const auto length = static_cast<std::size_t>(needed);
  std::unique_ptr<char[]> copy(new char[length]);
  std::memcpy(copy.get(), data, length);
  const std::string_view bytes(copy.get(), length);

  auto message = wire::parse(bytes);
  if (message) {
    if (message->bytes.data() != bytes.data() || message->bytes.size() != length || message->bodyStart > length)
      fail("the parsed message does not lie within its bytes");
    if (message->type == wire::Message::invalid && bytes[1] >= 1 && bytes[1] <= 4)
      fail("a known message type read as invalid");
    for (const std::string* t : {&message->sender, &message->interface, &message->member, &message->errorName})
      checkTexts(Value{'s', 0, 0, *t, {}});
    if (auto body = wire::body(*message)) {
      if (body->type != '(') fail("a body that is not a structure");
      checkTexts(*body);
    }
  }
  compareWithGDBus(bytes, message);
  return 0;
}
