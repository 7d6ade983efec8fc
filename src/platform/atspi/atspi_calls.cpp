// Calls to applications: sent as part of an element's read or one-off,
// their replies taken off the bus connection or an application's channel,
// and the waits for them.
#include <algorithm>
#include <cstring>

#include "platform/atspi/atspi_reads.h"

namespace tessel::atspi {

// Sends AT-SPI calls for element reads and for one-off calls, and matches their replies. Each call
// is either queued on an application's DirectChannel or sent as a GDBus message on the bus
// connection, then recorded in the locked Calls state's pending map under (route, serial). Replies
// reach takeReply from the GDBus filter onMessage, or from whichever thread pumps a channel inside
// await. Each answered reply lowers its read's pending count; at zero, a full read moves to its
// next phase or finishes. expire fails calls past their deadlines, fail answers every call of a
// route that closed, and the destructor removes the filters added by watch.
ReadEngine::~ReadEngine() {
  watched_.with([](auto& watched) {
    for (const auto& [connection, id] : watched) g_dbus_connection_remove_filter(connection.get(), id);
  });
}

// Installs onMessage as a filter with this engine as its data, so every message arriving on the
// connection is offered to takeReply. A reference to the connection is kept with the filter id, so
// that the destructor removes the filter from a live object.
void ReadEngine::watch(GDBusConnection* connection) {
  guint id = g_dbus_connection_add_filter(connection, &ReadEngine::onMessage, this, nullptr);
  Connection kept(G_DBUS_CONNECTION(g_object_ref(connection)), g_object_unref);
  watched_.with([&](auto& watched) {
    // Connections that closed take no more replies: let them go.
    std::erase_if(watched, [](const auto& w) { return g_dbus_connection_is_closed(w.first.get()); });
    watched.emplace_back(std::move(kept), id);
  });
}

// Shuts down and fails the channels whose application has gone, and returns their names. A channel
// counts as gone when it has closed, or when its peer hung up, unless it is `keep`'s channel or
// another thread is pumping. fail answers its pending calls with invalidUIElement now rather than
// at their deadlines.
std::vector<std::string> ReadEngine::dropGone(const AtspiBus::Channels& channels, const std::string& keep) {
  std::vector<std::string> gone;
  auto calls = calls_.lock();
  for (const auto& [name, channel] : channels) {
    // A channel being pumped is not peeked at: its bytes are the pump's.
    if (channel && (channel->closed() || (name != keep && !calls->pumping && channel->peerGone()))) {
      channel->shutdown();
      fail(*calls, channel.get());
      gone.push_back(name);
    }
  }
  return gone;
}

// ---- one-off calls ---------------------------------------------------------------

Var ReadEngine::call(const Element& e, const char* iface, const char* method, GVariant* args, const char* replyType,
                     AxError* error) {
  // With no bus name there is nothing to call; the args reference, possibly floating, is sunk and
  // dropped because no call will take it.
  if (e.bus.empty()) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    *error = E::attributeUnsupported;
    return {};
  }
  // The route picks the transport: a channel goes through callOnChannel and the engine's pump;
  // otherwise a blocking GDBus call on the bus connection, using the timeout captured in the
  // route.
  Route route = bus_.routeFor(e.bus);
  if (route.channel) return callOnChannel(e, route, iface, method, args, replyType, error);
  // With neither a channel nor a bus connection the application cannot be reached, so the result
  // is cannotComplete rather than attributeUnsupported.
  if (!route.bus) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    *error = E::cannotComplete;
    return {};
  }
  return AtspiBus::callOn(route.bus.get(), e.bus.c_str(), e.path.c_str(), iface, method, args, replyType,
                          route.timeoutMs, error);
}

// Makes a fresh read into a single-call read. Phase 3 is the last phase answered advances to, and
// a deadline of now lets deadlineFor's value replace it. The extra pending count keeps the read
// from finishing inside send if sending fails at once. The holdReleased answer then drops that
// count, so the read completes when the value's reply, or its failure, arrives.
void ReadEngine::sendOneOff(Calls& c, const std::shared_ptr<ElementRead>& n, const char* iface, const char* method,
                            GVariant* args, const char* replyType) {
  n->oneOff = true;
  n->started = true;
  n->phase = 3;
  n->startedAt = n->deadline = Clock::now();
  ++n->pending;  // held while the call goes out
  send(c, n, CallFor::valueCall(), iface, method, args, replyType);
  answered(c, Pending{n, CallFor::holdReleased(), "", {}}, {}, E::success);
}

Var ReadEngine::callOnChannel(const Element& e, const Route& route, const char* iface, const char* method,
                              GVariant* args, const char* replyType, AxError* error) {
  // A copy of the route without its bus connection, so the read goes out on the channel; the
  // timeout is copied because this brace initialisation sets only the first two fields.
  Route channelOnly{nullptr, route.channel};
  channelOnly.timeoutMs = route.timeoutMs;
  auto n = newRead(e, false, channelOnly, nullptr);
  {
    auto calls = calls_.lock();
    sendOneOff(*calls, n, iface, method, args, replyType);
  }
  // Pumps the channel, or waits on the pumping thread, until the single call is answered, failed
  // or expired.
  await(n);
  // An error reply, a body of the wrong type, a closed channel or an expired deadline each end up
  // here as the call's error.
  if (n->valueError != E::success) {
    *error = n->valueError;
    return {};
  }
  return n->raw;
}

// One method on one element with several argument tuples; for example, three tuples give three
// calls and three results in the same order.
std::vector<Var> ReadEngine::callTogether(const Element& e, const char* iface, const char* method,
                                          const std::vector<GVariant*>& args, const char* replyType, AxError* error) {
  std::vector<std::pair<Element, GVariant*>> calls;
  calls.reserve(args.size());
  for (auto* a : args) calls.emplace_back(e, a);
  return callTogether(calls, iface, method, replyType, error);
}

// Results follow the order of `calls`, with a null Var for each call that failed; `error` ends up
// holding the last failure seen.
std::vector<Var> ReadEngine::callTogether(const std::vector<std::pair<Element, GVariant*>>& calls, const char* iface,
                                          const char* method, const char* replyType, AxError* error) {
  std::vector<Var> out;
  // Together only where every element answers on the same socket.
  Route route = calls.empty() || calls.front().first.bus.empty() ? Route{} : bus_.routeFor(calls.front().first.bus);
  // Only a first element whose application has a channel lets the calls go together; an empty list
  // or an element without a bus gets an empty Route, and so the one-by-one path.
  bool together = route.channel != nullptr;
  // Every element must share the first element's bus name, because the route belongs to that bus;
  // a single mismatch sends all the calls one by one.
  for (const auto& [e, a] : calls) together = together && e.bus == calls.front().first.bus;
  if (!together) {
    for (const auto& [e, a] : calls) out.push_back(call(e, iface, method, a, replyType, error));
    return out;
  }
  std::vector<std::shared_ptr<ElementRead>> reads;
  {
    // Every call is queued under one lock before any is awaited, so they leave in one flush and
    // their replies are waited for together instead of one round trip each.
    auto locked = calls_.lock();
    for (const auto& [e, a] : calls) {
      auto n = newRead(e, false, route, nullptr);
      sendOneOff(*locked, n, iface, method, a, replyType);
      reads.push_back(std::move(n));
    }
  }
  // Awaiting in order is enough: the pumping done in one await also takes the later reads' replies
  // off the channel.
  for (const auto& n : reads) {
    await(n);
    if (n->valueError != E::success) *error = n->valueError;
    out.push_back(n->valueError == E::success ? n->raw : Var());
  }
  return out;
}

// GetState returns the state set as an array of 32-bit words, and the state is bit state%32 of
// word state/32; state 35, for example, is bit 3 of word 1. A failed call, a negative state or a
// word past the end of the array counts as not set.
bool ReadEngine::hasState(const Element& e, int state) {
  AxError error = E::success;
  auto reply = call(e, kAccessible, "GetState", nullptr, "(au)", &error);
  if (!reply) return false;
  GVariant* words = g_variant_get_child_value(reply.get(), 0);
  gsize n = 0;
  const guint32* w = static_cast<const guint32*>(g_variant_get_fixed_array(words, &n, sizeof(guint32)));
  bool on = state >= 0 && static_cast<gsize>(state / 32) < n && (w[state / 32] >> (state % 32)) & 1u;
  g_variant_unref(words);
  return on;
}

// ---- replies ---------------------------------------------------------------------

GDBusMessage* ReadEngine::onMessage(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                    gpointer data) {
  // Filters run for every message in both directions; outgoing ones pass untouched. Returning null
  // drops a reply this engine claimed, after releasing the reference the filter was handed;
  // anything else goes on to GDBus.
  if (!incoming) return message;
  auto* self = static_cast<ReadEngine*>(data);
  {
    auto calls = self->calls_.lock();
    if (!self->takeReply(*calls, connection, message)) return message;  // not ours: GDBus's own calls
  }
  g_object_unref(message);
  return nullptr;
}

// Serials are unique only per route, so the pending key pairs the route with the reply serial; a
// claimed call is removed, so a second reply with the same serial is ignored.
std::optional<Pending> ReadEngine::claim(Calls& c, const void* route, guint32 replySerial) {
  auto it = c.pending.find({route, replySerial});
  if (it == c.pending.end()) return std::nullopt;
  Pending p = std::move(it->second);
  c.pending.erase(it);
  return p;
}

// A GDBus message counts only if it is a return or an error whose reply serial is pending on this
// connection; anything else is left to GDBus.
bool ReadEngine::takeReply(Calls& c, const void* route, GDBusMessage* message) {
  auto type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return false;
  auto p = claim(c, route, g_dbus_message_get_reply_serial(message));
  if (!p) return false;
  if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
    ErrorHolder e;
    g_dbus_message_to_gerror(message, &e.error);
    answered(c, *p, {}, errorFor(e.error));
    return true;
  }
  GVariant* b = g_dbus_message_get_body(message);
  Var raw = b ? Var(g_variant_ref(b), g_variant_unref) : Var();
  // A body that is not of the expected type fails the call; one-off calls keep the GVariant
  // itself, while reads get the body converted to wire values.
  if (p->replyType && !holds(raw, G_VARIANT_TYPE(p->replyType))) {
    answered(c, *p, {}, E::failure);
  } else if (p->read->oneOff) {
    answered(c, *p, {}, E::success, std::move(raw));
  } else {
    answered(c, *p, wire::fromVariant(b), E::success);
  }
  return true;
}

void ReadEngine::takeReply(Calls& c, const DirectChannel* route, const wire::Message& message) {
  if (message.type != wire::Message::methodReturn && message.type != wire::Message::error) return;
  if (route->throughBus()) {
    // On the bus anyone may write to us: a reply counts only from the
    // application asked, or from the bus about it.
    auto it = c.pending.find({route, message.replySerial});
    if (it == c.pending.end()) return;
    const std::string& asked = it->second.read->bus;
    // The sender is checked only when the name asked is a unique name (starting with ':'); replies
    // from a well-known name come from its owner's unique name, so any sender is accepted for it.
    if (message.sender != asked && message.sender != "org.freedesktop.DBus" && asked.rfind(':', 0) == 0) return;
  }
  auto p = claim(c, route, message.replySerial);
  if (!p) return;
  if (message.type == wire::Message::error) {
    answered(c, *p, {}, errorForName(message.errorName));
    return;
  }
  if (p->replyType && !wire::signatureIs(message.signature, p->replyType)) {
    answered(c, *p, {}, E::failure);
    return;
  }
  // One-off calls need a GVariant, so GDBus parses the raw message bytes again; if it cannot, the
  // call still succeeds with a null value when no reply type was asked for.
  if (p->read->oneOff) {
    Var raw;
    GDBusMessage* g = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(const_cast<char*>(message.bytes.data())),
                                                   message.bytes.size(), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    if (g) {
      if (GVariant* b = g_dbus_message_get_body(g)) raw = Var(g_variant_ref(b), g_variant_unref);
      g_object_unref(g);
    }
    answered(c, *p, {}, g || !p->replyType ? E::success : E::failure, std::move(raw));
    return;
  }
  // A read's reply is decoded from the wire body; a body that does not decode fails the call.
  auto body = wire::body(message);
  if (body)
    answered(c, *p, std::move(*body), E::success);
  else
    answered(c, *p, {}, E::failure);
}

// Stores one reply in the read according to what the call was for, then lowers the read's pending
// count. At zero, a full read whose role was read goes through its phases up to 3, stopping at the
// first phase where ask sends more calls; otherwise the read finishes.
void ReadEngine::answered(Calls& c, const Pending& p, wire::Value body, AxError error, Var raw) {
  ElementRead& n = *p.read;
  if (p.what.kind == CallFor::actionName) {
    auto i = static_cast<std::size_t>(p.what.index);
    if (body[0].type == 's' && i < n.actionNames.size()) {
      n.actionNames[i] = body[0].text;
      // Action names are remembered per bus under their localized name, up to
      // kRememberedActionNames entries; emplace keeps the first name stored for a localized name.
      auto& known = c.ownActionNamesOfBus[n.bus];
      if (i < n.localizedNames.size() && known.size() < kRememberedActionNames)
        known.emplace(n.localizedNames[i], body[0].text);
    }
  } else if (p.what.kind == CallFor::reply) {
    n.reply[static_cast<std::size_t>(p.what.index)] = std::move(body);
    n.error[static_cast<std::size_t>(p.what.index)] = error;
  } else if (p.what.kind == CallFor::value) {
    n.value = std::move(body);
    n.raw = std::move(raw);
    n.valueError = error;
  }
  if (--n.pending > 0) return;
  while (n.full && n.error[kRole] == E::success && n.phase < 3) {
    ++n.phase;
    if (ask(c, n.phase, p.read)) return;
  }
  finish(c, n);
}

// ---- sending ---------------------------------------------------------------------

Clock::time_point ReadEngine::deadlineFor(Calls& c, const ElementRead& n, const char* method) {
  // Each call gets the read's timeout from now. GetChildren also gets kListingAllowancePerChild
  // for each child counted or expected, capped at kLongestListingAllowance: with 400 children, 400
  // allowances unless the cap is smaller. That deadline also becomes the bus's long-call deadline.
  auto now = Clock::now();
  auto deadline = now + std::chrono::milliseconds(n.timeoutMs);
  // The bus's long-call deadline only moves later; once it has passed, the max below simply gives
  // the new call's own deadline.
  auto& longCall = c.longCallDeadlineOfBus[n.bus];
  // Listing a long list is one call that takes its time (GTK 3 walks the
  // list for each child it hands out): an application busy with it is not
  // hung, and a listing given up on would only be asked for again.
  if (std::int64_t listed = std::max<std::int64_t>(n.childCount(), n.expectedChildren);
      std::strcmp(method, "GetChildren") == 0 && listed > 0) {
    deadline += std::min(kListingAllowancePerChild * listed, kLongestListingAllowance);
    longCall = std::max(longCall, deadline);
  }
  // Behind a long call still under way, a call waits its turn.
  return std::max(deadline, longCall);
}

void ReadEngine::send(Calls& c, const std::shared_ptr<ElementRead>& n, CallFor what, const char* iface,
                      const char* method, GVariant* args, const char* replyType) {
  guint32 serial = 0;
  ErrorHolder e;
  // Counted before sending, because a failure below answers the call, and answering lowers the
  // count.
  ++n->pending;
  if (n->walk) ++n->walk->calls;
  if (n->channel) {
    // Queued: the thread that waits for replies writes them in a batch.
    serial = n->channel->queueCall(n->path.c_str(), iface, method, args,
                                   n->channel->throughBus() ? n->bus.c_str() : nullptr);
    if (serial == 0) {
      answered(c, Pending{n, what, replyType, Clock::now()}, {}, E::invalidUIElement);
      return;
    }
    auto deadline = deadlineFor(c, *n, method);
    n->deadline = std::max(n->deadline, deadline);
    c.pending[{n->channel.get(), serial}] = Pending{n, what, replyType, deadline};
    return;
  }
  // GDBus assigns the serial when sending; nothing waits here, because the reply comes back
  // through the onMessage filter.
  GDBusMessage* message = g_dbus_message_new_method_call(n->bus.c_str(), n->path.c_str(), iface, method);
  if (args) g_dbus_message_set_body(message, args);
  bool sent =
      g_dbus_connection_send_message(n->connection.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, &e.error);
  g_object_unref(message);
  if (!sent) {
    answered(c, Pending{n, what, replyType, Clock::now()}, {}, errorFor(e.error));
    return;
  }
  auto deadline = deadlineFor(c, *n, method);
  n->deadline = std::max(n->deadline, deadline);
  c.pending[{n->connection.get(), serial}] = Pending{n, what, replyType, deadline};
}

// The calls are collected before any is answered, because answering can send further calls, and
// those add entries to pending.
void ReadEngine::fail(Calls& c, const void* connection) {
  std::vector<Pending> lost;
  for (auto it = c.pending.begin(); it != c.pending.end();) {
    if (it->first.first == connection) {
      lost.push_back(std::move(it->second));
      it = c.pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& p : lost) answered(c, p, {}, E::invalidUIElement);
}

// Every call past its deadline, whatever read it belongs to, is answered with cannotComplete; the
// calls are collected first for the same reason as in fail.
void ReadEngine::expire(Calls& c) {
  auto now = Clock::now();
  std::vector<Pending> late;
  for (auto it = c.pending.begin(); it != c.pending.end();) {
    if (it->second.deadline <= now) {
      late.push_back(std::move(it->second));
      it = c.pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& p : late) answered(c, p, {}, E::cannotComplete);
}

// ---- waiting ---------------------------------------------------------------------

void ReadEngine::await(const std::shared_ptr<ElementRead>& n) {
  auto calls = calls_.lock();
  // A read not yet started is started here, in a queue of its own when it has none.
  if (!n->started) start(*calls, n, n->queue ? n->queue : std::make_shared<ReadQueue>());
  n->awaited = true;
  while (!n->complete) {
    // Wakes at the read's deadline or within 100 ms, whichever comes first, so a closed route or
    // an expiry is noticed even when no reply comes.
    auto wake = std::min(n->deadline, Clock::now() + std::chrono::milliseconds(100));
    if (n->channel && !calls->pumping) {
      // This thread moves the channel's bytes (one thread at a time);
      // others wait to be told their element is complete.
      calls->pumping = true;
      auto channel = n->channel;
      // Queued calls are written before waiting; when the socket did not take them all, the wait
      // also watches for room to write.
      channel->flush();
      bool wantWrite = channel->hasOutput();
      // The lock is released only during the poll, so other threads can queue calls and take GDBus
      // replies; pumping stays set, so no other thread pumps any channel meanwhile.
      calls.unlocked([&] { channel->wait(wake, wantWrite); });
      // Read runs with the lock held, and every complete reply, for any read on this channel, goes
      // through takeReply.
      channel->read([&](const wire::Message& m) { takeReply(*calls, channel.get(), m); });
      calls->pumping = false;
      // Each waiter rechecks whether its read is complete, and one of them may take over the
      // pumping next.
      readDone_.notify_all();
      // A channel that closed (the application quit) answers nothing more.
      if (channel->closed()) fail(*calls, channel.get());
    } else if (calls.waitUntil(readDone_, wake) == std::cv_status::timeout) {
      // The bus connection closing fails its calls the same way.
      if (n->connection && g_dbus_connection_is_closed(n->connection.get())) fail(*calls, n->connection.get());
    }
    // Once past this read's deadline, every expired call is answered, those of other reads
    // included.
    if (Clock::now() >= n->deadline) expire(*calls);
  }
}

}  // namespace tessel::atspi
