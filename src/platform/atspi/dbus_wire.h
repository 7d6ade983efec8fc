#pragma once
// D-Bus messages read straight from the wire format into plain values.
//
// A tree walk takes thousands of small replies; building a GDBusMessage and
// a tree of GVariants for each, then reading them back through GVariant's
// accessors, cost the helper about as much CPU as the application spent
// answering. Here a message's header is read in place and its body decoded
// once into `Value`s. Everything read comes from another process, so every
// length, offset and nesting level is checked: malformed input fails the
// parse, it never reads outside the bytes given.

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::atspi::wire {

// One decoded value. `type` is the D-Bus type code ('s', 'i', 'a', '(',
// '{', 'v', ...), 0 for no value. Numbers and Booleans sit in `integer`
// (64-bit unsigned ones as their bit pattern) or `real`; texts, object
// paths and signatures in `text`, and so do arrays of bytes (as bytes);
// the members of other arrays, structures, dictionary entries and
// variants (exactly one) in `items`.
struct Value {
  char type = 0;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<Value> items;

  explicit operator bool() const { return type != 0; }
  // The i-th member, or an empty value when there is none.
  const Value& operator[](std::size_t i) const;
  // The value inside a variant (itself when not a variant).
  const Value& unboxed() const;
  // In an array of dictionary entries: the value under a text key, an
  // empty value when absent. Variants are unboxed.
  const Value& lookup(std::string_view key) const;
  bool operator==(const Value&) const = default;
};

// The header of one message, and where its body lies.
struct Message {
  enum Type : std::uint8_t { invalid = 0, methodCall = 1, methodReturn = 2, error = 3, signal = 4 };
  Type type = invalid;
  bool bigEndian = false;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::uint32_t replySerial = 0;
  std::string errorName;
  std::string sender;             // on a bus: who sent it
  std::string interface, member;  // of calls and signals
  std::string signature;          // of the body, without outer parentheses
  std::string_view bytes;         // the whole message
  std::size_t bodyStart = 0;
};

// Bytes the message at the start of `data` takes in all; 0 when fewer than
// its first 16 bytes are there; -1 when it is not a D-Bus message, or one
// larger than the helper takes (32 MiB).
std::int64_t bytesNeeded(std::string_view data);

// Reads the header of one complete message (exactly `bytes`). The message
// keeps pointing into `bytes`. nullopt when malformed.
std::optional<Message> parse(std::string_view bytes);

// The body as a structure whose members are the arguments (an empty
// structure for none). nullopt when the body does not match its signature,
// or would decode into more than about a million values.
std::optional<Value> body(const Message& message);

// The same form from a GVariant (a reply GDBus took).
Value fromVariant(GVariant* value);

// Whether `signature` (a message's body signature) is what a reply typed
// as the tuple `tupleType` (for example "(a(so))") carries.
bool signatureIs(std::string_view signature, std::string_view tupleType);

}  // namespace tessel::atspi::wire
