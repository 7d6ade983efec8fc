/*
 * Implements DirectChannel, a hand-run D-Bus connection over a Unix socket. open parses the
 * address, connects and performs EXTERNAL authentication with one-second blocking limits, then
 * makes the socket non-blocking; openBus adds the Hello exchange the bus requires. Calls are
 * serialised into out_, by GDBus for other arguments or by the little-endian MessageWriter here
 * for basic ones, and written by flush. read appends what arrived to in_, splits off each complete
 * message and hands it on; on a bus channel it answers calls made to us. A failed write, a hang-up
 * or data that is not D-Bus closes the socket, after which queueing returns 0.
 */
#include "platform/atspi/atspi_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tessel::atspi {
namespace {

// The value of key= in a D-Bus address ("unix:path=/run/x,guid=..."),
// with %xx escapes undone.
std::string addressValue(const std::string& address, const std::string& key) {
  // The key must come right after ':' or ','; otherwise, as with a missing key, the result is
  // empty. Escapes are undone two hex digits at a time, so "a%2fb" gives "a/b"; a '%' in the last
  // two places is kept as it is.
  auto start = address.find(key + "=");
  if (start == std::string::npos || (start > 0 && address[start - 1] != ':' && address[start - 1] != ',')) return {};
  start += key.size() + 1;
  auto end = address.find(',', start);
  std::string raw = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Retries on interruption; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and
// under open's one-second send limit a stalled peer makes this return false.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line of the authentication exchange, ending in "\r\n".
bool readLine(int fd, std::string& line) {
  // Reads one byte at a time so that no byte past the line is taken from the socket; a line over
  // 512 bytes, the end of the stream or the receive time limit fails it.
  line.clear();
  char c;
  while (line.size() < 512) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line += c;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return true;
  }
  return false;
}

}  // namespace

// Returns null unless the address is unix: with a usable path or abstract name, and the connection
// and authentication both succeed.
std::unique_ptr<DirectChannel> DirectChannel::open(const std::string& address) {
  if (address.rfind("unix:", 0) != 0) return nullptr;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  socklen_t length = 0;
  std::string path = addressValue(address, "path");
  std::string abstract = addressValue(address, "abstract");
  // A filesystem path is copied as it is, and its length counts the terminating NUL, which the
  // zeroed sockaddr supplies.
  if (!path.empty() && path.size() < sizeof sa.sun_path) {
    std::memcpy(sa.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  } else if (!abstract.empty() && abstract.size() + 1 < sizeof sa.sun_path) {
    std::memcpy(sa.sun_path + 1, abstract.data(), abstract.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  } else {
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  timeval limit{1, 0};  // the handshake must not hang the reader
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    ::close(fd);
    return nullptr;
  }
  // EXTERNAL: the server checks our uid against the socket's credentials.
  std::string uid = std::to_string(::getuid());
  std::string hex;
  // EXTERNAL takes the uid's decimal text hex-encoded, two lowercase hex digits per character: uid
  // 1000 becomes "31303030".
  for (char c : uid) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
    hex += digits[static_cast<unsigned char>(c) & 0xF];
  }
  std::string line;
  // The exchange starts with one NUL byte, then the AUTH line; only a reply starting "OK " is
  // accepted, and BEGIN then switches the stream to D-Bus messages.
  if (!writeAll(fd, std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n") || !readLine(fd, line) ||
      line.rfind("OK ", 0) != 0 || !writeAll(fd, "BEGIN\r\n")) {
    if (Log::debugEnabled()) Log::debug("atspi: a direct connection was refused: " + line);
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<DirectChannel>(new DirectChannel(fd));
}

std::unique_ptr<DirectChannel> DirectChannel::openBus(const std::string& address) {
  auto channel = open(address);
  if (!channel) return nullptr;
  channel->throughBus_ = true;
  // The bus takes no other call before Hello; its answer (our name on the
  // bus) is waited for, so that a bus that refuses us is known now.
  std::uint32_t hello =
      channel->queueCall("/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr, "org.freedesktop.DBus");
  bool greeted = false, refused = false;
  // Waits up to one second; other messages arriving meanwhile are dropped, and an error reply or a
  // reply without a string counts as refused.
  auto until = Clock::now() + std::chrono::seconds(1);
  while (!greeted && !refused && !channel->closed() && Clock::now() < until) {
    channel->flush();
    channel->wait(until, channel->hasOutput());
    channel->read([&](const wire::Message& m) {
      if (m.replySerial != hello) return;
      auto body = m.type == wire::Message::methodReturn ? wire::body(m) : std::nullopt;
      if (body && (*body)[0].type == 's') {
        // The unique name the bus assigned to this connection.
        channel->uniqueName_ = (*body)[0].text;
        greeted = true;
      } else {
        refused = true;
      }
    });
  }
  // A channel that was refused, closed or timed out is destroyed on return, which closes its
  // socket.
  if (!greeted) {
    if (Log::debugEnabled()) Log::debug("atspi: the accessibility bus did not greet a direct connection");
    return nullptr;
  }
  return channel;
}

DirectChannel::~DirectChannel() { close(); }

// Can be called more than once; fd_ of -1 is what every other method checks, and output not yet
// written is discarded.
void DirectChannel::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
}

// Serialises a GDBus message after giving it the next serial, skipping 0, which D-Bus forbids and
// callers take as failure; returns 0 when closed or when GDBus cannot serialise it.
std::uint32_t DirectChannel::queue(GDBusMessage* message) {
  if (fd_ < 0) return 0;
  if (++serial_ == 0) ++serial_;
  g_dbus_message_set_serial(message, serial_);
  gsize size = 0;
  GError* error = nullptr;
  guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  if (!blob) {
    if (error) g_error_free(error);
    return 0;
  }
  out_.append(reinterpret_cast<const char*>(blob), size);
  g_free(blob);
  return serial_;
}

namespace {

// The D-Bus wire format, little-endian, for method calls with basic
// arguments. Alignment counts from the start of the message.
void pad(std::string& b, std::size_t to) {
  while (b.size() % to != 0) b.push_back('\0');
}
// Aligns to 4, then writes v little-endian: 0x01020304 goes out as the bytes 04 03 02 01.
void put32(std::string& b, std::uint32_t v) {
  pad(b, 4);
  char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
                   static_cast<char>((v >> 24) & 0xFF)};
  b.append(bytes, 4);
}
// Overwrites a 32-bit little-endian value already written; used to patch length fields once they
// are known.
void set32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The length prefix does not count the terminating NUL.
void putString(std::string& b, std::string_view s) {
  put32(b, static_cast<std::uint32_t>(s.size()));
  b.append(s);
  b.push_back('\0');
}
// A signature's length is a single byte, so it holds at most 255 type characters.
void putSignature(std::string& b, std::string_view s) {
  b.push_back(static_cast<char>(s.size()));
  b.append(s);
  b.push_back('\0');
}

// A little-endian message: its fixed header, its header fields, then its
// body. Alignment counts from the start of the message.
class MessageWriter {
 public:
  // The fixed header takes bytes 0 to 11: byte order, type, flags, version, body length at offset
  // 4 and serial at offset 8. The header fields' length sits at offset 12, and fields_ marks where
  // the fields begin, at 16.
  MessageWriter(char type, std::uint8_t flags, std::uint32_t serial) {
    m_.reserve(160);
    m_ += 'l';
    m_ += type;
    m_ += static_cast<char>(flags);
    m_ += static_cast<char>(1);  // protocol version
    put32(m_, 0);                // body length, set by finish()
    put32(m_, serial);
    put32(m_, 0);  // header fields' length, set by beginBody()
    fields_ = m_.size();
  }
  // Each header field is a struct, so it is 8-aligned: a code byte, a one-type signature, then the
  // value written as a signature for 'g' or as a string for 's' and 'o'.
  void field(char code, char type, std::string_view value) {
    pad(m_, 8);
    m_ += code;
    putSignature(m_, std::string_view(&type, 1));
    if (type == 'g')
      putSignature(m_, value);
    else
      putString(m_, value);
  }
  void field(char code, std::uint32_t value) {
    pad(m_, 8);
    m_ += code;
    putSignature(m_, "u");
    put32(m_, value);
  }
  // Patches the fields' length, measured before the padding to the body, which the array length
  // does not include; returns the buffer so the body is appended straight into it.
  std::string& beginBody() {
    set32(m_, 12, static_cast<std::uint32_t>(m_.size() - fields_));
    pad(m_, 8);
    body_ = m_.size();
    return m_;
  }
  // A message with no body still gets its header finished; the body length is everything appended
  // after beginBody.
  std::string& finish() {
    if (body_ == 0) beginBody();
    set32(m_, 4, static_cast<std::uint32_t>(m_.size() - body_));
    return m_;
  }

 private:
  std::string m_;
  std::size_t fields_ = 0, body_ = 0;
};

// The arguments' signature when every one is a basic type written here;
// nullopt otherwise.
std::optional<std::string> basicSignature(GVariant* args) {
  // No args gives an empty signature. A tuple whose children are all one-letter types among s, o,
  // i, u and b gives their letters, so (si) gives "si"; a non-tuple or any other child gives
  // nullopt.
  if (!args) return std::string();
  if (!g_variant_is_of_type(args, G_VARIANT_TYPE_TUPLE)) return std::nullopt;
  std::string signature;
  for (gsize i = 0, n = g_variant_n_children(args); i < n; ++i) {
    GVariant* child = g_variant_get_child_value(args, i);
    const gchar* type = g_variant_get_type_string(child);
    bool basic = type[1] == '\0' && std::strchr("soiub", type[0]) != nullptr;
    if (basic) signature += type[0];
    g_variant_unref(child);
    if (!basic) return std::nullopt;
  }
  return signature;
}

}  // namespace

std::uint32_t DirectChannel::queueCall(const char* path, const char* interface, const char* member, GVariant* args,
                                       const char* destination) {
  // Sinks args so that a floating reference is owned here and released on every path. The
  // hand-written encoder is used only on little-endian hosts with basic arguments; otherwise GDBus
  // serialises the message through queue.
  if (args) g_variant_ref_sink(args);
  auto signature = G_BYTE_ORDER == G_LITTLE_ENDIAN ? basicSignature(args) : std::nullopt;
  if (!signature) {
    GDBusMessage* message = g_dbus_message_new_method_call(destination, path, interface, member);
    if (args) g_dbus_message_set_body(message, args);
    std::uint32_t serial = queue(message);
    g_object_unref(message);
    if (args) g_variant_unref(args);
    return serial;
  }
  if (fd_ < 0) {
    if (args) g_variant_unref(args);
    return 0;
  }
  if (++serial_ == 0) ++serial_;
  MessageWriter w(1, 0, serial_);  // a method call
  // Header field codes 1, 2, 3, 6 and 8 are path, interface, member, destination and signature;
  // the destination is written only when given, the signature only when there are arguments.
  w.field(1, 'o', path);
  w.field(2, 's', interface);
  w.field(3, 's', member);
  if (destination) w.field(6, 's', destination);
  if (!signature->empty()) w.field(8, 'g', *signature);
  std::string& m = w.beginBody();
  // Each argument is aligned from the start of the message: strings and object paths as
  // length-prefixed NUL-terminated text, i and u as 32 bits, and booleans as a 32-bit 0 or 1.
  for (gsize i = 0; i < signature->size(); ++i) {
    GVariant* child = g_variant_get_child_value(args, i);
    switch ((*signature)[i]) {
      case 's':
      case 'o':
        putString(m, g_variant_get_string(child, nullptr));
        break;
      case 'i':
        put32(m, static_cast<std::uint32_t>(g_variant_get_int32(child)));
        break;
      case 'u':
        put32(m, g_variant_get_uint32(child));
        break;
      case 'b':
        put32(m, g_variant_get_boolean(child) ? 1u : 0u);
        break;
    }
    g_variant_unref(child);
  }
  if (args) g_variant_unref(args);
  out_ += w.finish();
  return serial_;
}

// A Ping gets an empty method return (type 2) and anything else an UnknownMethod error (type 3).
// Both carry the reply serial (field 5) and are addressed to the caller, and ask for no reply.
// Nothing is sent when the channel is closed, the host is big-endian, the call wants no reply or
// it has no sender.
void DirectChannel::answer(const wire::Message& call) {
  constexpr std::uint8_t kNoReplyExpected = 0x1;
  if (fd_ < 0 || G_BYTE_ORDER != G_LITTLE_ENDIAN || (call.flags & kNoReplyExpected) || call.sender.empty()) return;
  if (++serial_ == 0) ++serial_;
  // A ping is answered; for anything else, there is nothing here to call.
  const bool ping = call.interface == "org.freedesktop.DBus.Peer" && call.member == "Ping";
  MessageWriter w(ping ? 2 : 3, kNoReplyExpected, serial_);
  w.field(5, call.serial);
  w.field(6, 's', call.sender);
  if (!ping) w.field(4, 's', "org.freedesktop.DBus.Error.UnknownMethod");
  out_ += w.finish();
}

// Writes as much of out_ as the non-blocking socket takes, and the rest waits for the next flush;
// any other send failure closes the channel, which also ends the loop.
void DirectChannel::flush() {
  while (fd_ >= 0 && !out_.empty()) {
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the rest goes when the socket takes it
    } else {
      close();
    }
  }
}

// Polls without waiting. No event means the peer is still there; a hang-up or an error, or a
// readable socket whose peek returns 0 (end of stream), means it is gone. Peeking leaves any data
// for read.
bool DirectChannel::peerGone() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

// Waits until the socket is readable, or writable when wantWrite, or until `until`, and at most
// one second: a deadline 2.5 s away gives 1000 ms, and a passed one polls without blocking. What
// happened is not reported, because the caller reads or flushes next.
void DirectChannel::wait(Clock::time_point until, bool wantWrite) const {
  if (fd_ < 0) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  pollfd p{fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
  ::poll(&p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000))));
}

// Drains the socket in 64 KiB reads; a read that fills the buffer is tried again, since more may
// be waiting. End of stream, or an error other than EAGAIN, closes the channel, yet messages
// already received are still handed on below.
void DirectChannel::read(const std::function<void(const wire::Message&)>& received) {
  flush();
  char buffer[64 * 1024];
  for (;;) {
    if (fd_ < 0) return;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      in_.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) == sizeof buffer) continue;  // there may be more at once
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close();  // the application went away
    break;
  }
  // Every complete message in what has arrived.
  std::size_t used = 0;
  while (true) {
    std::string_view rest(in_.data() + used, in_.size() - used);
    // bytesNeeded gives a message's full length from its header: 0 while the header itself is
    // incomplete, negative when the bytes are not D-Bus. A partial message stays in in_ for the
    // next read.
    std::int64_t need = wire::bytesNeeded(rest);
    if (need < 0) {
      close();  // not D-Bus: nothing more can be read from it
      in_.clear();
      return;
    }
    if (need == 0 || rest.size() < static_cast<std::uint64_t>(need)) break;
    used += static_cast<std::size_t>(need);
    // A message that does not parse is dropped; a call waiting for it
    // times out as it would for a reply that never came.
    auto message = wire::parse(rest.substr(0, static_cast<std::size_t>(need)));
    // On a bus channel, calls addressed to us are answered here; replies, errors and signals all
    // go to the callback.
    if (message && message->type == wire::Message::methodCall && throughBus_)
      answer(*message);
    else if (message)
      received(*message);
    else if (Log::debugEnabled())
      Log::debug("atspi: a malformed message from an application was dropped");
  }
  // Consumed bytes are removed once, after the loop, and the final flush sends any answers queued
  // above.
  in_.erase(0, used);
  flush();
}

}  // namespace tessel::atspi
