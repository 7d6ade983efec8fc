#pragma once
// A private D-Bus connection to one application, over the socket the
// application offers for that purpose, driven by the thread that waits for
// replies: calls are written in batches and replies read many at a time,
// with no dispatch thread between. A tree walk makes thousands of small
// calls; going through a dispatch thread cost a poll, a read and a thread
// wake-up per message, which was most of the helper's time.
//
// Not thread-safe: the owner serialises every call (the accessibility
// backend holds its call lock, and lets one thread at a time pump).

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/atspi/dbus_wire.h"

namespace tessel::atspi {

class DirectChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and authenticates (EXTERNAL, as this user) to a "unix:path="
  // or "unix:abstract=" address. nullptr when that fails.
  static std::unique_ptr<DirectChannel> open(const std::string& address);
  // The same to a message bus, which is greeted (Hello) before the channel
  // is handed out: calls on it name their destination. Applications that
  // offer no socket of their own are reached this way, without the
  // dispatch thread and message objects of a GDBus connection.
  static std::unique_ptr<DirectChannel> openBus(const std::string& address);
  bool throughBus() const { return throughBus_; }
  // Our name on the bus (empty on a channel to one application).
  const std::string& uniqueName() const { return uniqueName_; }
  ~DirectChannel();
  DirectChannel(const DirectChannel&) = delete;
  DirectChannel& operator=(const DirectChannel&) = delete;

  // Queues a method call and answers its serial, or 0 when it cannot be
  // sent. (On a channel to one application the destination is left out:
  // there is only one peer.)
  std::uint32_t queue(GDBusMessage* message);
  // The same for a call built here: path, interface, member and arguments
  // (a tuple, or nullptr; a floating reference is taken). Calls whose
  // arguments are all strings, object paths, integers or booleans are
  // written straight in the wire format, which costs a tenth of building
  // and serialising a GDBusMessage; others go through GDBus's.
  std::uint32_t queueCall(const char* path, const char* interface, const char* member, GVariant* args,
                          const char* destination = nullptr);
  bool hasOutput() const { return !out_.empty(); }
  // Writes as much of the queued output as the socket takes now.
  void flush();

  // Waits until the socket is readable (or writable, when wantWrite) or
  // `until`. Only the socket is touched, so the owner may wait without its
  // lock; `read` then takes what is there and hands every complete
  // incoming message to `received`, its header read (the message points
  // into the channel's buffer: it is valid during the call only).
  void wait(Clock::time_point until, bool wantWrite) const;
  void read(const std::function<void(const wire::Message&)>& received);

  bool closed() const { return fd_ < 0; }
  // Whether the application has hung up, seen without reading anything
  // (for channels nobody is waiting on).
  bool peerGone() const;
  // Lets the socket go now, though the channel object may live on.
  void shutdown() { close(); }

 private:
  explicit DirectChannel(int fd) : fd_(fd) {}
  void close();
  // On a bus anyone may call us: a caller is answered at once rather than
  // left waiting out its timeout.
  void answer(const wire::Message& call);

  int fd_;
  bool throughBus_ = false;
  std::string uniqueName_;
  std::uint32_t serial_ = 0;
  std::string out_;
  std::string in_;
};

}  // namespace tessel::atspi
