// The accessibility bus, the routes to applications and their toolkits.
#include "platform/atspi/atspi_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tessel::atspi {

std::string AtspiSession::sessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return {};
}

Connection AtspiSession::connectTo(const std::string& address) {
  ErrorHolder e;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &e.error);
  if (!c) {
    if (Log::debugEnabled()) Log::debug(std::string("atspi: cannot connect: ") + e.error->message);
    return {};
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c, g_object_unref);
}

Var AtspiSession::callOn(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                  GVariant* args, const char* replyType, int timeoutMs, AxError* error) {
  ErrorHolder e;
  GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, args,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &e.error);
  if (!r) {
    if (error) *error = errorFor(e.error);
    if (Log::debugEnabled()) Log::debug(std::string("atspi: ") + method + " failed: " + e.error->message);
  }
  return adopt(r);
}

Connection AtspiSession::bus() {
  std::lock_guard<std::mutex> g(mutex);
  if (a11y && !g_dbus_connection_is_closed(a11y.get())) return a11y;
  a11y.reset();
  trustedAt = {};  // a yes about the bus that went is no more
  a11yAddress.clear();
  busChannelShared.reset();
  busChannelFailedAt = {};
  pidOfBus.clear();
  channelOf.clear();
  toolkitOfBus.clear();
  toolkitUnansweredAt.clear();
  gtkMajorOfBus.clear();
  versionUnansweredAt.clear();
  parentOf.clear();
  anchorOf.clear();
  originOfTop.clear();
  scaleOfBus.clear();
  eventsRegistered = false;
  focus.listening(false);  // heard again once the event loop subscribes to the new bus
  std::string session = sessionBusAddress();
  if (session.empty()) return {};
  Connection sessionBus = connectTo(session);
  if (!sessionBus) return {};
  auto reply = callOn(sessionBus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                      "(s)", kProbeTimeoutMs);
  if (!reply) return {};
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (!address || !*address) return {};
  a11y = connectTo(address);
  if (a11y) {
    a11yAddress = address;
    g_dbus_connection_add_filter(a11y.get(), &AtspiSession::onMessage, this, nullptr);
  }
  return a11y;
}

std::shared_ptr<DirectChannel> AtspiSession::busChannel() {
  std::lock_guard<std::mutex> g(mutex);
  if (busChannelShared && !busChannelShared->closed()) return busChannelShared;
  // A channel that closed has failed its calls where they were waited for.
  busChannelShared.reset();
  if (a11yAddress.empty() || Clock::now() - busChannelFailedAt < kToolkitRetry) return nullptr;
  busChannelShared = DirectChannel::openBus(a11yAddress);
  if (!busChannelShared) busChannelFailedAt = Clock::now();
  return busChannelShared;
}

int AtspiSession::timeoutFor(const std::string& busName) {
  std::lock_guard<std::mutex> g(mutex);
  auto it = timeoutOfBus.find(busName);
  return it == timeoutOfBus.end() ? defaultTimeout : it->second;
}

Var AtspiSession::call(const Element& e, const char* iface, const char* method, GVariant* args, const char* replyType,
         AxError* error) {
  if (e.bus.empty()) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    *error = E::attributeUnsupported;
    return {};
  }
  Route route = routeFor(e.bus);
  if (route.channel) return callOnChannel(e, route.channel, iface, method, args, replyType, error);
  if (!route.bus) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    *error = E::cannotComplete;
    return {};
  }
  return callOn(route.bus.get(), e.bus.c_str(), e.path.c_str(), iface, method, args, replyType, timeoutFor(e.bus),
                error);
}

std::optional<std::string> AtspiSession::toolkitOf(const std::string& busName) {
  routeFor(busName);  // learns it with the route
  std::lock_guard<std::mutex> g(mutex);
  auto it = toolkitOfBus.find(busName);
  if (it == toolkitOfBus.end()) return std::nullopt;
  return it->second;
}


std::optional<std::string> AtspiSession::probeToolkit(GDBusConnection* c, const std::string& busName) {
  AxError error = E::success;
  auto kit = callOn(c, busName.c_str(), kRootPath, kProperties, "Get", g_variant_new("(ss)", kApplication, "ToolkitName"),
                    "(v)", kProbeTimeoutMs, &error);
  if (!kit) return error == E::attributeUnsupported ? std::optional<std::string>("") : std::nullopt;
  Var v = unboxed(kit);
  return holds(v, G_VARIANT_TYPE_STRING) ? std::string(g_variant_get_string(v.get(), nullptr)) : std::string();
}

AtspiSession::Route AtspiSession::routeFor(const std::string& busName) {
  std::map<std::string, std::shared_ptr<DirectChannel>> known;
  std::optional<std::string> toolkit;
  bool askToolkit = true;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = toolkitOfBus.find(busName); it != toolkitOfBus.end()) toolkit = it->second;
    // An application that did not answer is not asked again at once: a
    // hung one would cost every call the probe's timeout.
    if (auto it = toolkitUnansweredAt.find(busName);
        it != toolkitUnansweredAt.end() && Clock::now() - it->second < kToolkitRetry)
      askToolkit = false;
    // Every channel is looked at now and then; otherwise only this one.
    if (Clock::now() - lastSweep > std::chrono::seconds(1)) {
      lastSweep = Clock::now();
      known = channelOf;
    } else if (auto it = channelOf.find(busName); it != channelOf.end()) {
      known[busName] = it->second;
    }
  }
  std::optional<Route> found;
  std::vector<std::string> gone;
  {
    // Applications that quit leave their channels behind: let the
    // sockets go (their calls still waiting fail as vanished).
    std::lock_guard<std::mutex> g(callMutex);
    for (const auto& [name, channel] : known) {
      if (channel && (channel->closed() || (name != busName && !pumping && channel->peerGone()))) {
        channel->shutdown();
        fail(channel.get());
        gone.push_back(name);
      } else if (name == busName) {
        found = Route{nullptr, channel};
      }
    }
  }
  Connection c = bus();
  {
    std::lock_guard<std::mutex> g(mutex);
    for (const auto& name : gone) channelOf.erase(name);
  }
  // Which toolkit answers decides how it is asked. Until it is known the
  // application is asked the way every toolkit survives.
  if (!toolkit && c && askToolkit) {
    toolkit = probeToolkit(c.get(), busName);
    std::lock_guard<std::mutex> g(mutex);
    if (toolkit) toolkitOfBus[busName] = *toolkit;
    else toolkitUnansweredAt[busName] = Clock::now();
  }
  auto traits = ToolkitTraits::of(toolkit, c && toolkit ? gtkMajorIfGtk(busName, *toolkit, c) : 0);
  if (found) {
    found->hiddenHaveNoPlace = traits.hiddenHaveNoPlace;
    if (!found->channel) {
      found->bus = c;
      found->channel = busChannel();
    }
    found->propertiesOneByOne = traits.propertiesOneByOne;
    found->actionsOneByOne = traits.actionsOneByOne;
    found->saysWhatShows = traits.saysWhatShows;
    return *found;
  }
  if (!c) return Route{c, nullptr};
  // An application that did not say which toolkit it is will be asked
  // again.
  if (!toolkit) {
    Route out{c, busChannel()};
    out.propertiesOneByOne = traits.propertiesOneByOne;
    out.actionsOneByOne = traits.actionsOneByOne;
    return out;
  }
  Var reply;
  if (traits.offersDirectSocket) {
    reply = callOn(c.get(), busName.c_str(), kRootPath, kApplication, "GetApplicationBusAddress", nullptr, "(s)",
                   kProbeTimeoutMs);
  }
  std::shared_ptr<DirectChannel> channel;
  if (reply) {
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (address && *address) channel = DirectChannel::open(address);
    if (!channel && Log::debugEnabled()) Log::debug("atspi: no direct channel to " + busName);
  }
  Route out = channel ? Route{nullptr, channel} : Route{c, busChannel()};
  std::lock_guard<std::mutex> g(mutex);
  channelOf[busName] = channel;
  out.propertiesOneByOne = traits.propertiesOneByOne;
  out.actionsOneByOne = traits.actionsOneByOne;
  out.hiddenHaveNoPlace = traits.hiddenHaveNoPlace;
  out.saysWhatShows = traits.saysWhatShows;
  return out;
}


std::optional<Pid> AtspiSession::pidOfName(const std::string& name) {
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = pidOfBus.find(name); it != pidOfBus.end()) return it->second;
  }
  Connection c = bus();
  if (!c) return std::nullopt;
  auto reply = callOn(c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)", kProbeTimeoutMs);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  std::lock_guard<std::mutex> g(mutex);
  pidOfBus[name] = static_cast<Pid>(pid);
  return static_cast<Pid>(pid);
}

std::vector<std::pair<std::string, std::string>> AtspiSession::applications() {
  std::vector<std::pair<std::string, std::string>> out;
  Connection c = bus();
  if (!c) return out;
  auto reply = callOn(c.get(), kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))", kProbeTimeoutMs);
  if (!reply) return out;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(a(so))", &it);
  const gchar *name, *path;
  while (g_variant_iter_loop(it, "(&s&o)", &name, &path)) out.emplace_back(name, path);
  g_variant_iter_free(it);
  return out;
}

const Element* AtspiSession::resolve(const Element* e, Element& storage) {
  if (!e || e->systemWide || !e->bus.empty() || e->pid <= 0) return e;
  auto name = busOf(e->pid);
  if (!name) return e;
  storage = Element(*name, kRootPath, e->pid);
  return &storage;
}

std::optional<std::string> AtspiSession::busOf(Pid pid) {
  // A bus that went takes the names learned on it along (bus() forgets
  // them): a name from a bus that is gone names no application.
  bus();
  {
    std::lock_guard<std::mutex> g(mutex);
    for (const auto& [name, owner] : pidOfBus) {
      if (owner != pid) continue;
      onBusBefore.insert(pid);
      return name;
    }
  }
  for (const auto& [name, path] : applications()) {
    auto owner = pidOfName(name);
    if (owner && *owner == pid) {
      std::lock_guard<std::mutex> g(mutex);
      onBusBefore.insert(pid);
      return name;
    }
  }
  return std::nullopt;
}

bool AtspiSession::wasOnBus(Pid pid) {
  std::lock_guard<std::mutex> g(mutex);
  return onBusBefore.count(pid) > 0;
}

}  // namespace tessel::atspi
