#include "platform/x11/atspi_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace tessel::x11 {
namespace {

using Clock = DirectChannel::Clock;

// A peer that answers Echo(s) -> (s) and fails Vanish() as a vanished
// object would, served by GDBus on its own thread; Quit() closes the
// connection from the server's side.
class EchoPeer {
 public:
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
    g_signal_connect(server_, "new-connection", G_CALLBACK(&EchoPeer::onConnection), this);
    g_dbus_server_start(server_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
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

 private:
  static gboolean onConnection(GDBusServer*, GDBusConnection* connection, gpointer data) {
    auto* self = static_cast<EchoPeer*>(data);
    static const char* xml =
        "<node><interface name='org.example.Echo'>"
        "<method name='Echo'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
        "<method name='Vanish'/><method name='Quit'/></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&EchoPeer::onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/test", info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    self->connections_.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
    return TRUE;
  }
  static void onCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string m = method;
    if (m == "Echo") {
      const gchar* text = nullptr;
      g_variant_get(parameters, "(&s)", &text);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text));
    } else if (m == "Vanish") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", "gone");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    }
  }

  gchar* dir_;
  std::string address_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusServer* server_ = nullptr;
  std::vector<GDBusConnection*> connections_;
  std::thread thread_;
};

GDBusMessage* call(const char* method, GVariant* args = nullptr) {
  GDBusMessage* m = g_dbus_message_new_method_call(nullptr, "/test", "org.example.Echo", method);
  if (args) g_dbus_message_set_body(m, args);
  return m;
}

// Pumps until `done` or a hang guard runs out.
void pump(DirectChannel& channel, std::map<std::uint32_t, GDBusMessage*>& replies, std::size_t want) {
  auto until = Clock::now() + std::chrono::seconds(10);
  while (replies.size() < want && !channel.closed() && Clock::now() < until) {
    channel.flush();
    channel.wait(Clock::now() + std::chrono::milliseconds(100), channel.hasOutput());
    channel.read([&](GDBusMessage* m) {
      if (g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
          g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_ERROR)
        replies[g_dbus_message_get_reply_serial(m)] = G_DBUS_MESSAGE(g_object_ref(m));
    });
  }
}

TEST(DirectChannel, ManyCallsInOneBatchAreAnsweredEachToItsSerial) {
  EchoPeer peer;
  ASSERT_TRUE(peer.ready());
  auto channel = DirectChannel::open(peer.address() + ",guid=0123");
  ASSERT_NE(channel, nullptr) << "connects and authenticates";

  std::map<std::uint32_t, std::string> sent;
  for (int i = 0; i < 500; ++i) {
    // Long enough that the batch spans many socket reads.
    std::string text = "call " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 7) * 100, 'x');
    GDBusMessage* m = call("Echo", g_variant_new("(s)", text.c_str()));
    std::uint32_t serial = channel->queue(m);
    g_object_unref(m);
    ASSERT_NE(serial, 0u);
    sent[serial] = text;
  }
  GDBusMessage* m = call("Vanish");
  std::uint32_t vanish = channel->queue(m);
  g_object_unref(m);

  std::map<std::uint32_t, GDBusMessage*> replies;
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

TEST(DirectChannel, APeerThatHangsUpClosesTheChannel) {
  EchoPeer peer;
  ASSERT_TRUE(peer.ready());
  auto channel = DirectChannel::open(peer.address());
  ASSERT_NE(channel, nullptr);
  GDBusMessage* m = call("Quit");
  channel->queue(m);
  g_object_unref(m);
  std::map<std::uint32_t, GDBusMessage*> replies;
  pump(*channel, replies, 2);  // more than will ever come
  EXPECT_TRUE(channel->closed());
  GDBusMessage* after = call("Echo", g_variant_new("(s)", "late"));
  EXPECT_EQ(channel->queue(after), 0u) << "nothing is queued on a closed channel";
  g_object_unref(after);
  for (auto& [serial, reply] : replies) g_object_unref(reply);
}

TEST(DirectChannel, AddressesItCannotReach) {
  for (const char* address : {"tcp:host=localhost,port=1", "unix:path=/nonexistent/socket", "unix:", "",
                              "unix:tmpdir=/tmp"}) {
    EXPECT_EQ(DirectChannel::open(address), nullptr) << address;
  }
}

}  // namespace
}  // namespace tessel::x11
