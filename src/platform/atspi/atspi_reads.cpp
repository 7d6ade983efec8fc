// Element reads as pipelined calls, and subtree reads as an explicit walk.
#include "platform/atspi/atspi_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace tessel::atspi {
namespace {

// Characters (code points) in UTF-8 text.
std::int64_t characters(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Var AtspiSession::callOnChannel(const Element& e, const std::shared_ptr<DirectChannel>& channel, const char* iface,
                  const char* method, GVariant* args, const char* replyType, AxError* error) {
  auto n = newRead(e, false, Route{nullptr, channel}, nullptr);
  n->oneOff = true;
  n->started = true;
  n->phase = 3;
  n->startedAt = n->deadline = Clock::now();
  {
    std::lock_guard<std::mutex> g(callMutex);
    ++n->pending;  // held while the call goes out
    send(n, CallFor::valueCall(), iface, method, args, replyType);
    answered(Pending{n, CallFor::holdReleased(), "", {}}, {}, E::success);
  }
  await(n);
  if (n->valueError != E::success) {
    *error = n->valueError;
    return {};
  }
  return n->raw;
}

std::shared_ptr<ElementRead> AtspiSession::newRead(const Element& e, bool full, const Route& route,
                                     std::shared_ptr<ReadQueue> queue) {
  auto n = std::make_shared<ElementRead>();
  n->bus = e.bus;
  n->path = e.path;
  n->full = full;
  n->connection = route.bus;
  n->channel = route.channel;
  n->oneByOne = route.propertiesOneByOne;
  n->hiddenHaveNoPlace = route.hiddenHaveNoPlace;
  n->saysWhatShows = route.saysWhatShows;
  n->actionsOneByOne = route.actionsOneByOne;
  n->queue = std::move(queue);
  return n;
}

AtspiSession::Route AtspiSession::routeOf(const ElementRead& n) {
  Route r{n.connection, n.channel, n.oneByOne, n.hiddenHaveNoPlace};
  r.actionsOneByOne = n.actionsOneByOne;
  r.saysWhatShows = n.saysWhatShows;
  return r;
}

GDBusMessage* AtspiSession::onMessage(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming) return message;
  auto* self = static_cast<AtspiSession*>(data);
  std::unique_lock<std::mutex> g(self->callMutex);
  if (!self->takeReply(connection, message)) return message;  // not ours: GDBus's own calls
  g.unlock();
  g_object_unref(message);
  return nullptr;
}

std::optional<Pending> AtspiSession::claim(const void* route, guint32 replySerial) {
  auto it = pending.find({route, replySerial});
  if (it == pending.end()) return std::nullopt;
  Pending p = std::move(it->second);
  pending.erase(it);
  return p;
}

bool AtspiSession::takeReply(const void* route, GDBusMessage* message) {
  auto type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return false;
  auto p = claim(route, g_dbus_message_get_reply_serial(message));
  if (!p) return false;
  if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
    ErrorHolder e;
    g_dbus_message_to_gerror(message, &e.error);
    answered(*p, {}, errorFor(e.error));
    return true;
  }
  GVariant* b = g_dbus_message_get_body(message);
  Var raw = b ? Var(g_variant_ref(b), g_variant_unref) : Var();
  if (p->replyType && !holds(raw, G_VARIANT_TYPE(p->replyType))) {
    answered(*p, {}, E::failure);
  } else if (p->read->oneOff) {
    answered(*p, {}, E::success, std::move(raw));
  } else {
    answered(*p, wire::fromVariant(b), E::success);
  }
  return true;
}

void AtspiSession::takeReply(const DirectChannel* route, const wire::Message& message) {
  if (message.type != wire::Message::methodReturn && message.type != wire::Message::error) return;
  if (route->throughBus()) {
    // On the bus anyone may write to us: a reply counts only from the
    // application asked, or from the bus about it.
    auto it = pending.find({route, message.replySerial});
    if (it == pending.end()) return;
    const std::string& asked = it->second.read->bus;
    if (message.sender != asked && message.sender != "org.freedesktop.DBus" && asked.rfind(':', 0) == 0) return;
  }
  auto p = claim(route, message.replySerial);
  if (!p) return;
  if (message.type == wire::Message::error) {
    answered(*p, {}, errorForName(message.errorName));
    return;
  }
  if (p->replyType && !wire::signatureIs(message.signature, p->replyType)) {
    answered(*p, {}, E::failure);
    return;
  }
  if (p->read->oneOff) {
    Var raw;
    GDBusMessage* g = g_dbus_message_new_from_blob(
        reinterpret_cast<guchar*>(const_cast<char*>(message.bytes.data())), message.bytes.size(),
        G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    if (g) {
      if (GVariant* b = g_dbus_message_get_body(g)) raw = Var(g_variant_ref(b), g_variant_unref);
      g_object_unref(g);
    }
    answered(*p, {}, g || !p->replyType ? E::success : E::failure, std::move(raw));
    return;
  }
  auto body = wire::body(message);
  if (body) answered(*p, std::move(*body), E::success);
  else answered(*p, {}, E::failure);
}

void AtspiSession::answered(const Pending& p, wire::Value body, AxError error, Var raw) {
  ElementRead& n = *p.read;
  if (p.what.kind == CallFor::actionName) {
    auto i = static_cast<std::size_t>(p.what.index);
    if (body[0].type == 's' && i < n.actionNames.size()) {
      n.actionNames[i] = body[0].text;
      auto& known = ownActionNamesOfBus[n.bus];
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
    if (ask(n.phase, p.read)) return;
  }
  finish(n);
}

void AtspiSession::finish(ElementRead& n) {
  n.complete = true;
  if (n.awaited) readDone.notify_all();
  if (!n.queue) return;
  --n.queue->inFlight;
  if (n.walk && !n.walk->ended && n.wantChildren && n.error[kRole] == E::success && n.reply[kChildren]) {
    TreeWalk& w = *n.walk;
    for (const auto& child : n.children()) {
      if (w.reads.size() >= w.readAhead) break;
      const Element* e = asElement(child);
      std::string key = e->key();
      if (w.reads.count(key)) continue;
      auto c = walkRead(n.walk, *e, n.depth + 1, routeOf(n), n.facts);
      w.reads.emplace(std::move(key), c);
      w.queue->waiting.push_back(std::move(c));
    }
  }
  startWaiting(*n.queue);
}

Clock::time_point AtspiSession::deadlineFor(const ElementRead& n, const char* method) {
  auto now = Clock::now();
  auto deadline = now + std::chrono::milliseconds(timeoutFor(n.bus));
  auto& longCall = longCallDeadlineOfBus[n.bus];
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

void AtspiSession::send(const std::shared_ptr<ElementRead>& n, CallFor what, const char* iface, const char* method, GVariant* args,
          const char* replyType) {
  guint32 serial = 0;
  ErrorHolder e;
  ++n->pending;
  if (n->walk) ++n->walk->calls;
  if (n->channel) {
    // Queued: the thread that waits for replies writes them in a batch.
    serial = n->channel->queueCall(n->path.c_str(), iface, method, args,
                                   n->channel->throughBus() ? n->bus.c_str() : nullptr);
    if (serial == 0) {
      answered(Pending{n, what, replyType, Clock::now()}, {}, E::invalidUIElement);
      return;
    }
    auto deadline = deadlineFor(*n, method);
    n->deadline = std::max(n->deadline, deadline);
    pending[{n->channel.get(), serial}] = Pending{n, what, replyType, deadline};
    return;
  }
  GDBusMessage* message = g_dbus_message_new_method_call(n->bus.c_str(), n->path.c_str(), iface, method);
  if (args) g_dbus_message_set_body(message, args);
  bool sent = g_dbus_connection_send_message(n->connection.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial,
                                             &e.error);
  g_object_unref(message);
  if (!sent) {
    answered(Pending{n, what, replyType, Clock::now()}, {}, errorFor(e.error));
    return;
  }
  auto deadline = deadlineFor(*n, method);
  n->deadline = std::max(n->deadline, deadline);
  pending[{n->connection.get(), serial}] = Pending{n, what, replyType, deadline};
}

void AtspiSession::fail(const void* connection) {
  std::vector<Pending> lost;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->first.first == connection) {
      lost.push_back(std::move(it->second));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& p : lost) answered(p, {}, E::invalidUIElement);
}

void AtspiSession::expire() {
  auto now = Clock::now();
  std::vector<Pending> late;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.deadline <= now) {
      late.push_back(std::move(it->second));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& p : late) answered(p, {}, E::cannotComplete);
}

bool AtspiSession::ask(int phase, const std::shared_ptr<ElementRead>& n) {
  // Held while the calls go out: one that fails at once must not
  // complete the element under us.
  ++n->pending;
  if (phase == 2) {
    // Leaves (half of a list's elements) need no call for their children.
    // A container that makes its children on demand is never asked for
    // them all: the walk finds the ones on screen.
    if (n->wantChildren && n->childCount() != 0 && !n->childrenOnScreenOnly())
      send(n, CallFor::replyOf(kChildren), kAccessible, "GetChildren", nullptr, "(a(so))");
    if (n->has(kComponent) && (!n->hiddenHaveNoPlace || n->state(atspi::State::showing))) {
      send(n, CallFor::replyOf(kExtents), kComponent, "GetExtents", g_variant_new("(u)", kCoordScreen), "((iiii))");
    }
    if (n->has(kAction) && n->actionsOneByOne) {
      send(n, CallFor::replyOf(kActions), kProperties, "Get", g_variant_new("(ss)", kAction, "NActions"), "(v)");
    } else if (n->has(kAction)) {
      send(n, CallFor::replyOf(kActions), kAction, "GetActions", nullptr, "(a(sss))");
    }
    std::string role = n->axRole();
    // A cell's value is the text it shows: a spreadsheet's cells also
    // answer a number, 0 for an empty cell or one holding text.
    if ((atspi::isTextRole(role) || role == "AXCell") && n->has(kText)) {
      send(n, CallFor::valueCall(), kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    } else if (n->has(kValue) && !atspi::isToggleRole(role)) {
      send(n, CallFor::valueCall(), kProperties, "Get", g_variant_new("(ss)", kValue, "CurrentValue"), "(v)");
    }
    // What names a control without a name of its own: one call, for the
    // few elements that are such controls.
    if (n->wantShown && labelledControl(role) && n->nameless())
      send(n, CallFor::replyOf(kRelations), kAccessible, "GetRelationSet", nullptr, "(a(ua(so)))");
    // The length of the text it shows; the text follows once it is known.
    if (n->wantsShownText())
      send(n, CallFor::replyOf(kCharacterCount), kProperties, "Get", g_variant_new("(ss)", kText, "CharacterCount"),
           "(v)");
  } else if (phase == 3) {
    // Asked by its length and never past it: Firefox answers nothing for
    // an end beyond the text, GTK 4 reads "to the end" (-1) as nothing,
    // and a terminal or a document may hold far more than a record takes.
    if (int count = n->characterCount(); count > 0) {
      auto end = static_cast<gint32>(std::min<std::int64_t>(count, platform::kMostRecordText));
      send(n, CallFor::replyOf(kShownText), kText, "GetText", g_variant_new("(ii)", 0, end), "(s)");
    }
    askActionNames(n);
  }
  return --n->pending > 0;
}

void AtspiSession::askActionNames(const std::shared_ptr<ElementRead>& n) {
  if (n->actionsOneByOne) {
    // Counted, then each own name by its index: a name that does not
    // arrive stays empty, so the others keep the index DoAction takes.
    n->actionNames.assign(std::min(n->actionCount(), kMostActions), std::string());
    for (std::size_t i = 0; i < n->actionNames.size(); ++i)
      send(n, CallFor::nameOfAction(i), kAction, "GetName", g_variant_new("(i)", static_cast<gint32>(i)), "(s)");
  } else {
    // The names the actions are known by in every language; the
    // localized ones stand in for any that do not arrive.
    n->localizedNames = n->localizedActions();
    n->actionNames = n->localizedNames;
    const auto& known = ownActionNamesOfBus[n->bus];
    for (std::size_t i = 0; i < n->actionNames.size(); ++i) {
      if (auto it = known.find(n->localizedNames[i]); it != known.end()) {
        n->actionNames[i] = it->second;
      } else {
        send(n, CallFor::nameOfAction(i), kAction, "GetName", g_variant_new("(i)", static_cast<gint32>(i)),
             "(s)");
      }
    }
  }
}

void AtspiSession::start(const std::shared_ptr<ElementRead>& n, const std::shared_ptr<ReadQueue>& queue) {
  n->started = true;
  n->phase = 1;
  n->startedAt = Clock::now();
  n->deadline = n->startedAt;
  n->queue = queue;
  ++queue->inFlight;
  if (!n->connection && !n->channel) {
    n->error.fill(E::cannotComplete);
    finish(*n);
    return;
  }
  ++n->pending;  // held while the first calls go out
  if (!n->full) {
    if (n->wantChildren) send(n, CallFor::replyOf(kChildren), kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!n->knownStates) send(n, CallFor::replyOf(kState), kAccessible, "GetState", nullptr, "(au)");
    if (n->wantRole) send(n, CallFor::replyOf(kRole), kAccessible, "GetRoleName", nullptr, "(s)");
  } else {
    if (n->oneByOne) {
      for (auto [which, name] : {std::pair{kName, "Name"}, {kDescription, "Description"}, {kChildCount, "ChildCount"}})
        send(n, CallFor::replyOf(which), kProperties, "Get", g_variant_new("(ss)", kAccessible, name), "(v)");
    } else {
      send(n, CallFor::replyOf(kProps), kProperties, "GetAll", g_variant_new("(s)", kAccessible), "(a{sv})");
    }
    send(n, CallFor::replyOf(kRole), kAccessible, "GetRoleName", nullptr, "(s)");
    if (!n->knownStates) send(n, CallFor::replyOf(kState), kAccessible, "GetState", nullptr, "(au)");
    if (!n->knownInterfaces) send(n, CallFor::replyOf(kIfaces), kAccessible, "GetInterfaces", nullptr, "(as)");
  }
  answered(Pending{n, CallFor::holdReleased(), "", {}}, {}, E::success);
}

void AtspiSession::startWaiting(ReadQueue& q) {
  while (q.inFlight < kInFlightElements && !q.waiting.empty()) {
    auto n = q.waiting.front();
    q.waiting.pop_front();
    if (!n->started) start(n, n->queue);
  }
}

void AtspiSession::await(const std::shared_ptr<ElementRead>& n) {
  std::unique_lock<std::mutex> g(callMutex);
  if (!n->started) start(n, n->queue ? n->queue : std::make_shared<ReadQueue>());
  n->awaited = true;
  while (!n->complete) {
    auto wake = std::min(n->deadline, Clock::now() + std::chrono::milliseconds(100));
    if (n->channel && !pumping) {
      // This thread moves the channel's bytes (one thread at a time);
      // others wait to be told their element is complete.
      pumping = true;
      auto channel = n->channel;
      channel->flush();
      bool wantWrite = channel->hasOutput();
      g.unlock();
      channel->wait(wake, wantWrite);
      g.lock();
      channel->read([&](const wire::Message& m) { takeReply(channel.get(), m); });
      pumping = false;
      readDone.notify_all();
      // A channel that closed (the application quit) answers nothing more.
      if (channel->closed()) fail(channel.get());
    } else if (readDone.wait_until(g, wake) == std::cv_status::timeout) {
      // The bus connection closing fails its calls the same way.
      if (n->connection && g_dbus_connection_is_closed(n->connection.get())) fail(n->connection.get());
    }
    if (Clock::now() >= n->deadline) expire();
  }
}

std::shared_ptr<ElementRead> AtspiSession::fetch(const Element& e, bool full, bool children) {
  auto n = newRead(e, full, routeFor(e.bus), std::make_shared<ReadQueue>());
  n->wantChildren = !full || children;
  await(n);
  return n;
}

std::shared_ptr<ElementRead> AtspiSession::walkRead(const std::shared_ptr<TreeWalk>& walk, const Element& e, int depth,
                                      const Route& route, const std::shared_ptr<const SubtreeFacts>& facts) {
  auto n = newRead(e, walk->full, route, walk->queue);
  n->walk = walk;
  n->depth = depth;
  n->wantChildren = depth + 1 < walk->maxDepth;
  n->wantShown = walk->full;
  n->mostListed = walk->full ? walk->nodeLimit : 0;
  n->facts = facts;
  if (!walk->full) {
    n->knownStates = 0;  // a count looks at no state
  } else if (facts) {
    std::string key = e.key();
    if (auto it = facts->interfaces.find(key); it != facts->interfaces.end()) {
      n->knownInterfaces = it->second;
      auto st = facts->states.find(key);
      n->knownStates = st == facts->states.end() ? 0 : st->second;
    }
  }
  return n;
}

namespace {

// The arguments of a Collection query: elements with one interface (by the
// short name rules know it by) and one state, each when given, at most
// `most` of them (0: all), in canonical order.
GVariant* collectionQuery(const char* iface, int state, int most) {
  GVariantBuilder states, attributes, roles, interfaces;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  if (state >= 0) {
    g_variant_builder_add(&states, "i", state < 32 ? static_cast<gint32>(1u << state) : 0);
    g_variant_builder_add(&states, "i", state >= 32 ? static_cast<gint32>(1u << (state - 32)) : 0);
  }
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
  if (iface) g_variant_builder_add(&interfaces, "s", iface);
  constexpr int kMatchAll = 1, kSortCanonical = 1;
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, &attributes, kMatchAll, &roles, kMatchAll,
                                 &interfaces, kMatchAll, FALSE);
  return g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, static_cast<guint32>(kSortCanonical), most, TRUE);
}

// The elements a Collection query's reply lists.
std::vector<Element> listedIn(const Var& reply, const Element& root) {
  std::vector<Element> out;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(a(so))", &it);
  const gchar *bus, *path;
  while (g_variant_iter_loop(it, "(&s&o)", &bus, &path))
    if (std::string_view(path) != kNullPath) out.emplace_back(*bus ? bus : root.bus.c_str(), path);
  g_variant_iter_free(it);
  return out;
}

}  // namespace

std::optional<std::vector<Element>> AtspiSession::collectionMatches(const Element& root, const char* iface, int state,
                                                                    int most, AxError* error) {
  auto reply = call(root, kCollection, "GetMatches", collectionQuery(iface, state, most), "(a(so))", error);
  if (!reply) return std::nullopt;
  return listedIn(reply, root);
}

std::vector<Var> AtspiSession::callTogether(const Element& e, const char* iface, const char* method,
                                            const std::vector<GVariant*>& args, const char* replyType,
                                            AxError* error) {
  std::vector<std::pair<Element, GVariant*>> calls;
  calls.reserve(args.size());
  for (auto* a : args) calls.emplace_back(e, a);
  return callTogether(calls, iface, method, replyType, error);
}

std::vector<Var> AtspiSession::callTogether(const std::vector<std::pair<Element, GVariant*>>& calls,
                                            const char* iface, const char* method, const char* replyType,
                                            AxError* error) {
  std::vector<Var> out;
  // Together only where every element answers on the same socket.
  Route route = calls.empty() || calls.front().first.bus.empty() ? Route{} : routeFor(calls.front().first.bus);
  bool together = route.channel != nullptr;
  for (const auto& [e, a] : calls) together = together && e.bus == calls.front().first.bus;
  if (!together) {
    for (const auto& [e, a] : calls) out.push_back(call(e, iface, method, a, replyType, error));
    return out;
  }
  std::vector<std::shared_ptr<ElementRead>> reads;
  {
    std::lock_guard<std::mutex> g(callMutex);
    for (const auto& [e, a] : calls) {
      auto n = newRead(e, false, route, nullptr);
      n->oneOff = true;
      n->started = true;
      n->phase = 3;
      n->startedAt = n->deadline = Clock::now();
      ++n->pending;  // held while the call goes out
      send(n, CallFor::valueCall(), iface, method, a, replyType);
      answered(Pending{n, CallFor::holdReleased(), "", {}}, {}, E::success);
      reads.push_back(std::move(n));
    }
  }
  for (const auto& n : reads) {
    await(n);
    if (n->valueError != E::success) *error = n->valueError;
    out.push_back(n->valueError == E::success ? n->raw : Var());
  }
  return out;
}

std::shared_ptr<const SubtreeFacts> AtspiSession::factsUnder(const Element& root, std::size_t most) {
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = factsVerdictOfBus.find(root.bus);
        it != factsVerdictOfBus.end() && !it->second.worth && Clock::now() - it->second.at < kFactsVerdictLifetime)
      return nullptr;
  }
  if (!offersCollection(root)) return nullptr;
  // Every element under root first: what that one query cost tells whether
  // the others (each walks the subtree as long) cost less than the two
  // calls per element they spare, at what a call of this application cost
  // before (or a modest guess).
  Clock::duration perCall = kGuessedCallCost;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = factsVerdictOfBus.find(root.bus); it != factsVerdictOfBus.end() && it->second.perCall.count() > 0)
      perCall = it->second.perCall;
  }
  AxError error = E::success;
  const auto rest = kFactInterfaces.size() + kFactStates.size();
  // Never a query for everything: an application walks its whole tree for
  // one (a spreadsheet every cell of its sheet, for seconds), and GTK 3
  // pays for each of a long list's children with a walk of the list. A
  // small query first tells what the application's walk costs: if a whole
  // read's worth at that rate would cost more than the calls it spares,
  // the subtree is walked instead and the application is not asked again
  // for a while.
  most = std::min<std::size_t>(most, 1u << 20);
  auto notWorth = [&](const char* why) {
    std::lock_guard<std::mutex> g(mutex);
    factsVerdictOfBus[root.bus] = FactsVerdict{false, Clock::now(), perCall};
    if (Log::debugEnabled()) Log::debug(std::string("atspi: Collection queries of ") + root.bus + " " + why + "; asking each element");
    return nullptr;
  };
  // Whether queries of this cost for this many elements cost more than the
  // two calls an element they spare.
  auto costsMore = [&](Clock::duration query, std::size_t elements) {
    return query * static_cast<std::int64_t>(rest) > perCall * 2 * kQueryAdvantage * static_cast<std::int64_t>(elements);
  };
  auto asked = Clock::now();
  auto every = collectionMatches(root, nullptr, -1, static_cast<int>(std::min(most, kFactsProbe)), &error);
  auto oneQuery = Clock::now() - asked;
  if (!every || every->empty()) return nullptr;
  if (every->size() >= kFactsProbe && kFactsProbe < most) {
    if (costsMore(oneQuery * static_cast<std::int64_t>(most) / static_cast<std::int64_t>(kFactsProbe), most))
      return notWorth("cost more than they would spare");
    asked = Clock::now();
    every = collectionMatches(root, nullptr, -1, static_cast<int>(most), &error);
    oneQuery = Clock::now() - asked;
    if (!every || every->empty()) return nullptr;
  }
  // More elements than a read takes: the other queries would walk as far
  // again and say nothing of the elements the read visits beyond the count.
  if (every->size() >= most) return notWorth("would cover more elements than a read takes");
  if (Log::debugEnabled())
    Log::debug("atspi: a Collection query of " + std::to_string(every->size()) + " elements took " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(oneQuery).count()) +
               " us; a call costs " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(perCall).count()) +
               " us");
  if (costsMore(oneQuery, every->size())) return notWorth("cost more than they spare");
  // Those with each interface, then those in each state: out together.
  std::vector<GVariant*> queries;
  // Each finds at most the elements the first one listed.
  const auto found = static_cast<int>(every->size());
  for (const auto& [name, shortName] : kFactInterfaces) queries.push_back(collectionQuery(shortName, -1, found));
  for (int state : kFactStates) queries.push_back(collectionQuery(nullptr, state, found));
  auto replies = callTogether(root, kCollection, "GetMatches", queries, "(a(so))", &error);
  for (const auto& r : replies)
    if (!r) return nullptr;
  auto facts = std::make_shared<SubtreeFacts>();
  for (const auto& e : *every) facts->interfaces.emplace(e.key(), 0);
  for (std::size_t i = 0; i < kFactInterfaces.size(); ++i)
    for (const auto& e : listedIn(replies[i], root))
      if (auto it = facts->interfaces.find(e.key()); it != facts->interfaces.end()) it->second |= 1u << i;
  for (std::size_t i = 0; i < kFactStates.size(); ++i)
    for (const auto& e : listedIn(replies[kFactInterfaces.size() + i], root))
      if (auto key = e.key(); facts->interfaces.count(key)) facts->states[key] |= std::uint64_t{1} << kFactStates[i];
  return facts;
}

void AtspiSession::judgeFacts(const std::string& busName, Clock::duration factsTime, std::size_t covered, Clock::duration walkTime,
                std::size_t walkCalls) {
  if (walkCalls == 0 || covered == 0) return;
  // Two calls saved per element listed, at what a call cost the walk.
  auto saved = walkTime * 2 * static_cast<std::int64_t>(covered) / static_cast<std::int64_t>(walkCalls);
  bool worth = factsTime <= saved * kQueryAdvantage;
  if (Log::debugEnabled() && !worth)
    Log::debug("atspi: Collection queries cost more than they save for " + busName + "; asking each element");
  std::lock_guard<std::mutex> g(mutex);
  factsVerdictOfBus[busName] = FactsVerdict{worth, Clock::now(), walkTime / static_cast<std::int64_t>(walkCalls)};
}


// The elements under root (itself included), at most limit, listed by the
// application in one Collection query; nullopt when it offers none.
std::optional<std::vector<AxElement>> AtspiSession::membersOf(const AxElement& root, std::int64_t limit) {
  const Element* e = asElement(root);
  Element resolved("", "");
  e = resolve(e, resolved);
  if (!e || e->systemWide || e->bus.empty() || limit <= 0 || !offersCollection(*e)) return std::nullopt;
  {
    // An application whose queries were found to cost more than the calls
    // they spare is walked for counts too.
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = factsVerdictOfBus.find(e->bus);
        it != factsVerdictOfBus.end() && !it->second.worth && Clock::now() - it->second.at < kFactsVerdictLifetime)
      return std::nullopt;
  }
  // Every descendant matches a rule with nothing in it; the application
  // walks its own tree (in canonical order) and stops at the count.
  auto most = static_cast<gint32>(std::min<std::int64_t>(limit - 1, 1 << 20));
  if (most <= 0) return std::vector<AxElement>{root};
  AxError error = E::success;
  auto found = collectionMatches(*e, nullptr, -1, most, &error);
  // Without the interface the caller walks; an application that does not
  // answer would not answer the walk either.
  if (!found) return error == E::attributeUnsupported ? std::nullopt : std::optional(std::vector<AxElement>{root});
  std::vector<AxElement> out{root};
  for (const auto& m : *found) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(makeElement(m.bus, m.path));
  }
  return out;
}


std::vector<AxElement> AtspiSession::visibleChildrenOf(const ElementRead& n) {
  std::vector<AxElement> out;
  auto box = n.extents();
  if (!box || n.childCount() == 0) return out;
  const Element container(n.bus, n.path);
  // Bounded whatever the container claims: the part of it a screen shows.
  const int left = (*box)[0], top = (*box)[1];
  const int right = left + std::clamp((*box)[2], 0, kWidestScan), bottom = top + std::clamp((*box)[3], 0, kWidestScan);
  int calls = 0;
  const auto deadline = Clock::now() + kScanBudget;
  bool stalled = false;
  auto at = [&](int x, int y) { return g_variant_new("(iiu)", x, y, kCoordScreen); };
  auto childIn = [&](const Var& reply) -> std::optional<Element> {
    if (!reply) return std::nullopt;
    const gchar *bus, *path;
    g_variant_get(reply.get(), "((&s&o))", &bus, &path);
    if (std::string_view(path) == kNullPath || std::string_view(path) == n.path) return std::nullopt;
    return Element(*bus ? bus : n.bus.c_str(), path);
  };
  // The child at a point with its extents: two calls.
  auto probe = [&](int x, int y) -> std::optional<std::array<int, 4>> {
    AxError error = E::success;
    calls += 2;
    auto child = childIn(call(container, kComponent, "GetAccessibleAtPoint", at(x, y), "((so))", &error));
    // An application slow to answer is not asked on and on.
    stalled = stalled || error == E::cannotComplete || Clock::now() > deadline;
    if (!child) return std::nullopt;
    auto ext = call(*child, kComponent, "GetExtents", g_variant_new("(u)", kCoordScreen), "((iiii))", &error);
    if (!ext) return std::nullopt;
    std::array<int, 4> e{};
    g_variant_get(ext.get(), "((iiii))", &e[0], &e[1], &e[2], &e[3]);
    if (e[2] <= 0 || e[3] <= 0) return std::nullopt;
    return e;
  };
  // Where the columns are, along the top, and the rows, down the left
  // side: each step goes past the child just found.
  auto lanes = [&](bool across) {
    std::vector<int> centres;
    int from = across ? left : top, to = across ? right : bottom;
    for (int p = from + 1; p < to && !stalled && calls < kMostScanCalls && centres.size() < kMostVisibleChildren;) {
      auto e = across ? probe(p, top + 1) : probe(left + 1, p);
      if (!e) {
        p += kScanStep;
        continue;
      }
      int start = across ? (*e)[0] : (*e)[1], size = across ? (*e)[2] : (*e)[3];
      int end = std::min(start + size, to);
      centres.push_back((std::max(start, from) + end) / 2);
      p = std::max(p + 1, end);
    }
    return centres;
  };
  auto columns = lanes(true);
  auto rows = lanes(false);
  // Then every cell of that grid at once, in reading order; a child that
  // spans several (merged cells, full-width rows) is listed once.
  std::vector<GVariant*> asks;
  if (stalled) rows.clear();
  for (int y : rows)
    for (int x : columns) {
      if (asks.size() >= kMostVisibleChildren) break;
      asks.push_back(at(x, y));
    }
  calls += static_cast<int>(asks.size());
  AxError error = E::success;
  auto replies = asks.empty() ? std::vector<Var>{} : callTogether(container, kComponent, "GetAccessibleAtPoint", asks, "((so))", &error);
  std::unordered_set<std::string> seen;
  for (const auto& r : replies)
    if (auto child = childIn(r); child && seen.insert(child->key()).second) out.push_back(makeElement(child->bus, child->path));
  if (Log::debugEnabled())
    Log::debug("atspi: " + std::to_string(out.size()) + " children on screen of a container that makes them on demand (" +
               std::to_string(columns.size()) + " columns, " + std::to_string(rows.size()) + " rows, " +
               std::to_string(calls) + " calls)");
  return out;
}

std::optional<double> AtspiSession::scrolledDown(const Element& scroller) {
  auto holder = fetch(scroller, false);
  if (holder->error[kChildren] != E::success) return std::nullopt;
  for (const auto& child : holder->children()) {
    const Element* bar = asElement(child);
    AxError error = E::success;
    auto role = call(*bar, kAccessible, "GetRoleName", nullptr, "(s)", &error);
    const gchar* name = nullptr;
    if (role) g_variant_get(role.get(), "(&s)", &name);
    if (!name || std::string_view(name) != "scroll bar") continue;
    auto state = call(*bar, kAccessible, "GetState", nullptr, "(au)", &error);
    if (!state) continue;
    GVariantIter* words = nullptr;
    guint32 word = 0, first = 0;
    g_variant_get(state.get(), "(au)", &words);
    if (g_variant_iter_next(words, "u", &word)) first = word;
    g_variant_iter_free(words);
    if (!((first >> atspi::State::vertical) & 1u)) continue;
    auto value = unboxed(call(*bar, kProperties, "Get", g_variant_new("(ss)", kValue, "CurrentValue"), "(v)", &error));
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value.get());
  }
  return std::nullopt;
}

std::optional<std::vector<AxElement>> AtspiSession::childrenInView(const ElementRead& n,
                                                                   const std::optional<std::array<int, 4>>& view,
                                                                   const std::optional<Element>& scroller) {
  std::vector<AxElement> out;
  const std::int64_t count = n.childCount();
  if (!view) return std::nullopt;  // where it lies is not known
  // Nothing of the list is on screen: none of its children is either.
  if ((*view)[2] <= 0 || (*view)[3] <= 0 || count <= 0) return out;
  const Element container(n.bus, n.path);
  const int top = (*view)[1], bottom = top + (*view)[3];
  const auto deadline = Clock::now() + kScanBudget;
  bool stalled = false;
  struct Child {
    std::optional<Element> element;
    // Where it is, when it has a place: GTK 3 places the rows outside
    // the view nowhere (at the most negative coordinates).
    std::optional<std::array<int, 4>> box;
  };
  auto inView = [&](const Child& c) { return c.box && (*c.box)[1] < bottom && (*c.box)[1] + (*c.box)[3] > top; };
  // Children by index with their extents: two batches of calls.
  auto childrenAt = [&](std::int64_t from, std::int64_t to) {
    from = std::clamp<std::int64_t>(from, 0, count);
    to = std::clamp<std::int64_t>(to, from, count);
    std::vector<Child> found(static_cast<std::size_t>(to - from));
    if (found.empty() || stalled) return found;
    std::vector<GVariant*> asks;
    for (auto i = from; i < to; ++i) asks.push_back(g_variant_new("(i)", static_cast<gint32>(i)));
    AxError error = E::success;
    auto refs = callTogether(container, kAccessible, "GetChildAtIndex", asks, "((so))", &error);
    std::vector<std::pair<Element, GVariant*>> places;
    std::vector<std::size_t> placed;
    for (std::size_t i = 0; i < refs.size() && i < found.size(); ++i) {
      if (!refs[i]) continue;
      const gchar *bus, *path;
      g_variant_get(refs[i].get(), "((&s&o))", &bus, &path);
      if (std::string_view(path) == kNullPath) continue;
      found[i].element = Element(*bus ? bus : n.bus.c_str(), path);
      places.emplace_back(*found[i].element, g_variant_new("(u)", kCoordScreen));
      placed.push_back(i);
    }
    auto boxes = callTogether(places, kComponent, "GetExtents", "((iiii))", &error);
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      if (!boxes[k]) continue;
      std::array<int, 4> e{};
      g_variant_get(boxes[k].get(), "((iiii))", &e[0], &e[1], &e[2], &e[3]);
      if (e[2] <= 0 || e[3] <= 0 || e[0] <= kNowhere || e[1] <= kNowhere) continue;
      found[placed[k]].box = unwrapped(e);
    }
    stalled = stalled || error == E::cannotComplete || Clock::now() > deadline;
    return found;
  };
  // Where the view's first row should be when the rows are alike: the
  // list's own extents cover all of them (GTK 3, Qt).
  std::int64_t guess = 0;
  double rowHeight = 0;
  if (auto box = n.extents(); box && (*box)[3] > (*view)[3] && (*box)[1] > kNowhere) {
    rowHeight = static_cast<double>((*box)[3]) / static_cast<double>(count);
    guess = static_cast<std::int64_t>(static_cast<double>(top - (*box)[1]) / rowHeight);
  }
  bool askedScroller = false;
  // From the guess to a child in the view: each look moves by what the
  // rows it saw say of the distance, at most a few looks.
  std::optional<std::int64_t> anchor;
  for (int look = 0; look < kMostLooks && !anchor && !stalled; ++look) {
    guess = std::clamp<std::int64_t>(guess, 0, count - 1);
    const std::int64_t from = std::max<std::int64_t>(guess - kRowsPerBatch / 2, 0);
    auto seen = childrenAt(from, from + kRowsPerBatch);
    std::optional<std::int64_t> lastAbove, firstBelow;
    for (std::size_t i = 0; i < seen.size() && !anchor; ++i) {
      const auto index = from + static_cast<std::int64_t>(i);
      if (inView(seen[i])) anchor = index;
      else if (seen[i].box && (*seen[i].box)[1] + (*seen[i].box)[3] <= top) lastAbove = index;
      else if (seen[i].box && !firstBelow) firstBelow = index;
    }
    if (anchor) break;
    std::int64_t next = guess;
    if (lastAbove) {
      const auto& box = *seen[static_cast<std::size_t>(*lastAbove - from)].box;
      next = *lastAbove + 1 + (top - (box[1] + box[3])) / std::max(box[3], 1);
      if (*lastAbove == count - 1) return out;  // the list ends above the view
    } else if (firstBelow) {
      const auto& box = *seen[static_cast<std::size_t>(*firstBelow - from)].box;
      next = *firstBelow - 1 - (box[1] - bottom) / std::max(box[3], 1);
      if (*firstBelow == 0) return out;  // the list starts below the view
    } else if (!askedScroller && scroller && rowHeight > 0) {
      // No child placed here: the scroll bar says where the view is.
      askedScroller = true;
      auto offset = scrolledDown(*scroller);
      if (!offset) break;
      next = static_cast<std::int64_t>(*offset / rowHeight);
    } else {
      break;  // nothing says which way to look
    }
    if (next == guess) break;
    guess = next;
  }
  if (!anchor) return stalled ? std::optional(out) : std::nullopt;
  // Then the children in the view on either side of it, a batch at a time,
  // up to the first one that is not (rows are in order down the list).
  std::vector<std::int64_t> indices{*anchor};
  std::vector<Element> elements;
  {
    auto first = childrenAt(*anchor, *anchor + 1);
    if (!first.empty() && first.front().element) elements.push_back(*first.front().element);
  }
  if (elements.empty()) return std::nullopt;
  std::vector<Element> before;
  for (std::int64_t to = *anchor; to > 0 && !stalled && before.size() + elements.size() < kMostRowsInView;) {
    const std::int64_t from = std::max<std::int64_t>(to - kRowsPerBatch, 0);
    auto seen = childrenAt(from, to);
    bool ended = false;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (!inView(*it)) {
        ended = true;
        break;
      }
      before.push_back(*it->element);
    }
    if (ended) break;
    to = from;
  }
  for (std::int64_t from = *anchor + 1; from < count && !stalled && before.size() + elements.size() < kMostRowsInView;
       from += kRowsPerBatch) {
    auto seen = childrenAt(from, from + kRowsPerBatch);
    bool ended = false;
    for (const auto& child : seen) {
      if (!inView(child)) {
        ended = true;
        break;
      }
      elements.push_back(*child.element);
    }
    if (ended) break;
  }
  for (auto it = before.rbegin(); it != before.rend(); ++it) out.push_back(makeElement(it->bus, it->path));
  for (const auto& e : elements) out.push_back(makeElement(e.bus, e.path));
  if (Log::debugEnabled())
    Log::debug("atspi: " + std::to_string(out.size()) + " children on screen of a list of " + std::to_string(count) +
               (stalled ? " (the application was slow: the search stopped short)" : ""));
  return out;
}

std::vector<AxElement> AtspiSession::listChildren(const ElementRead& n, AxError* error) {
  auto listing = newRead(Element(n.bus, n.path), false, routeFor(n.bus), std::make_shared<ReadQueue>());
  listing->knownStates = 0;  // the children only
  listing->expectedChildren = n.childCount();
  await(listing);
  *error = listing->error[kChildren];
  return listing->children();
}

bool AtspiSession::showing(const ElementRead& n, const platform::AxNodeRecord& record, bool parentShowing) {
  // What lies inside something that does not show does not show either,
  // whatever it says (LibreOffice's toolbars say so of the insides of
  // their hidden controls). The application itself is no thing on screen
  // (GTK says it is not showing): its windows are.
  if (!parentShowing) return false;
  if (record.role == "AXApplication") return true;
  if (!n.saysShowing() && !(n.roleName() == "viewport" && traitsOf(n.bus).viewportJudgesItself)) return false;
  if (const auto* size = std::get_if<platform::AxSize>(&record.size);
      size && size->width == 0 && size->height == 0 && traitsOf(n.bus).emptyPlaceHides)
    return false;
  return true;
}

platform::AxSubtree AtspiSession::readSubtree(const std::vector<Element>& roots,
                                                         const platform::AxSubtreeQuery& q) {
  auto walk = std::make_shared<TreeWalk>();
  walk->maxDepth = q.maxDepth;
  walk->full = q.fields == platform::AxSubtreeFields::full;
  walk->readAhead = static_cast<std::size_t>(std::max<std::int64_t>(q.nodeLimit, 0)) + kInFlightElements;
  walk->nodeLimit = std::max<std::int64_t>(q.nodeLimit, 0);
  platform::AxSubtree out;
  std::size_t covered = 0;
  Clock::duration factsTime{};
  auto walkStart = Clock::now();
  // The element reads the walk visits, in pre-order, with their parent's
  // record.
  std::vector<std::pair<std::shared_ptr<ElementRead>, std::int32_t>> stack;
  {
    std::vector<std::pair<Element, std::shared_ptr<const SubtreeFacts>>> rooted;
    auto before = Clock::now();
    for (const auto& root : roots) {
      rooted.emplace_back(root, walk->full ? factsUnder(root, walk->readAhead) : nullptr);
      if (rooted.back().second) covered += rooted.back().second->interfaces.size();
    }
    factsTime = Clock::now() - before;
    std::map<std::string, Route> routes;
    for (const auto& [root, facts] : rooted)
      if (!routes.count(root.bus)) routes[root.bus] = routeFor(root.bus);
    std::lock_guard<std::mutex> g(callMutex);
    for (auto it = rooted.rbegin(); it != rooted.rend(); ++it) {
      auto n = walkRead(walk, it->first, 0, routes[it->first.bus], it->second);
      walk->reads.emplace(it->first.key(), n);
      stack.emplace_back(n, -1);
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) walk->queue->waiting.push_back(it->first);
    startWaiting(*walk->queue);
  }
  // The part of each record's element its holders leave visible (screen
  // coordinates; nullopt while nothing above it has a place): a long
  // list's children are looked for there.
  std::vector<std::optional<std::array<int, 4>>> areas;
  auto areaOf = [&](const ElementRead& n, std::int32_t parent) -> std::optional<std::array<int, 4>> {
    auto outer = parent < 0 ? std::nullopt : areas[static_cast<std::size_t>(parent)];
    auto box = n.extents();
    if (!box || (*box)[2] <= 0 || (*box)[3] <= 0) return outer;
    if (!outer) return box;
    const auto& a = *outer;
    const auto& b = *box;
    int x0 = std::max(a[0], b[0]), y0 = std::max(a[1], b[1]);
    int x1 = std::min(a[0] + a[2], b[0] + b[2]), y1 = std::min(a[1] + a[3], b[1] + b[3]);
    return std::array<int, 4>{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
  };
  auto note = [&](AxError error) {
    if (error == E::invalidUIElement) out.vanished = true;
    if (error == E::cannotComplete) out.failure = E::cannotComplete;
  };
  while (!stack.empty() && out.failure == E::success) {
    if (q.cancelled && q.cancelled()) {
      out.cancelled = true;
      break;
    }
    if (static_cast<std::int64_t>(out.nodes.size()) >= q.nodeLimit) {
      out.truncated = true;
      // What is left on the stack is what the limit left unread: each
      // entry a child of the record it names (or a root).
      for (const auto& [left, parent] : stack) {
        if (parent < 0) ++out.rootsNotRead;
        else if (walk->full) ++out.nodes[static_cast<std::size_t>(parent)].childrenNotRead;
      }
      break;
    }
    auto [n, parent] = std::move(stack.back());
    stack.pop_back();
    await(n);
    if (walk->full && n->first() != E::success) {
      note(n->first());
      continue;
    }
    platform::AxNodeRecord record;
    record.element = makeElement(n->bus, n->path);
    record.parent = parent;
    record.depth = n->depth;
    if (walk->full) {
      record.role = n->axRole();
      if (record.role.empty()) continue;
      record.title = valueOf(*n, "AXTitle");
      record.description = valueOf(*n, "AXDescription");
      record.value = valueOf(*n, "AXValue");
      record.enabled = n->state(atspi::State::enabled) || n->state(atspi::State::sensitive);
      record.focused = n->state(atspi::State::focused);
      record.position = valueOf(*n, "AXPosition");
      record.size = valueOf(*n, "AXSize");
      record.actions = axActions(*n);
      record.managesDescendants = n->childrenOnDemand();
      record.showing = showing(*n, record, parent < 0 || out.nodes[static_cast<std::size_t>(parent)].showing);
      record.labelledBy = n->labelledBy();
      if (auto text = n->shownText(); text && !text->empty()) {
        // The whole text's length; where all of it was read, counted in
        // its characters (Qt counts its own UTF-16 units).
        std::int64_t count = n->characterCount();
        record.textLength = count > platform::kMostRecordText ? count : characters(*text);
        record.text = std::move(*text);
      }
    }
    auto index = static_cast<std::int32_t>(out.nodes.size());
    out.nodes.push_back(std::move(record));
    areas.push_back(walk->full ? areaOf(*n, parent) : std::nullopt);
    if (!n->wantChildren) {
      // The last level: its children are counted (ChildCount came with
      // its properties), not listed.
      if (walk->full && n->childCount() > 0) out.nodes.back().childrenNotRead = n->childCount();
      continue;
    }
    if (n->error[kChildren] != E::success) {
      if (walk->full) note(n->error[kChildren]);
      continue;
    }
    std::vector<AxElement> kids;
    if (walk->full && n->childrenOnDemand()) {
      kids = visibleChildrenOf(*n);
    } else if (walk->full && n->tooManyToList()) {
      // The scroll area holding it, near above it.
      std::optional<Element> scroller;
      for (std::int32_t up = out.nodes.back().parent, steps = 0; up >= 0 && steps < 3;
           up = out.nodes[static_cast<std::size_t>(up)].parent, ++steps) {
        if (out.nodes[static_cast<std::size_t>(up)].role != "AXScrollArea") continue;
        scroller = *asElement(out.nodes[static_cast<std::size_t>(up)].element);
        break;
      }
      // Where it shows; a list whose own place misses its holder's
      // visible part (GTK 3's place of a list scrolled far, wrapped on
      // X11) is looked for in the holder's.
      auto view = areas[static_cast<std::size_t>(index)];
      if (parent >= 0 && view && ((*view)[2] <= 0 || (*view)[3] <= 0))
        view = areas[static_cast<std::size_t>(parent)];
      auto inView = childrenInView(*n, view, scroller);
      AxError error = E::success;
      kids = inView ? std::move(*inView) : listChildren(*n, &error);
      if (error != E::success) {
        note(error);
        continue;
      }
      if (inView) out.nodes.back().childrenNotOnScreen = std::max<std::int64_t>(n->childCount() - static_cast<std::int64_t>(kids.size()), 0);
    } else {
      kids = n->children();
    }
    if (walk->full) noteChildren(Element(n->bus, n->path), kids);
    std::lock_guard<std::mutex> g(callMutex);
    bool started = false;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      const Element* e = asElement(*it);
      std::string key = e->key();
      auto found = walk->reads.find(key);
      if (found == walk->reads.end()) {
        // Beyond what was read ahead: read now.
        auto c = walkRead(walk, *e, n->depth + 1, routeOf(*n), n->facts);
        found = walk->reads.emplace(std::move(key), c).first;
        walk->queue->waiting.push_front(c);
        started = true;
      }
      stack.emplace_back(found->second, index);
    }
    if (started) startWaiting(*walk->queue);
  }
  std::size_t calls = 0;
  {
    // What was read ahead and not visited is not read further.
    std::lock_guard<std::mutex> g(callMutex);
    walk->ended = true;
    walk->queue->waiting.clear();
    calls = walk->calls;
  }
  if (covered > 0 && out.failure == E::success && !out.cancelled)
    judgeFacts(roots.front().bus, factsTime, covered, Clock::now() - walkStart - factsTime, calls);
  return out;
}

}  // namespace tessel::atspi
