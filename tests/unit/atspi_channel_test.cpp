/*
 * Tests DirectChannel, a D-Bus connection driven by hand through queue, flush, wait and read,
 * against an EchoPeer served by GDBus on its own thread and main context. The peer either listens
 * on a unix socket in a fresh temporary directory or joins a private test bus. Each test queues
 * calls, then pumps the channel until the replies arrive. Every reply is checked both as
 * DirectChannel parsed it and as GDBus parses the same bytes. The cases cover large batches,
 * argument encoding written by the channel itself, a peer hanging up, routing through a bus, and
 * addresses that cannot be reached.
 */
#include "platform/atspi/atspi_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace tessel::atspi {
namespace {

using Clock = DirectChannel::Clock;

// A peer that answers Echo(s) -> (s), Describe(soiub) -> (s) with its
// arguments in words and Count(as) -> (u), and fails Vanish() as a vanished
// object would, served by GDBus on its own thread; Quit() closes the
// connection from the server's side.
class EchoPeer {
 public:
  // The server is created while the peer's own context is the thread default, so its sources
  // belong to that context and not the test thread's. If creation fails, server_ stays null,
  // ready() is false and no thread starts.
  EchoPeer() {
    dir_ = g_dir_make_tmp("channel-test-XXXXXX", nullptr);
    address_ = std::string("unix:path=") + dir_ + "/socket";
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    gchar* guid = g_dbus_generate_guid();
    server_ = g_dbus_server_new_sync(address_.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, nullptr);
    g_free(guid);
    g_main_context_pop_thread_default(context_);
    if (!server_) return;
    // Each accepted connection gets the Echo object registered on it before the loop thread starts
    // serving.
    g_signal_connect(server_, "new-connection", G_CALLBACK(&EchoPeer::onConnection), this);
    g_dbus_server_start(server_);
    run();
  }
  // The loop is quit and its thread joined before anything it uses is released. Only then are the
  // held connections unreferenced and the socket file and temporary directory removed.
  ~EchoPeer() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (server_) {
      g_dbus_server_stop(server_);
      g_object_unref(server_);
    }
    for (auto* c : connections_) g_object_unref(c);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    std::string socket = std::string(dir_) + "/socket";
    unlink(socket.c_str());
    rmdir(dir_);
    g_free(dir_);
  }
  bool ready() const { return server_ != nullptr; }
  const std::string& address() const { return address_; }

  // Serves the Echo object on a connection to a message bus instead, under
  // the connection's own name there.
  static std::unique_ptr<EchoPeer> onBus(const std::string& busAddress) {
    // The bus form skips the listening server, so server_ stays null and address_ empty; the peer
    // is reached only by its bus name.
    auto peer = std::unique_ptr<EchoPeer>(new EchoPeer(Bus{}));
    g_main_context_push_thread_default(peer->context_);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c) {
      // The handler is called directly, which registers the object and takes its own reference, so
      // the unref below leaves connections_ holding the connection.
      onConnection(nullptr, c, peer.get());
      // The bus assigns this unique name, and the tests use it as the destination of their calls.
      peer->busName_ = g_dbus_connection_get_unique_name(c);
      g_object_unref(c);
    }
    // The context is popped before run() because the loop thread pushes the same context as its
    // own default.
    g_main_context_pop_thread_default(peer->context_);
    peer->run();
    return peer;
  }
  const std::string& busName() const { return busName_; }

 private:
  struct Bus {};
  // A temporary directory is still made so the destructor's unlink, rmdir and g_free have a
  // directory to act on.
  explicit EchoPeer(Bus) {
    dir_ = g_dir_make_tmp("channel-test-XXXXXX", nullptr);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
  }
  void run() {
    // The loop runs with the peer's context as this thread's default, so method calls on
    // connections created under that context are dispatched here.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  // Returning TRUE claims the connection. The introspection data is parsed again for each
  // connection and released once the object is registered.
  static gboolean onConnection(GDBusServer*, GDBusConnection* connection, gpointer data) {
    auto* self = static_cast<EchoPeer*>(data);
    static const char* xml =
        "<node><interface name='org.example.Echo'>"
        "<method name='Echo'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
        "<method name='Describe'><arg type='s' direction='in'/><arg type='o' direction='in'/>"
        "<arg type='i' direction='in'/><arg type='u' direction='in'/><arg type='b' direction='in'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='Count'><arg type='as' direction='in'/><arg type='u' direction='out'/></method>"
        "<method name='Vanish'/><method name='Quit'/></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&EchoPeer::onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/test", info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The extra reference keeps the connection alive until the destructor, even after a client
    // disconnects.
    self->connections_.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
    return TRUE;
  }
  // Dispatches on the method name alone. Any name other than Echo, Describe, Count and Vanish
  // (only Quit, per the XML) gets an empty reply and then closes the connection from the server's
  // side.
  static void onCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string m = method;
    if (m == "Echo") {
      const gchar* text = nullptr;
      // "&s" borrows the text from parameters, so nothing is freed here.
      g_variant_get(parameters, "(&s)", &text);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text));
    } else if (m == "Describe") {
      const gchar *text = nullptr, *path = nullptr;
      gint32 i = 0;
      guint32 u = 0;
      gboolean b = FALSE;
      g_variant_get(parameters, "(&s&oiub)", &text, &path, &i, &u, &b);
      // For example, ("abc", "/x", -5, 7, TRUE) yields "abc /x -5 7 true".
      std::string words = std::string(text) + " " + path + " " + std::to_string(i) + " " + std::to_string(u) + " " +
                          (b ? "true" : "false");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", words.c_str()));
    } else if (m == "Count") {
      // Only the number of elements is returned, so a wrongly encoded array shows up as a wrong
      // count.
      GVariant* list = g_variant_get_child_value(parameters, 0);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u)", static_cast<guint32>(g_variant_n_children(list))));
      g_variant_unref(list);
    } else if (m == "Vanish") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", "gone");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    }
  }

  gchar* dir_;
  std::string address_;
  std::string busName_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusServer* server_ = nullptr;
  std::vector<GDBusConnection*> connections_;
  std::thread thread_;
};

// Builds a call to /test on org.example.Echo with no destination, which suits a peer-to-peer
// socket. The body is set only when args are given.
GDBusMessage* call(const char* method, GVariant* args = nullptr) {
  GDBusMessage* m = g_dbus_message_new_method_call(nullptr, "/test", "org.example.Echo", method);
  if (args) g_dbus_message_set_body(m, args);
  return m;
}

// Pumps until `done` or a hang guard runs out.
void pump(DirectChannel& channel, std::map<std::uint32_t, GDBusMessage*>& replies, std::size_t want) {
  // Each turn writes pending output, waits at most 100 ms (telling wait whether output is still
  // pending), then hands every complete message to the callback. The caller owns the stored
  // replies and must unref them.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (replies.size() < want && !channel.closed() && Clock::now() < until) {
    channel.flush();
    channel.wait(Clock::now() + std::chrono::milliseconds(100), channel.hasOutput());
    channel.read([&](const wire::Message& message) {
      // Kept in GDBus's reading of the same bytes, which must agree with
      // the header read here.
      GDBusMessage* m = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(const_cast<char*>(message.bytes.data())),
                                                     message.bytes.size(), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
      // A failed ASSERT here only leaves the lambda; the pump loop itself carries on.
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(static_cast<int>(message.type), static_cast<int>(g_dbus_message_get_message_type(m)));
      EXPECT_EQ(message.replySerial, g_dbus_message_get_reply_serial(m));
      // Method returns and errors are keyed by the serial they answer. Signals and incoming calls
      // are released at once.
      if (message.type == wire::Message::methodReturn || message.type == wire::Message::error)
        replies[message.replySerial] = m;
      else
        g_object_unref(m);
    });
  }
}

TEST(DirectChannel, ManyCallsInOneBatchAreAnsweredEachToItsSerial) {
  EchoPeer peer;
  ASSERT_TRUE(peer.ready());
  // An address that carries an extra guid key beside the path still connects and authenticates.
  auto channel = DirectChannel::open(peer.address() + ",guid=0123");
  ASSERT_NE(channel, nullptr) << "connects and authenticates";

  std::map<std::uint32_t, std::string> sent;
  for (int i = 0; i < 500; ++i) {
    // Long enough that the batch spans many socket reads.
    std::string text = "call " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 7) * 100, 'x');
    GDBusMessage* m = call("Echo", g_variant_new("(s)", text.c_str()));
    // queue returns the serial it assigned, never 0 on success. The test keeps no reference to the
    // message.
    std::uint32_t serial = channel->queue(m);
    g_object_unref(m);
    ASSERT_NE(serial, 0u);
    sent[serial] = text;
  }
  GDBusMessage* m = call("Vanish");
  std::uint32_t vanish = channel->queue(m);
  g_object_unref(m);

  std::map<std::uint32_t, GDBusMessage*> replies;
  // The count includes one more reply for Vanish, which answers with an error.
  pump(*channel, replies, sent.size() + 1);
  ASSERT_EQ(replies.size(), sent.size() + 1);
  for (const auto& [serial, text] : sent) {
    const gchar* echoed = nullptr;
    g_variant_get(g_dbus_message_get_body(replies[serial]), "(&s)", &echoed);
    EXPECT_EQ(echoed, text) << serial;
  }
  GError* error = nullptr;
  ASSERT_EQ(g_dbus_message_get_message_type(replies[vanish]), G_DBUS_MESSAGE_TYPE_ERROR);
  g_dbus_message_to_gerror(replies[vanish], &error);
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) << error->message;
  g_error_free(error);
  for (auto& [serial, reply] : replies) g_object_unref(reply);
}

// Calls written straight in the wire format arrive as GDBus would have
// sent them: each kind of argument, none at all, texts whose lengths need
// padding, and arguments it leaves to GDBus.
TEST(DirectChannel, CallsWrittenHereReachThePeerIntact) {
  EchoPeer peer;
  ASSERT_TRUE(peer.ready());
  // queueCall writes the message itself instead of taking a GDBusMessage, so the peer's decoding
  // checks the channel's encoding.
  auto channel = DirectChannel::open(peer.address());
  ASSERT_NE(channel, nullptr);
  struct Case {
    const char* method;
    GVariant* args;
    std::string expected;
  };
  // The first Describe mixes non-ASCII text, a negative int and an unsigned value beyond the
  // signed range. The second sends an empty string and the root path, which is why its expected
  // text begins with a space.
  std::vector<Case> cases = {
      {"Describe", g_variant_new("(soiub)", "héllo ✓", "/org/a11y/atspi/accessible/12", -5, 4000000000u, TRUE),
       "héllo ✓ /org/a11y/atspi/accessible/12 -5 4000000000 true"},
      {"Describe", g_variant_new("(soiub)", "", "/", 0, 0u, FALSE), " / 0 0 false"},
      {"Echo", g_variant_new("(s)", "abc"), "abc"},
      {"Echo", g_variant_new("(s)", "abcd"), "abcd"},
      {"Echo", g_variant_new("(s)", "abcdefgh"), "abcdefgh"},
      {"Count", g_variant_new_parsed("(['a', 'b', 'c'],)"), "3"},
  };
  std::map<std::uint32_t, std::string> expected;
  for (auto& c : cases) {
    std::uint32_t serial = channel->queueCall("/test", "org.example.Echo", c.method, c.args);
    ASSERT_NE(serial, 0u) << c.method;
    expected[serial] = c.expected;
  }
  // With null arguments the call goes out with an empty body, and Vanish still answers with its
  // error.
  std::uint32_t vanish = channel->queueCall("/test", "org.example.Echo", "Vanish", nullptr);
  std::map<std::uint32_t, GDBusMessage*> replies;
  pump(*channel, replies, expected.size() + 1);
  ASSERT_EQ(replies.size(), expected.size() + 1);
  for (const auto& [serial, text] : expected) {
    GDBusMessage* reply = replies[serial];
    ASSERT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_METHOD_RETURN) << text;
    GVariant* body = g_dbus_message_get_body(reply);
    std::string got;
    // Count answers (u) and the others answer (s); both are turned into text so every case
    // compares the same way.
    if (g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      const gchar* s = nullptr;
      g_variant_get(body, "(&s)", &s);
      got = s;
    } else {
      guint32 u = 0;
      g_variant_get(body, "(u)", &u);
      got = std::to_string(u);
    }
    EXPECT_EQ(got, text);
  }
  EXPECT_EQ(g_dbus_message_get_message_type(replies[vanish]), G_DBUS_MESSAGE_TYPE_ERROR) << "a call without arguments";
  for (auto& [serial, reply] : replies) g_object_unref(reply);
}

TEST(DirectChannel, APeerThatHangsUpClosesTheChannel) {
  EchoPeer peer;
  ASSERT_TRUE(peer.ready());
  auto channel = DirectChannel::open(peer.address());
  ASSERT_NE(channel, nullptr);
  GDBusMessage* m = call("Quit");
  channel->queue(m);
  g_object_unref(m);
  std::map<std::uint32_t, GDBusMessage*> replies;
  // Only Quit's reply can arrive, so the loop ends when the channel notices the hang-up, or when
  // the guard runs out.
  pump(*channel, replies, 2);  // more than will ever come
  EXPECT_TRUE(channel->closed());
  GDBusMessage* after = call("Echo", g_variant_new("(s)", "late"));
  // A closed channel refuses new work by returning serial 0.
  EXPECT_EQ(channel->queue(after), 0u) << "nothing is queued on a closed channel";
  g_object_unref(after);
  for (auto& [serial, reply] : replies) g_object_unref(reply);
}

// Through a message bus: the channel greets the bus, names each call's
// destination, and hears the bus itself answer for a name nobody has.
TEST(DirectChannel, ReachesApplicationsThroughAMessageBus) {
  // GTestDBus starts a private bus daemon. It is stopped only after the inner scope has destroyed
  // the peer and the channel, so their connections end while the bus is still up.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  const std::string address = g_test_dbus_get_bus_address(bus);
  {
    auto peer = EchoPeer::onBus(address);
    ASSERT_FALSE(peer->busName().empty());
    // openBus must complete the greeting with the bus; throughBus then reports that calls are
    // routed by destination.
    auto channel = DirectChannel::openBus(address);
    ASSERT_NE(channel, nullptr) << "the bus greets the channel";
    EXPECT_TRUE(channel->throughBus());
    std::uint32_t echo = channel->queueCall("/test", "org.example.Echo", "Echo", g_variant_new("(s)", "via the bus"),
                                            peer->busName().c_str());
    // No one holds ":1.9999", so the bus daemon itself answers with ServiceUnknown, as the sender
    // check below shows.
    std::uint32_t nobody =
        channel->queueCall("/test", "org.example.Echo", "Echo", g_variant_new("(s)", "lost"), ":1.9999");
    // Arguments the channel leaves to GDBus carry their destination too.
    std::uint32_t count = channel->queueCall("/test", "org.example.Echo", "Count",
                                             g_variant_new_parsed("(['a', 'b'],)"), peer->busName().c_str());
    std::map<std::uint32_t, GDBusMessage*> replies;
    pump(*channel, replies, 3);
    ASSERT_EQ(replies.size(), 3u);
    const gchar* text = nullptr;
    g_variant_get(g_dbus_message_get_body(replies[echo]), "(&s)", &text);
    EXPECT_STREQ(text, "via the bus");
    // The bus stamps each message with its sender, so the echo's reply carries the peer's unique
    // name.
    EXPECT_EQ(g_dbus_message_get_sender(replies[echo]), peer->busName());
    guint32 n = 0;
    g_variant_get(g_dbus_message_get_body(replies[count]), "(u)", &n);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(g_dbus_message_get_message_type(replies[nobody]), G_DBUS_MESSAGE_TYPE_ERROR);
    EXPECT_STREQ(g_dbus_message_get_error_name(replies[nobody]), "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_STREQ(g_dbus_message_get_sender(replies[nobody]), "org.freedesktop.DBus");
    for (auto& [serial, reply] : replies) g_object_unref(reply);

    // Others on the bus that call us are answered while we read, not left
    // waiting: a ping as a ping, anything else as a method we lack.
    ASSERT_FALSE(channel->uniqueName().empty());
    std::atomic<bool> done{false};
    std::string pinged, called;
    // This thread calls the channel's unique name while the main thread keeps pumping. Any answer
    // must therefore come from inside read, because the read callback below ignores every message.
    std::thread caller([&] {
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      auto ask = [&](const char* iface, const char* method) {
        GError* error = nullptr;
        // Each call waits up to 5000 ms. The result is "answered" on success, otherwise the remote
        // error name, or the local error message when there is none.
        GVariant* r = g_dbus_connection_call_sync(c, channel->uniqueName().c_str(), "/", iface, method, nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (r) g_variant_unref(r);
        if (!error) return std::string("answered");
        gchar* remote = g_dbus_error_get_remote_error(error);
        std::string out = remote ? remote : error->message;
        g_free(remote);
        g_error_free(error);
        return out;
      };
      pinged = ask("org.freedesktop.DBus.Peer", "Ping");
      called = ask("org.example.Anything", "Do");
      g_object_unref(c);
      done = true;
    });
    // The loop pumps until the caller thread has finished both calls, or until 8 seconds pass, so
    // a missing answer cannot hang the test.
    auto until = Clock::now() + std::chrono::seconds(8);
    while (!done && Clock::now() < until) {
      channel->flush();
      channel->wait(Clock::now() + std::chrono::milliseconds(20), channel->hasOutput());
      channel->read([](const wire::Message&) {});
    }
    caller.join();
    EXPECT_EQ(pinged, "answered");
    EXPECT_EQ(called, "org.freedesktop.DBus.Error.UnknownMethod");
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

TEST(DirectChannel, APeerThatIsNotABusIsNotTakenForOne) {
  EchoPeer peer;
  ASSERT_TRUE(peer.ready());
  // openBus returns null when the greeting fails, rather than a channel that is not routed through
  // a bus.
  EXPECT_EQ(DirectChannel::openBus(peer.address()), nullptr) << "an application's socket does not answer Hello";
}

TEST(DirectChannel, AddressesItCannotReach) {
  // Each of these addresses makes open return null instead of a channel.
  for (const char* address :
       {"tcp:host=localhost,port=1", "unix:path=/nonexistent/socket", "unix:", "", "unix:tmpdir=/tmp"}) {
    EXPECT_EQ(DirectChannel::open(address), nullptr) << address;
  }
}

}  // namespace
}  // namespace tessel::atspi
