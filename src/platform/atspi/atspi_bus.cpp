// The accessibility bus, the routes to applications and their toolkits.
#include "platform/atspi/atspi_bus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/log.h"

namespace tessel::atspi {

// Returns the session bus address from the environment when it is set and non-empty; otherwise
// returns unix:path=$XDG_RUNTIME_DIR/bus, but only if that path exists and is a socket. Returns an
// empty string when neither applies, and every caller treats that as no bus.
std::string AtspiBus::sessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return {};
}

// Connects as an authenticating client on a message bus. Returns an empty Connection on failure,
// after logging the reason. Exit-on-close is turned off so that losing this bus does not end the
// process.
Connection AtspiBus::connectTo(const std::string& address) {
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

// Makes a synchronous call. A null replyType accepts any reply signature. On failure the returned
// Var is empty, and *error is filled through errorFor only when a pointer is given. Callers test
// the returned Var, not the error.
Var AtspiBus::callOn(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                     GVariant* args, const char* replyType, int timeoutMs, AxError* error) {
  ErrorHolder e;
  GVariant* r =
      g_dbus_connection_call_sync(c, dest, path, iface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &e.error);
  if (!r) {
    if (error) *error = errorFor(e.error);
    if (Log::debugEnabled()) Log::debug(std::string("atspi: ") + method + " failed: " + e.error->message);
  }
  return adopt(r);
}

// Returns the live accessibility connection, reconnecting when it is missing or closed. The lock
// is released while connecting, so several threads may connect at once; the resolution at the end
// keeps one of them. Entries in the table of timeouts by bus name, the default timeout and
// onBusBefore are not cleared here.
Connection AtspiBus::connection() {
  bool went = false;
  {
    auto st = state_.lock();
    if (st->a11y && !g_dbus_connection_is_closed(st->a11y.get())) return st->a11y;
    went = st->a11y != nullptr;
    // What was learned on a bus that went is no more; the processes seen
    // on it and the timeouts asked for stay.
    st->a11y.reset();
    st->trustedAt = {};  // a yes about the bus that went is no more
    st->a11yAddress.clear();
    st->busChannel.reset();
    st->busChannelFailedAt = {};
    st->pidOfBus.clear();
    st->channelOf.clear();
    st->toolkitOfBus.clear();
    st->toolkitUnansweredAt.clear();
    st->gtkMajorOfBus.clear();
    st->versionUnansweredAt.clear();
    st->eventsRegistered = false;
  }
  // Told once, by the thread that found the connection closed: a thread
  // that finds none at all (another is connecting, or none could be made)
  // has nothing to forget, and must not undo what a new connection began.
  if (went && hooks_.lost) hooks_.lost();
  // Reaching the bus takes two steps: the session bus is asked for the accessibility bus address
  // through org.a11y.Bus GetAddress, and then that address is connected to. If any step fails, an
  // empty Connection is returned and the state stays cleared, so the next call starts over.
  std::string session = sessionBusAddress();
  if (session.empty()) return {};
  Connection sessionBus = connectTo(session);
  if (!sessionBus) return {};
  auto reply = callOn(sessionBus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)",
                      kProbeTimeoutMs);
  if (!reply) return {};
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (!address || !*address) return {};
  Connection made = connectTo(address);
  if (!made) return {};
  // Replies are taken off it from its first call on.
  if (hooks_.connected) hooks_.connected(made.get());
  auto st = state_.lock();
  // Another thread that found the bus gone at the same time got there
  // first: its connection is the one in use.
  if (st->a11y && !g_dbus_connection_is_closed(st->a11y.get())) {
    g_dbus_connection_close(made.get(), nullptr, nullptr, nullptr);
    return st->a11y;
  }
  st->a11y = made;
  st->a11yAddress = address;
  return made;
}

// Returns the one shared channel to the accessibility bus address. The address is copied so that
// opening the channel happens without the lock. After a failed open, nullptr is returned without
// trying again until kToolkitRetry has passed.
std::shared_ptr<DirectChannel> AtspiBus::busChannel() {
  std::string address;
  {
    auto st = state_.lock();
    if (st->busChannel && !st->busChannel->closed()) return st->busChannel;
    // A channel that closed has failed its calls where they were waited for.
    st->busChannel.reset();
    if (st->a11yAddress.empty() || Clock::now() - st->busChannelFailedAt < kToolkitRetry) return nullptr;
    address = st->a11yAddress;
  }
  std::shared_ptr<DirectChannel> made = DirectChannel::openBus(address);
  auto st = state_.lock();
  // Another thread opened one meanwhile: one channel serves them all.
  if (st->busChannel && !st->busChannel->closed()) return st->busChannel;
  // If the address changed, connection() replaced the bus while the channel was opening, so the
  // channel made for the old address is not kept.
  if (st->a11yAddress != address) return nullptr;  // the bus went meanwhile
  st->busChannel = made;
  // A failed open is stored as null and its time is recorded, which starts the retry wait checked
  // above.
  if (!made) st->busChannelFailedAt = Clock::now();
  return made;
}

// A successful probe is believed for one second. Otherwise the registry's GetChildren must answer
// within kProbeTimeoutMs, and the time of that answer is recorded.
bool AtspiBus::trusted() {
  if (state_.with([](State& st) { return Clock::now() - st.trustedAt < std::chrono::seconds(1); })) return true;
  Connection c = connection();
  if (!c) return false;
  auto reply = callOn(c.get(), kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))", kProbeTimeoutMs);
  if (!reply) return false;
  state_.with([](State& st) { st.trustedAt = Clock::now(); });
  return true;
}

// std::exchange makes only the first caller register. connection() clears the flag when the bus
// goes, so a new bus is registered again. Each of the three event prefixes is registered with no
// properties. Failures are not checked, and the flag stays set even when they happen.
void AtspiBus::requestEvents(const Connection& c) {
  bool registered = state_.with([](State& st) { return std::exchange(st.eventsRegistered, true); });
  if (registered) return;
  for (const char* event : {"object:", "window:", "focus:"}) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("as"));
    callOn(c.get(), kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
           g_variant_new("(sass)", event, &properties, ""), nullptr, kProbeTimeoutMs);
  }
}

// Returns the timeout set for this bus name, else the current default.
int AtspiBus::timeoutFor(const std::string& busName) {
  return state_.with([&](State& st) {
    auto it = st.timeoutOfBus.find(busName);
    return it == st.timeoutOfBus.end() ? st.defaultTimeout : it->second;
  });
}

void AtspiBus::setDefaultTimeout(int ms) {
  state_.with([&](State& st) { st.defaultTimeout = ms; });
}

void AtspiBus::setTimeout(const std::string& busName, int ms) {
  state_.with([&](State& st) { st.timeoutOfBus[busName] = ms; });
}

// routeFor fills toolkitOfBus as a side effect. Nullopt means the application did not answer, or
// there was no connection.
std::optional<std::string> AtspiBus::toolkitOf(const std::string& busName) {
  routeFor(busName);  // learns it with the route
  return state_.with([&](State& st) -> std::optional<std::string> {
    auto it = st.toolkitOfBus.find(busName);
    if (it == st.toolkitOfBus.end()) return std::nullopt;
    return it->second;
  });
}

// A missing ToolkitName property gives "", which is cached as known, so the application is not
// probed again. Any other failure gives nullopt, so it is retried after kToolkitRetry. A value
// that is not a string also gives "".
std::optional<std::string> AtspiBus::probeToolkit(GDBusConnection* c, const std::string& busName) {
  AxError error = E::success;
  auto kit = callOn(c, busName.c_str(), kRootPath, kProperties, "Get",
                    g_variant_new("(ss)", kApplication, "ToolkitName"), "(v)", kProbeTimeoutMs, &error);
  if (!kit) return error == E::attributeUnsupported ? std::optional<std::string>("") : std::nullopt;
  Var v = unboxed(kit);
  return holds(v, G_VARIANT_TYPE_STRING) ? std::string(g_variant_get_string(v.get(), nullptr)) : std::string();
}

// The major version is the leading integer of the Version string, read by atoi; for example
// "3.24.41" gives 3. A recent unanswered call gives 0 without asking again. A value read after a
// reply, or after an unsupported-property error, is cached until the bus goes.
int AtspiBus::gtkMajor(const std::string& busName, const Connection& c) {
  std::optional<int> known = state_.with([&](State& st) -> std::optional<int> {
    if (auto it = st.gtkMajorOfBus.find(busName); it != st.gtkMajorOfBus.end()) return it->second;
    if (auto it = st.versionUnansweredAt.find(busName);
        it != st.versionUnansweredAt.end() && Clock::now() - it->second < kToolkitRetry)
      return 0;
    return std::nullopt;
  });
  if (known) return *known;
  AxError error = E::success;
  auto reply = callOn(c.get(), busName.c_str(), kRootPath, kProperties, "Get",
                      g_variant_new("(ss)", kApplication, "Version"), "(v)", kProbeTimeoutMs, &error);
  auto st = state_.lock();
  if (!reply && error != E::attributeUnsupported) {
    st->versionUnansweredAt[busName] = Clock::now();
    return 0;
  }
  Var v = unboxed(reply);
  int major = holds(v, G_VARIANT_TYPE_STRING) ? std::atoi(g_variant_get_string(v.get(), nullptr)) : 0;
  st->gtkMajorOfBus[busName] = major;
  return major;
}

// Only GTK toolkits are asked for a version; every other toolkit gets 0.
int AtspiBus::gtkMajorIfGtk(const std::string& busName, const std::string& toolkit, const Connection& c) {
  return ToolkitTraits::of(toolkit, 0).gtk ? gtkMajor(busName, c) : 0;
}

// A connection is fetched only when the toolkit is known, because the GTK version can only be
// asked over it.
ToolkitTraits AtspiBus::traitsOf(const std::string& busName) {
  auto toolkit = toolkitOf(busName);
  Connection c = toolkit ? connection() : nullptr;
  return ToolkitTraits::of(toolkit, c ? gtkMajorIfGtk(busName, *toolkit, c) : 0);
}

// Builds how calls to this application go. Every path sets the toolkit-dependent flags and the
// timeout. First, a snapshot of the cached toolkit, the retry window, channels and timeout is
// taken under the lock. About once a second the snapshot holds every cached channel, so dropGone
// can find every application that quit; otherwise it holds only this one. The network calls then
// run without the lock.
Route AtspiBus::routeFor(const std::string& busName) {
  Channels known;
  std::optional<std::string> toolkit;
  bool askToolkit = true;
  int timeout = kDefaultTimeoutMs;
  {
    auto st = state_.lock();
    if (auto it = st->toolkitOfBus.find(busName); it != st->toolkitOfBus.end()) toolkit = it->second;
    // An application that did not answer is not asked again at once: a
    // hung one would cost every call the probe's timeout.
    if (auto it = st->toolkitUnansweredAt.find(busName);
        it != st->toolkitUnansweredAt.end() && Clock::now() - it->second < kToolkitRetry)
      askToolkit = false;
    // Every channel is looked at now and then; otherwise only this one.
    if (Clock::now() - st->lastSweep > std::chrono::seconds(1)) {
      st->lastSweep = Clock::now();
      known = st->channelOf;
    } else if (auto it = st->channelOf.find(busName); it != st->channelOf.end()) {
      known[busName] = it->second;
    }
    auto t = st->timeoutOfBus.find(busName);
    timeout = t == st->timeoutOfBus.end() ? st->defaultTimeout : t->second;
  }
  // Applications that quit leave their channels behind: their sockets are
  // let go (their calls still waiting fail as vanished).
  std::vector<std::string> gone = hooks_.dropGone ? hooks_.dropGone(known, busName) : std::vector<std::string>{};
  // A cached channel counts only if it was not just dropped as gone. A cached null channel means
  // the application offers no direct socket, and such routes fall back to the bus and its channel
  // below.
  std::optional<Route> found;
  if (auto it = known.find(busName); it != known.end() && std::find(gone.begin(), gone.end(), busName) == gone.end())
    found = Route{nullptr, it->second};
  Connection c = connection();
  if (!gone.empty()) {
    auto st = state_.lock();
    for (const auto& name : gone) st->channelOf.erase(name);
  }
  // Which toolkit answers decides how it is asked. Until it is known the
  // application is asked the way every toolkit survives.
  if (!toolkit && c && askToolkit) {
    toolkit = probeToolkit(c.get(), busName);
    auto st = state_.lock();
    if (toolkit)
      st->toolkitOfBus[busName] = *toolkit;
    else
      st->toolkitUnansweredAt[busName] = Clock::now();
  }
  // When the toolkit is still unknown, ToolkitTraits::of is given nullopt and a major version of
  // 0.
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
    found->timeoutMs = timeout;
    return *found;
  }
  // With no bus and nothing cached, the route holds neither a connection nor a channel.
  if (!c) return Route{c, nullptr};
  // An application that did not say which toolkit it is will be asked
  // again.
  if (!toolkit) {
    Route out{c, busChannel()};
    out.propertiesOneByOne = traits.propertiesOneByOne;
    out.actionsOneByOne = traits.actionsOneByOne;
    out.timeoutMs = timeout;
    return out;
  }
  Var reply;
  // Only toolkits whose traits offer a direct socket are asked for their own bus address.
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
  // The channel is cached even when it is null. Later calls then take the cached path and do not
  // ask for the address again.
  state_.with([&](State& st) { st.channelOf[busName] = channel; });
  out.propertiesOneByOne = traits.propertiesOneByOne;
  out.actionsOneByOne = traits.actionsOneByOne;
  out.hiddenHaveNoPlace = traits.hiddenHaveNoPlace;
  out.saysWhatShows = traits.saysWhatShows;
  out.timeoutMs = timeout;
  return out;
}

// Asks the D-Bus daemon which process owns the name. The answer is cached until connection()
// clears pidOfBus when the bus goes.
std::optional<Pid> AtspiBus::pidOfName(const std::string& name) {
  std::optional<Pid> known = state_.with([&](State& st) -> std::optional<Pid> {
    if (auto it = st.pidOfBus.find(name); it != st.pidOfBus.end()) return it->second;
    return std::nullopt;
  });
  if (known) return known;
  Connection c = connection();
  if (!c) return std::nullopt;
  auto reply = callOn(c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)", kProbeTimeoutMs);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  state_.with([&](State& st) { st.pidOfBus[name] = static_cast<Pid>(pid); });
  return static_cast<Pid>(pid);
}

// Returns the registry's children as (bus name, object path) pairs, or an empty list when there is
// no bus or the call fails.
std::vector<std::pair<std::string, std::string>> AtspiBus::applications() {
  std::vector<std::pair<std::string, std::string>> out;
  Connection c = connection();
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

// Replaces an element known only by its process with that application's root on its bus, written
// into storage. The result may point into storage, so storage must outlive its use. The element is
// returned unchanged when it is null, system-wide, already has a bus name, has a non-positive pid,
// or no bus name is found.
const Element* AtspiBus::resolve(const Element* e, Element& storage) {
  if (!e || e->systemWide || !e->bus.empty() || e->pid <= 0) return e;
  auto name = busOf(e->pid);
  if (!name) return e;
  storage = Element(*name, kRootPath, e->pid);
  return &storage;
}

// When the pid is not cached, every registered application whose owner is not cached costs one
// call to the daemon. A match is recorded in onBusBefore, which connection() never clears.
std::optional<std::string> AtspiBus::busOf(Pid pid) {
  // A bus that went takes the names learned on it along (connection()
  // forgets them): a name from a bus that is gone names no application.
  connection();
  std::optional<std::string> known = state_.with([&](State& st) -> std::optional<std::string> {
    for (const auto& [name, owner] : st.pidOfBus) {
      if (owner != pid) continue;
      st.onBusBefore.insert(pid);
      return name;
    }
    return std::nullopt;
  });
  if (known) return known;
  for (const auto& [name, path] : applications()) {
    auto owner = pidOfName(name);
    if (owner && *owner == pid) {
      state_.with([&](State& st) { st.onBusBefore.insert(pid); });
      return name;
    }
  }
  return std::nullopt;
}

// Tells whether busOf ever found this process, even on a bus that has since gone.
bool AtspiBus::wasOnBus(Pid pid) {
  return state_.with([&](State& st) { return st.onBusBefore.count(pid) > 0; });
}

// Opens a new session bus connection on each call; it is not cached.
Connection AtspiBus::sessionConnection() {
  std::string session = sessionBusAddress();
  if (session.empty()) return {};
  return connectTo(session);
}

}  // namespace tessel::atspi
