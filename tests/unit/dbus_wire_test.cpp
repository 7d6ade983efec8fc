/*
 * Checks a D-Bus message reader against GDBus. Bytes GDBus writes in either byte order must parse
 * to the same header values, and their body must decode to the Value tree that fromVariant builds
 * from the sent GVariant. bytesNeeded looks only at the fixed header: it gives the whole length, 0
 * when too short to tell, and -1 for bytes that are not D-Bus or exceed a limit. parse takes those
 * bytes and checks the header, and body decodes the payload by signature as a separate step.
 * Hand-built byte strings cover headers and bodies GDBus would never write.
 */
#include "platform/atspi/dbus_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::atspi::wire {
namespace {

// A reply as GDBus writes it, in either byte order.
std::string replyBlob(GVariant* body, GDBusMessageByteOrder order, guint32 replySerial = 41) {
  // The method call exists only so that the reply carries replySerial; the reply's own serial is
  // 9. A floating body is taken over by the reply, and both messages and the blob are released
  // before returning.
  GDBusMessage* call = g_dbus_message_new_method_call(nullptr, "/test", "org.example.Echo", "Echo");
  g_dbus_message_set_serial(call, replySerial);
  GDBusMessage* reply = g_dbus_message_new_method_reply(call);
  if (body) g_dbus_message_set_body(reply, body);
  g_dbus_message_set_serial(reply, 9);
  g_dbus_message_set_byte_order(reply, order);
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(reply, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  std::string out(reinterpret_cast<const char*>(blob), size);
  g_free(blob);
  g_object_unref(reply);
  g_object_unref(call);
  return out;
}

// Every shape the accessibility replies take, and the alignments that
// trip a reader up: empty arrays of 8-aligned members, a 64-bit number
// after a byte, variants inside variants.
TEST(Wire, BodiesDecodeAsGDBusReadsThem) {
  const char* bodies[] = {
      "('hello',)",
      "('Grüße 👋', objectpath '/org/a11y/atspi/accessible/root', signature 'a{sv}')",
      "(@as [],)",
      "(@a(so) [], 'after')",
      "([(':1.2', objectpath '/a'), (':1.20', objectpath '/org/a11y/atspi/accessible/12345')],)",
      "(@au [1, 4294967295],)",
      "((1, -2, 3, -4),)",
      "({'Name': <'ok'>, 'ChildCount': <int32 3>, 'Parent': <(':1.1', objectpath '/p')>, 'Locale': <''>},)",
      "(<2.5>,)",
      "(byte 7, true, int16 -3, uint16 9, int64 -9000000000, uint64 18446744073709551615, -1.25)",
      "(<<<'deep'>>>,)",
      "([('click', 'Clicks', '<Enter>'), ('', '', '')],)",
      "(@a{sv} {}, @a(iiii) [(1, 2, 3, 4)], byte 1, @ax [5])",
      "(@ay [0, 1, 255], @aay [[7], []])",
  };
  for (const char* text : bodies) {
    for (auto order : {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN}) {
      // ref_sink leaves the test holding its own reference, so expected outlives its use as the
      // body and can still be compared before the unref.
      GVariant* expected = g_variant_ref_sink(g_variant_new_parsed(text));
      std::string blob = replyBlob(expected, order);
      // The length must be exactly the blob's, counting header, padding and body.
      ASSERT_EQ(bytesNeeded(blob), static_cast<std::int64_t>(blob.size())) << text;
      auto message = parse(blob);
      ASSERT_TRUE(message) << text;
      EXPECT_EQ(message->type, Message::methodReturn);
      EXPECT_EQ(message->replySerial, 41u);
      EXPECT_EQ(message->serial, 9u);
      gchar* type = g_variant_type_dup_string(g_variant_get_type(expected));
      // A reply's body signature has no outer parentheses while the tuple's type string does, so
      // the match is left to signatureIs.
      EXPECT_TRUE(signatureIs(message->signature, type)) << message->signature << " vs " << type;
      g_free(type);
      auto decoded = body(*message);
      ASSERT_TRUE(decoded) << text << (order == G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN ? " (big-endian)" : "");
      EXPECT_EQ(*decoded, fromVariant(expected)) << text;
      g_variant_unref(expected);
    }
  }
}

TEST(Wire, ValuesAreReadThroughTheirShapes) {
  GVariant* v = g_variant_ref_sink(
      g_variant_new_parsed("({'Name': <'OK'>, 'ChildCount': <int32 3>}, [(':1.2', objectpath '/a')], <<uint32 7>>)"));
  Value value = fromVariant(v);
  g_variant_unref(v);
  // Indexing past the end, looking up an absent key and indexing into a non-container all give an
  // empty Value that tests false. unboxed opens one variant level.
  EXPECT_EQ(value[0].lookup("Name").text, "OK");
  EXPECT_EQ(value[0].lookup("ChildCount").integer, 3);
  EXPECT_FALSE(value[0].lookup("Description")) << "absent keys are empty";
  EXPECT_EQ(value[1][0][1].text, "/a");
  EXPECT_FALSE(value[1][5][1]) << "out of range is empty, not a crash";
  EXPECT_EQ(value[2].unboxed().unboxed().integer, 7);
  EXPECT_FALSE(value[0][0][9].lookup("x"));
}

TEST(Wire, ErrorRepliesCarryTheirName) {
  GDBusMessage* call = g_dbus_message_new_method_call(nullptr, "/test", "org.example.Echo", "Echo");
  g_dbus_message_set_serial(call, 77);
  GDBusMessage* error =
      g_dbus_message_new_method_error_literal(call, "org.freedesktop.DBus.Error.UnknownObject", "gone");
  g_dbus_message_set_serial(error, 3);
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(error, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  auto message = parse(std::string_view(reinterpret_cast<const char*>(blob), size));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, Message::error);
  EXPECT_EQ(message->replySerial, 77u);
  EXPECT_EQ(message->errorName, "org.freedesktop.DBus.Error.UnknownObject");
  // The error text arrives as the first body item.
  EXPECT_EQ(body(*message)->items.at(0).text, "gone");
  g_free(blob);
  g_object_unref(error);
  g_object_unref(call);
}

// A little-endian reply with the given body signature and bytes, as a
// misbehaving application might send it.
std::string handMade(const std::string& signature, const std::string& bodyBytes) {
  // The first four bytes are the little-endian mark, message type 2 (method return), no flags and
  // protocol version 1. put32 pads to 4 before each number, as the wire format aligns them.
  std::string m = "l";
  m += '\2';
  m += '\0';
  m += '\1';
  auto put32 = [&](std::uint32_t v) {
    while (m.size() % 4) m += '\0';
    for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(static_cast<std::uint32_t>(bodyBytes.size()));
  put32(5);  // serial
  // This is a placeholder for the field array's length at offset 12, patched once the fields are
  // written.
  put32(0);  // fields' length, below
  const std::size_t fields = m.size();
  // Field 5, the reply serial, holds a variant of signature u. Field 8, the body signature, holds
  // one of signature g. Each field is a struct, so it starts on an 8-byte boundary.
  m += '\5';
  m += std::string("\1u\0", 3);
  put32(1);  // reply serial
  while (m.size() % 8) m += '\0';
  m += '\x8';
  m += std::string("\1g\0", 3);
  // A signature value is a one-byte length, its characters and a zero. The length comes from the
  // string as given, so an embedded zero byte is counted.
  m += static_cast<char>(signature.size());
  m += signature;
  m += '\0';
  // The array length runs from the first field to the end of the last one, without the padding
  // that follows.
  const auto length = static_cast<std::uint32_t>(m.size() - fields);
  for (int i = 0; i < 4; ++i) m[12 + static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  while (m.size() % 8) m += '\0';
  return m + bodyBytes;
}

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Each level is a variant of signature v. The innermost has signature u and, after padding to 4,
// the value 7.
std::string nestedVariants(int depth) {
  std::string b;
  for (int i = 0; i < depth; ++i) b += std::string("\1v\0", 3);
  b += std::string("\1u\0", 3);
  while (b.size() % 4) b += '\0';
  return b + le32(7);
}

// Header texts are held to what body texts are: the sender goes back out
// as the destination of a reply, and a zero byte inside would cut it short.
TEST(Wire, HeaderTextsAreCheckedLikeBodyTexts) {
  GDBusMessage* call = g_dbus_message_new_method_call(nullptr, "/test", "org.example.Echo", "Echo");
  g_dbus_message_set_serial(call, 7);
  g_dbus_message_set_sender(call, ":1.42");
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(call, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  const std::string sent(reinterpret_cast<const char*>(blob), size);
  g_free(blob);
  g_object_unref(call);
  struct Case {
    const char* what;
    std::string sender;  // in place of ":1.42", same length
    bool parses;
  };
  const Case cases[] = {
      {"as sent", ":1.42", true},
      {"a zero byte inside",
       std::string(":1\0"
                   "42",
                   5),
       false},
      {"not UTF-8",
       ":1\xff"
       "42",
       false},
  };
  for (const auto& c : cases) {
    std::string bytes = sent;
    // The sender is swapped for bytes of the same length, so no length or offset in the message
    // changes.
    bytes.replace(bytes.find(":1.42"), 5, c.sender);
    auto message = parse(bytes);
    EXPECT_EQ(static_cast<bool>(message), c.parses) << c.what;
    if (message) {
      EXPECT_EQ(message->sender, c.sender);
    }
  }
  EXPECT_TRUE(parse(handMade("s", le32(1) + std::string("a\0", 2))));
  EXPECT_FALSE(parse(handMade(std::string("s\0i", 3), le32(1) + std::string("a\0", 2))))
      << "the body's signature with a zero byte inside";
}

// GDBus keeps the last of a field given twice, other readers the first.
TEST(Wire, AFieldGivenTwiceIsRefused) {
  // Builds a bodiless reply whose header has one reply-serial field per value given, each aligned
  // to 8.
  auto reply = [](std::initializer_list<std::uint32_t> replySerials) {
    std::string fields;
    for (std::uint32_t serial : replySerials) {
      while (fields.size() % 8) fields += '\0';
      fields += std::string("\5\1u\0", 4) + le32(serial);
    }
    // The body length is 0 and the serial 5. The fields follow the 16-byte fixed part.
    std::string m = std::string("l\2\0\1", 4) + le32(0) + le32(5) + le32(static_cast<std::uint32_t>(fields.size()));
    m += fields;
    while (m.size() % 8) m += '\0';
    return m;
  };
  auto once = parse(reply({7}));
  ASSERT_TRUE(once);
  EXPECT_EQ(once->replySerial, 7u);
  EXPECT_FALSE(parse(reply({7, 8})));
}

TEST(Wire, MalformedBodiesAreRefused) {
  struct Case {
    const char* what;
    std::string signature, bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"a well-formed text", "s", le32(3) + std::string("abc\0", 4), true},
      {"a text longer than the message", "s", le32(100) + std::string("abc\0", 4), false},
      {"a text without its ending zero", "s", le32(3) + "abcd", false},
      {"a text that is not UTF-8", "s", le32(1) + std::string("\xff\0", 2), false},
      {"a text with a zero inside", "s", le32(3) + std::string("a\0c\0", 4), false},
      {"an object path that is not one", "o", le32(3) + std::string("a/b\0", 4), false},
      // Checked up to its zero only, "/a" would pass and "/a\0/b" be kept.
      {"an object path with a zero inside", "o", le32(4) + std::string("/a\0b\0", 5), false},
      {"a signature with a zero inside", "g", std::string("\3s\0i\0", 5), false},
      {"a Boolean that is neither", "b", le32(2), false},
      {"an array longer than the message", "as", le32(0xFFFFFFF0u), false},
      {"an array whose members overrun it", "au", le32(6) + le32(1) + le32(2), false},
      {"a variant of two types", "v", std::string("\2ss\0", 4) + le32(0) + std::string("\0\0\0\0", 4), false},
      {"a variant with no type", "v", std::string("\0\0", 2), false},
      {"variants nested 10 deep", "v", nestedVariants(10), true},
      {"variants nested 100 deep", "v", nestedVariants(100), false},
      {"a signature that does not close", "(ii", le32(1) + le32(2), false},
      {"a body shorter than its signature", "ii", le32(1), false},
  };
  for (const auto& c : cases) {
    std::string blob = handMade(c.signature, c.bytes);
    auto message = parse(blob);
    ASSERT_TRUE(message) << c.what << ": the header is sound";
    auto decoded = body(*message);
    EXPECT_EQ(static_cast<bool>(decoded), c.decodes) << c.what;
  }
  EXPECT_EQ(bytesNeeded("not D-Bus at all"), -1);
  EXPECT_EQ(bytesNeeded("l\2\0\1"), 0) << "too short to tell";
  std::string huge = handMade("s", le32(3) + std::string("abc\0", 4));
  // The body length at offset 4 is set to 0x7FFFFFFF.
  huge.replace(4, 4, le32(0x7FFFFFFF));
  EXPECT_EQ(bytesNeeded(huge), -1) << "beyond the protocol's size limit";
}

// Whatever bytes arrive, reading stays inside them (the sanitizer build
// watches this one).
TEST(Wire, CorruptedMessagesNeverReadOutside) {
  GVariant* v = g_variant_ref_sink(g_variant_new_parsed(
      "({'Name': <'OK'>, 'Parent': <(':1.1', objectpath '/p')>}, [(':1.2', objectpath '/a')], <<uint32 7>>, @au [1])"));
  const std::string blob = replyBlob(v, G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
  g_variant_unref(v);
  int parsed = 0;
  for (std::size_t i = 0; i < blob.size(); ++i) {
    // Each byte in turn is replaced by each of five values.
    for (unsigned char flip : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::string bad = blob;
      bad[i] = static_cast<char>(flip);
      // Copied so that a read past the end lands outside the allocation.
      auto need = bytesNeeded(bad);
      // Bytes whose stated size is unknown or larger than the bytes at hand are skipped. Otherwise
      // exactly that many bytes are copied.
      if (need <= 0 || static_cast<std::size_t>(need) > bad.size()) continue;
      std::vector<char> exact(bad.begin(), bad.begin() + need);
      if (auto message = parse(std::string_view(exact.data(), exact.size()))) {
        // Any message that parses has its body decoded too, so body's reads run on the same
        // exact-size buffer.
        ++parsed;
        (void)body(*message);
      }
    }
  }
  EXPECT_GT(parsed, 0) << "some corruptions leave a readable message";
}

// What an application sends is bounded before it is decoded: a reply too
// large to be accessibility data is refused from its header, bytes decode
// as bytes, and a body of millions of small values is refused.
TEST(Wire, OverLargeRepliesAreRefusedBeforeDecoding) {
  auto bytesReply = [](std::size_t n) {
    std::string data(n, 'x');
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    return replyBlob(g_variant_new_tuple(&bytes, 1), G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
  };
  // This reply carries 40 MiB of bytes. bytesNeeded refuses it from the header's length alone, and
  // parse refuses it as well.
  std::string big = bytesReply(40u << 20);
  EXPECT_EQ(bytesNeeded(big), -1) << "refused from the header, before the body is read";
  EXPECT_FALSE(parse(big));

  // A 4 MiB byte array is within bounds and decodes to one Value holding the bytes in text, with
  // no per-byte items.
  std::string text = bytesReply(4u << 20);
  auto message = parse(text);
  ASSERT_TRUE(message);
  auto decoded = body(*message);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0].text.size(), 4u << 20) << "bytes decode as one value";
  EXPECT_TRUE((*decoded)[0].items.empty());

  // 3 Mi int32 values make 12 MiB, which parse accepts; body refuses to decode that many values.
  std::vector<gint32> numbers(3u << 20, 7);
  GVariant* many = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, numbers.data(), numbers.size(), sizeof(gint32));
  std::string flood = replyBlob(g_variant_new_tuple(&many, 1), G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
  auto floodMessage = parse(flood);
  ASSERT_TRUE(floodMessage) << "a 12 MB reply is within bounds";
  EXPECT_FALSE(body(*floodMessage)) << "three million values are not decoded";

  // An empty view and a lone byte-order mark are both too short to be a message.
  EXPECT_FALSE(parse(std::string_view())) << "an empty view is no message";
  EXPECT_FALSE(parse(std::string_view("l", 1)));
}

}  // namespace
}  // namespace tessel::atspi::wire
