#include "platform/x11/atspi_accessibility.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/x11/atspi_channel.h"
#include "platform/x11/atspi_names.h"
#include "platform/x11/dbus_wire.h"

namespace tessel::x11 {
namespace {

namespace E = platform::AxErrors;
using platform::AxElement;
using platform::AxError;
using platform::AxValue;
using Clock = std::chrono::steady_clock;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kSelection = "org.a11y.atspi.Selection";
constexpr const char* kTable = "org.a11y.atspi.Table";
constexpr const char* kApplication = "org.a11y.atspi.Application";
// AT-SPI coordinate types.
constexpr guint32 kCoordScreen = 0, kCoordWindow = 1;
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Probes ("status", the trust check before each action) never wait long.
constexpr int kProbeTimeoutMs = 1000;
constexpr int kDefaultTimeoutMs = 2000;
// What a read fetched serves the calls that follow it in the same walk;
// after this long it is fetched again.
constexpr auto kFetchedLifetime = std::chrono::seconds(3);
// Elements whose reads are in flight at once on one thread (each is about
// eight calls); the rest wait their turn.
constexpr int kInFlightElements = 256;
constexpr int kDeepestHit = 64;
// Applications that place elements relative to their window: how long a
// window's place on screen is trusted (a walk asks for it per element),
// how many parents are remembered, and how many pixels a window may differ
// from its top-level element's size and still be its window.
constexpr auto kOriginLifetime = std::chrono::milliseconds(250);
constexpr std::size_t kRememberedParents = 200000;
constexpr int kSurfaceSlack = 200;
// A popup's surface has its element's size, give or take rounding.
constexpr int kPopupSlack = 2;
// An application's scale: how long it is trusted, how far the ratios of
// width and of height may differ, how close to a quarter step a ratio is
// taken as that step, and the range believed.
constexpr auto kScaleLifetime = std::chrono::seconds(2);
constexpr double kScaleSpread = 0.06;
constexpr double kScaleSnap = 0.06;
constexpr double kSmallestScale = 0.5, kLargestScale = 8;
// Localized action names remembered per application, at most.
constexpr std::size_t kRememberedActionNames = 512;
// Elements a walk for the focused element looks at, at most.
constexpr int kFocusWalkLimit = 3000;
// An application that did not say which toolkit it is, is asked again
// after this long.
constexpr auto kToolkitRetry = std::chrono::seconds(5);

using Var = std::shared_ptr<GVariant>;
Var adopt(GVariant* v) { return v ? Var(v, g_variant_unref) : Var(); }
// The value a Properties.Get reply "(v)" holds; null when there is none.
Var unboxed(const Var& reply) {
  if (!reply) return {};
  GVariant* v = nullptr;
  g_variant_get(reply.get(), "(v)", &v);
  return adopt(v);
}
bool holds(const Var& v, const GVariantType* type) { return v && g_variant_is_of_type(v.get(), type); }
using Connection = std::shared_ptr<GDBusConnection>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// The platform code for an error an application answered.
AxError errorForName(std::string_view name) {
  static const std::map<std::string_view, AxError, std::less<>> codes = {
      {"org.freedesktop.DBus.Error.NoReply", E::cannotComplete},
      {"org.freedesktop.DBus.Error.Timeout", E::cannotComplete},
      {"org.freedesktop.DBus.Error.TimedOut", E::cannotComplete},
      {"org.freedesktop.DBus.Error.UnknownObject", E::invalidUIElement},
      {"org.freedesktop.DBus.Error.ServiceUnknown", E::invalidUIElement},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", E::invalidUIElement},
      {"org.freedesktop.DBus.Error.Disconnected", E::invalidUIElement},
      {"org.freedesktop.DBus.Error.UnknownMethod", E::attributeUnsupported},
      {"org.freedesktop.DBus.Error.UnknownInterface", E::attributeUnsupported},
      {"org.freedesktop.DBus.Error.UnknownProperty", E::attributeUnsupported},
  };
  auto it = codes.find(name);
  return it == codes.end() ? E::failure : it->second;
}

// The platform code for a failed call GDBus made: its own timeouts and
// closed connections, otherwise the D-Bus error it stands for.
AxError errorFor(const GError* e) {
  if (!e) return E::failure;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED))
    return E::cannotComplete;
  gchar* name = g_dbus_error_encode_gerror(e);
  AxError code = errorForName(name);
  g_free(name);
  return code;
}

// An element: an object on the accessibility bus, or the system-wide
// element that stands for the whole desktop.
struct Element final : platform::AxElementImpl {
  Element(std::string b, std::string p, Pid owner = 0) : bus(std::move(b)), path(std::move(p)), pid(owner) {}
  std::string bus, path;
  Pid pid = 0;  // a hint for elements made from a pid; not part of identity
  bool systemWide = false;
  // An application that was on the accessibility bus and is no longer
  // (the bus was restarted under it): nothing of it can be read.
  bool lostAccessibility = false;
  bool equals(const platform::AxElementImpl& other) const override {
    const auto* o = dynamic_cast<const Element*>(&other);
    if (!o || o->systemWide != systemWide) return false;
    if (bus.empty() && o->bus.empty()) return pid == o->pid && path == o->path;
    return o->bus == bus && o->path == path;
  }
  std::size_t hash() const override {
    return std::hash<std::string>()(bus) * 31 + std::hash<std::string>()(path) + (systemWide ? 7 : 0) +
           (bus.empty() ? static_cast<std::size_t>(pid) : 0);
  }
  std::string key() const { return bus + '\n' + path; }
};

const Element* asElement(const AxElement& e) { return dynamic_cast<const Element*>(e.impl()); }
AxElement makeElement(const std::string& bus, const std::string& path) {
  return AxElement(std::make_shared<Element>(bus, path));
}

// What one element read brings back: the replies of the calls that went out
// together, and the value call that depends on the element's role.
// (kName, kDescription and kChildCount stand in for kProps where the
// properties are asked one by one.)
enum Slot { kProps, kRole, kState, kIfaces, kExtents, kActions, kChildren, kName, kDescription, kChildCount, kSlotCount };

struct Node {
  std::string bus, path;
  std::array<wire::Value, kSlotCount> reply;
  std::array<AxError, kSlotCount> error{};
  wire::Value value;
  AxError valueError = E::noValue;
  // A one-off call's reply as GDBus gives it (call() answers GVariants).
  bool oneOff = false;
  Var raw;
  // The actions' own names (GetActions answers localized ones).
  std::vector<std::string> actionNames;
  std::vector<std::string> localizedNames;  // as GetActions listed them
  bool oneByOne = false;  // its properties are asked one at a time (Route)
  bool hiddenHaveNoPlace = false;  // (Route)
  int pending = 0;
  bool started = false;
  bool complete = false;
  // A full read, or only the children and the state: structure counts ask
  // for nothing else (a full read costs eight calls), and the walk for the
  // focused element that follows a count where Collection queries are
  // missing reads the same.
  bool full = true;
  // Read ahead of the walk (the children of an element the walk asked
  // for), so the walk finds the next level ready; reads ahead do not read
  // further ahead.
  bool speculative = false;
  int phase = 0;  // 1: identity and structure; 2: what the interfaces offer; 3: action names
  Clock::time_point startedAt;
  Clock::time_point deadline;  // of the latest call sent
  bool awaited = false;        // a thread waits for it: wake it when complete
  Connection connection;       // the one its calls went out on
  std::shared_ptr<DirectChannel> channel;  // when set, the calls go out here
  std::shared_ptr<struct ReadQueue> queue;
  bool usedBatch = false, usedActions = false, usedChildren = false, usedFocus = false;

  AxError first() const {
    // A vanished object or a hung application shows in every reply; the
    // role's is the one that decides.
    return error[kRole];
  }
  // Each reply is a structure of its arguments; these read the first.
  const wire::Value& answer(int slot) const { return reply[static_cast<std::size_t>(slot)][0]; }
  std::string roleName() const { return answer(kRole).text; }
  std::string axRole() const { return atspi::roleFor(roleName()); }
  bool state(int bit) const {
    const auto& words = answer(kState).items;
    auto word = static_cast<std::size_t>(bit / 32);
    return word < words.size() && (static_cast<std::uint64_t>(words[word].integer) >> (bit % 32)) & 1u;
  }
  bool has(const char* iface) const {
    for (const auto& name : answer(kIfaces).items)
      if (name.text == iface) return true;
    return false;
  }
  // One property asked on its own: its value inside the reply's variant.
  const wire::Value& single(int slot) const { return answer(slot).unboxed(); }
  AxError propertiesError() const { return oneByOne ? error[kName] : error[kProps]; }
  std::optional<std::string> property(const char* name) const {
    const wire::Value& v = oneByOne ? single(std::string_view(name) == "Name" ? kName : kDescription)
                                    : answer(kProps).lookup(name);
    if (v.type != 's') return std::nullopt;
    return v.text;
  }
  // The ChildCount property; -1 when it was not read.
  int childCount() const {
    const wire::Value& v = oneByOne ? single(kChildCount) : answer(kProps).lookup("ChildCount");
    return v.type == 'i' ? static_cast<int>(v.integer) : -1;
  }
  std::vector<AxElement> children() const {
    std::vector<AxElement> out;
    const auto& list = answer(kChildren).items;
    out.reserve(list.size());
    for (const auto& child : list) {
      const std::string& childPath = child[1].text;
      if (childPath.empty() || childPath == kNullPath) continue;
      out.push_back(makeElement(child[0].text, childPath));
    }
    return out;
  }
  std::optional<std::array<int, 4>> extents() const {
    const wire::Value& box = answer(kExtents);
    if (box.items.size() != 4) return std::nullopt;
    std::array<int, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) r[i] = static_cast<int>(box[i].integer);
    return r;
  }
  std::vector<std::string> localizedActions() const {
    std::vector<std::string> out;
    for (const auto& action : answer(kActions).items) out.push_back(action[0].text);
    return out;
  }
};

// The action an element offers under one of its AT-SPI action names. A
// text field's "activate" is what Return does in it, and a list row's or a
// table cell's "activate" is what a double click does (GTK activates the
// row): neither is what a click does, so neither is a press.
std::string actionOf(const Node& n, std::string_view name) {
  if (name == "activate" && (atspi::isTextRole(n.axRole()) || n.state(atspi::State::selectable))) return "AXConfirm";
  return atspi::actionFor(name);
}

std::vector<std::string> axActions(const Node& n) {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (const auto& a : n.actionNames) add(actionOf(n, a));
  if (n.has(kValue)) {
    add("AXIncrement");
    add("AXDecrement");
  }
  return out;
}

// Reads waiting for their turn, so that one walk keeps a bounded number of
// elements in flight.
// One per reading thread; what its recent reads fetched, by element.
struct ReadQueue {
  std::deque<std::shared_ptr<Node>> waiting;
  int inFlight = 0;
  std::unordered_map<std::string, std::shared_ptr<Node>> nodes;
};

// Per thread: its reads.
struct ThreadCalls {
  std::shared_ptr<ReadQueue> queue = std::make_shared<ReadQueue>();
  Clock::time_point lastPrune = Clock::now();
};

ThreadCalls& threadCalls() {
  thread_local ThreadCalls calls;
  return calls;
}

// A call whose reply has not come: which element and which of its replies.
struct Pending {
  std::shared_ptr<Node> node;
  int slot;  // a Slot, -1 for the value call, kSlotCount + i for action i's name
  const char* replyType;  // nullptr: the call answers nothing
  Clock::time_point deadline;
};

}  // namespace

struct AtspiAccessibility::Impl {
  explicit Impl(Desktop d) : desktop(std::move(d)) {}
  Desktop desktop;

  std::mutex mutex;  // guards what follows
  Connection a11y;
  std::string a11yAddress;
  // Our own connection to the accessibility bus, for calls to applications
  // that offer no socket of their own; null when none could be made (GDBus
  // carries them then), tried again after a while.
  std::shared_ptr<DirectChannel> busChannelShared;
  Clock::time_point busChannelFailedAt{};
  std::map<std::string, Pid> pidOfBus;
  std::map<std::string, int> timeoutOfBus;
  int defaultTimeout = kDefaultTimeoutMs;
  Clock::time_point trustedAt{};
  bool eventsRegistered = false;

  // ---- the bus -------------------------------------------------------------

  // The session bus address without D-Bus autolaunch: a helper started
  // outside a desktop session must not spawn a bus daemon of its own.
  static std::string sessionBusAddress() {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
      std::string path = std::string(runtime) + "/bus";
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
    }
    return {};
  }

  static Connection connectTo(const std::string& address) {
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

  static Var callOn(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                    GVariant* args, const char* replyType, int timeoutMs, AxError* error = nullptr) {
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

  // The accessibility bus, connected on first use and again after it closed.
  Connection bus() {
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
      g_dbus_connection_add_filter(a11y.get(), &Impl::onMessage, this, nullptr);
    }
    return a11y;
  }

  // The channel to the accessibility bus; null when there is none.
  std::shared_ptr<DirectChannel> busChannel() {
    std::lock_guard<std::mutex> g(mutex);
    if (busChannelShared && !busChannelShared->closed()) return busChannelShared;
    // A channel that closed has failed its calls where they were waited for.
    busChannelShared.reset();
    if (a11yAddress.empty() || Clock::now() - busChannelFailedAt < kToolkitRetry) return nullptr;
    busChannelShared = DirectChannel::openBus(a11yAddress);
    if (!busChannelShared) busChannelFailedAt = Clock::now();
    return busChannelShared;
  }

  int timeoutFor(const std::string& busName) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = timeoutOfBus.find(busName);
    return it == timeoutOfBus.end() ? defaultTimeout : it->second;
  }

  Var call(const Element& e, const char* iface, const char* method, GVariant* args, const char* replyType,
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

  // Calls go straight to the application over the private socket it offers
  // (GetApplicationBusAddress), when it offers one: the bus daemon then
  // neither relays nor pays for them, which halves the cost of a walk.
  // Otherwise the accessibility bus carries them.
  struct Route {
    Connection bus;                          // when there is no channel
    std::shared_ptr<DirectChannel> channel;  // straight to the application
    // Qt's bridge drops off the bus when asked for all of an object's
    // properties at once (Properties.GetAll): its properties are asked one
    // at a time.
    bool propertiesOneByOne = false;
    // GTK 3 gives an element that is not showing no place on screen (the
    // smallest integer for its position) without looking at its window:
    // its extents are not asked for. For any other toolkit they are.
    bool hiddenHaveNoPlace = false;
  };
  std::map<std::string, std::shared_ptr<DirectChannel>> channelOf;  // guarded by mutex; null: none offered
  std::map<std::string, std::string> toolkitOfBus;                  // guarded by mutex; the ToolkitName
  std::map<std::string, Clock::time_point> toolkitUnansweredAt;     // guarded by mutex

  static bool answersOneByOne(const std::string& toolkit) { return toolkit == "Qt"; }
  static bool isGtk(const std::string& toolkit) { return g_ascii_strcasecmp(toolkit.c_str(), "gtk") == 0; }

  // The application's ToolkitName ("gtk" for GTK 3, "GTK" for GTK 4, "Qt",
  // "Chromium", ...); nullopt
  // while it has not answered.
  std::optional<std::string> toolkitOf(const std::string& busName) {
    routeFor(busName);  // learns it with the route
    std::lock_guard<std::mutex> g(mutex);
    auto it = toolkitOfBus.find(busName);
    if (it == toolkitOfBus.end()) return std::nullopt;
    return it->second;
  }

  // A read of one element, not started, going out by `route`.
  static std::shared_ptr<Node> newNode(const Element& e, bool full, const Route& route,
                                       std::shared_ptr<ReadQueue> queue) {
    auto n = std::make_shared<Node>();
    n->bus = e.bus;
    n->path = e.path;
    n->full = full;
    n->connection = route.bus;
    n->channel = route.channel;
    n->oneByOne = route.propertiesOneByOne;
    n->hiddenHaveNoPlace = route.hiddenHaveNoPlace;
    n->queue = std::move(queue);
    return n;
  }

  Clock::time_point lastSweep{};  // guarded by mutex

  // The application's ToolkitName; "" when it has none; nullopt when it
  // did not answer (it is asked again next time).
  static std::optional<std::string> probeToolkit(GDBusConnection* c, const std::string& busName) {
    AxError error = E::success;
    auto kit = callOn(c, busName.c_str(), kRootPath, kProperties, "Get", g_variant_new("(ss)", kApplication, "ToolkitName"),
                      "(v)", kProbeTimeoutMs, &error);
    if (!kit) return error == E::attributeUnsupported ? std::optional<std::string>("") : std::nullopt;
    Var v = unboxed(kit);
    return holds(v, G_VARIANT_TYPE_STRING) ? std::string(g_variant_get_string(v.get(), nullptr)) : std::string();
  }

  Route routeFor(const std::string& busName) {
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
    const bool oneByOne = !toolkit || answersOneByOne(*toolkit);
    const bool gtk3 = c && toolkit && isGtk(*toolkit) && gtkMajor(busName, c) == 3;
    if (found) {
      found->hiddenHaveNoPlace = gtk3;
      if (!found->channel) {
        found->bus = c;
        found->channel = busChannel();
      }
      found->propertiesOneByOne = oneByOne;
      return *found;
    }
    if (!c) return Route{c, nullptr};
    // (Qt does not answer this one at all: the probe would wait out its
    // timeout. An application that did not say which toolkit it is will be
    // asked again.)
    if (!toolkit) {
      Route out{c, busChannel()};
      out.propertiesOneByOne = true;
      return out;
    }
    Var reply;
    if (!oneByOne) {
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
    out.propertiesOneByOne = oneByOne;
    out.hiddenHaveNoPlace = gtk3;
    return out;
  }

  // One call over an application's channel, waited for like an element's
  // read.
  Var callOnChannel(const Element& e, const std::shared_ptr<DirectChannel>& channel, const char* iface,
                    const char* method, GVariant* args, const char* replyType, AxError* error) {
    auto n = newNode(e, false, Route{nullptr, channel}, nullptr);
    n->oneOff = true;
    n->started = true;
    n->phase = 3;
    n->startedAt = n->deadline = Clock::now();
    {
      std::lock_guard<std::mutex> g(callMutex);
      ++n->pending;  // held while the call goes out
      send(n, -1, iface, method, args, replyType);
      answered(Pending{n, -2, "", {}}, {}, E::success);
    }
    await(n);
    if (n->valueError != E::success) {
      *error = n->valueError;
      return {};
    }
    return n->raw;
  }

  // ---- applications ----------------------------------------------------------

  std::optional<Pid> pidOfName(const std::string& name) {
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

  // The registry's applications as (bus name, root path).
  std::vector<std::pair<std::string, std::string>> applications() {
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

  // An application element made before its process registered on the bus
  // stands for its root once it has.
  const Element* resolve(const Element* e, Element& storage) {
    if (!e || e->systemWide || !e->bus.empty() || e->pid <= 0) return e;
    auto name = busOf(e->pid);
    if (!name) return e;
    storage = Element(*name, kRootPath, e->pid);
    return &storage;
  }

  std::optional<std::string> busOf(Pid pid) {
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
  // Processes seen on the accessibility bus; kept when the bus restarts.
  std::set<Pid> onBusBefore;  // guarded by mutex
  bool wasOnBus(Pid pid) {
    std::lock_guard<std::mutex> g(mutex);
    return onBusBefore.count(pid) > 0;
  }

  // ---- element reads -----------------------------------------------------------

  // Replies are taken off the connection by a filter on GDBus's own
  // thread: the element's next calls go out from there at once, and the
  // thread that reads wakes only when the element it waits for is
  // complete. (A reply handed to the reading thread's main context for
  // every call cost more than the call itself.) callMutex guards the
  // pending calls and every element read in flight.
  std::mutex callMutex;
  std::condition_variable readDone;
  std::map<std::pair<const void*, guint32>, Pending> pending;
  bool pumping = false;  // a thread is moving a channel's bytes

  static GDBusMessage* onMessage(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming) return message;
    auto* self = static_cast<Impl*>(data);
    std::unique_lock<std::mutex> g(self->callMutex);
    if (!self->takeReply(connection, message)) return message;  // not ours: GDBus's own calls
    g.unlock();
    g_object_unref(message);
    return nullptr;
  }

  // With callMutex held: the call a reply on `route` (a connection or a
  // channel) answers, taken out of the table; nullopt when it is not ours.
  std::optional<Pending> claim(const void* route, guint32 replySerial) {
    auto it = pending.find({route, replySerial});
    if (it == pending.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending.erase(it);
    return p;
  }

  // With callMutex held: a reply that GDBus took (calls over the bus) is
  // recorded; false for any other message.
  bool takeReply(const void* route, GDBusMessage* message) {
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
    } else if (p->node->oneOff) {
      answered(*p, {}, E::success, std::move(raw));
    } else {
      answered(*p, wire::fromVariant(b), E::success);
    }
    return true;
  }

  // With callMutex held: a reply read off an application's channel. The
  // body is decoded straight into plain values; one-off calls get GDBus's
  // form, which is what call() answers.
  void takeReply(const DirectChannel* route, const wire::Message& message) {
    if (message.type != wire::Message::methodReturn && message.type != wire::Message::error) return;
    if (route->throughBus()) {
      // On the bus anyone may write to us: a reply counts only from the
      // application asked, or from the bus about it.
      auto it = pending.find({route, message.replySerial});
      if (it == pending.end()) return;
      const std::string& asked = it->second.node->bus;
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
    if (p->node->oneOff) {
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

  // With callMutex held. Slot -2 is no call: it releases the hold start()
  // keeps while the first calls go out.
  void answered(const Pending& p, wire::Value body, AxError error, Var raw = {}) {
    Node& n = *p.node;
    if (p.slot >= kSlotCount) {
      auto i = static_cast<std::size_t>(p.slot - kSlotCount);
      if (body[0].type == 's' && i < n.actionNames.size()) {
        n.actionNames[i] = body[0].text;
        auto& known = ownActionNamesOfBus[n.bus];
        if (i < n.localizedNames.size() && known.size() < kRememberedActionNames)
          known.emplace(n.localizedNames[i], body[0].text);
      }
    } else if (p.slot >= 0) {
      n.reply[static_cast<std::size_t>(p.slot)] = std::move(body);
      n.error[static_cast<std::size_t>(p.slot)] = error;
    } else if (p.slot == -1) {
      n.value = std::move(body);
      n.raw = std::move(raw);
      n.valueError = error;
    }
    if (--n.pending > 0) return;
    while (n.full && n.error[kRole] == E::success && n.phase < 3) {
      ++n.phase;
      if (ask(n.phase, p.node)) return;
    }
    finish(n);
  }

  // ATK lists an element's actions by their localized names ("Click");
  // the names the helper maps are the actions' own ("click"), which
  // GetName gives one call per action. A toolkit translates each own name
  // to one localized name, so what GetName answered once for a localized
  // name serves every later element of the application that lists it:
  // after the first read of an application its action names cost nothing.
  // Guarded by callMutex.
  std::map<std::string, std::map<std::string, std::string>> ownActionNamesOfBus;

  // With callMutex held.
  void finish(Node& n) {
    n.complete = true;
    if (n.awaited) readDone.notify_all();
    if (!n.queue) return;
    --n.queue->inFlight;
    if (n.full && !n.speculative && n.error[kRole] == E::success && n.reply[kChildren]) {
      auto& nodes = n.queue->nodes;
      for (const auto& child : n.children()) {
        const Element* e = asElement(child);
        std::string key = e->key();
        if (nodes.count(key)) continue;
        auto c = newNode(*e, true, Route{n.connection, n.channel, n.oneByOne, n.hiddenHaveNoPlace}, n.queue);
        c->speculative = true;
        nodes[key] = c;
        n.queue->waiting.push_back(c);
      }
    }
    startWaiting(*n.queue);
  }

  // With callMutex held: one call of an element's read. The caller holds a
  // count on the element while it sends several, so a reply that comes at
  // once cannot complete the element early.
  void send(const std::shared_ptr<Node>& n, int slot, const char* iface, const char* method, GVariant* args,
            const char* replyType) {
    guint32 serial = 0;
    ErrorHolder e;
    ++n->pending;
    if (n->channel) {
      // Queued: the thread that waits for replies writes them in a batch.
      serial = n->channel->queueCall(n->path.c_str(), iface, method, args,
                                     n->channel->throughBus() ? n->bus.c_str() : nullptr);
      if (serial == 0) {
        answered(Pending{n, slot, replyType, Clock::now()}, {}, E::invalidUIElement);
        return;
      }
      auto deadline = Clock::now() + std::chrono::milliseconds(timeoutFor(n->bus));
      n->deadline = std::max(n->deadline, deadline);
      pending[{n->channel.get(), serial}] = Pending{n, slot, replyType, deadline};
      return;
    }
    GDBusMessage* message = g_dbus_message_new_method_call(n->bus.c_str(), n->path.c_str(), iface, method);
    if (args) g_dbus_message_set_body(message, args);
    bool sent = g_dbus_connection_send_message(n->connection.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial,
                                               &e.error);
    g_object_unref(message);
    if (!sent) {
      answered(Pending{n, slot, replyType, Clock::now()}, {}, errorFor(e.error));
      return;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutFor(n->bus));
    n->deadline = std::max(n->deadline, deadline);
    pending[{n->connection.get(), serial}] = Pending{n, slot, replyType, deadline};
  }

  // With callMutex held: the calls made on a connection that closed.
  void fail(const void* connection) {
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

  // With callMutex held: calls whose time is up are answered as timed out.
  void expire() {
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

  // What an element offers is asked for only once its interfaces are
  // known: applications complain about calls on interfaces they lack. The
  // value depends on what the element is: its text, its number, or its
  // checked state (which GetState already brought).
  // With callMutex held.
  bool ask(int phase, const std::shared_ptr<Node>& n) {
    // Held while the calls go out: one that fails at once must not
    // complete the element under us.
    ++n->pending;
    if (phase == 2) {
      // Leaves (half of a list's elements) need no call for their children.
      if (n->childCount() != 0) send(n, kChildren, kAccessible, "GetChildren", nullptr, "(a(so))");
      if (n->has(kComponent) && (!n->hiddenHaveNoPlace || n->state(atspi::State::showing))) {
        send(n, kExtents, kComponent, "GetExtents", g_variant_new("(u)", kCoordScreen), "((iiii))");
      }
      if (n->has(kAction)) {
        send(n, kActions, kAction, "GetActions", nullptr, "(a(sss))");
      }
      std::string role = n->axRole();
      if (atspi::isTextRole(role) && n->has(kText)) {
        send(n, -1, kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)");
      } else if (n->has(kValue) && !atspi::isToggleRole(role)) {
        send(n, -1, kProperties, "Get", g_variant_new("(ss)", kValue, "CurrentValue"), "(v)");
      }
    } else if (phase == 3) {
      // The names the actions are known by in every language; the
      // localized ones stand in for any that do not arrive.
      n->localizedNames = n->localizedActions();
      n->actionNames = n->localizedNames;
      const auto& known = ownActionNamesOfBus[n->bus];
      for (std::size_t i = 0; i < n->actionNames.size(); ++i) {
        if (auto it = known.find(n->localizedNames[i]); it != known.end()) {
          n->actionNames[i] = it->second;
        } else {
          send(n, kSlotCount + static_cast<int>(i), kAction, "GetName", g_variant_new("(i)", static_cast<gint32>(i)),
               "(s)");
        }
      }
    }
    return --n->pending > 0;
  }

  // With callMutex held.
  void start(const std::shared_ptr<Node>& n, const std::shared_ptr<ReadQueue>& queue) {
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
      send(n, kChildren, kAccessible, "GetChildren", nullptr, "(a(so))");
      send(n, kState, kAccessible, "GetState", nullptr, "(au)");
    } else {
      if (n->oneByOne) {
        for (auto [slot, name] : {std::pair{kName, "Name"}, {kDescription, "Description"}, {kChildCount, "ChildCount"}})
          send(n, slot, kProperties, "Get", g_variant_new("(ss)", kAccessible, name), "(v)");
      } else {
        send(n, kProps, kProperties, "GetAll", g_variant_new("(s)", kAccessible), "(a{sv})");
      }
      send(n, kRole, kAccessible, "GetRoleName", nullptr, "(s)");
      send(n, kState, kAccessible, "GetState", nullptr, "(au)");
      send(n, kIfaces, kAccessible, "GetInterfaces", nullptr, "(as)");
    }
    answered(Pending{n, -2, "", {}}, {}, E::success);
  }

  // With callMutex held.
  void startWaiting(ReadQueue& q) {
    while (q.inFlight < kInFlightElements && !q.waiting.empty()) {
      auto n = q.waiting.front();
      q.waiting.pop_front();
      if (!n->started) start(n, n->queue);
    }
  }

  // Starts the element's read if it has not started, and waits until it is
  // complete (every call is bounded by the messaging timeout).
  void await(const std::shared_ptr<Node>& n) {
    std::unique_lock<std::mutex> g(callMutex);
    if (!n->started) start(n, n->queue ? n->queue : threadCalls().queue);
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

  void prune(ThreadCalls& t) {
    auto now = Clock::now();
    if (now - t.lastPrune < kFetchedLifetime) return;
    t.lastPrune = now;
    for (auto it = t.queue->nodes.begin(); it != t.queue->nodes.end();) {
      const Node& n = *it->second;
      if (n.started && n.complete && now - n.startedAt > kFetchedLifetime) it = t.queue->nodes.erase(it);
      else ++it;
    }
  }

  // A read serves each kind of later call once (the walk's attribute batch,
  // its actions, its children); `any` reuses it without using it up, `fresh`
  // always asks again.
  enum class Use { batch, actions, children, any, fresh };

  // The element's read: one fetched moments ago for this very use, else a
  // new one.
  std::shared_ptr<Node> fetch(const Element& e, Use use) {
    auto& t = threadCalls();
    Route route = routeFor(e.bus);
    std::unique_lock<std::mutex> g(callMutex);
    prune(t);
    std::string key = e.key();
    auto it = t.queue->nodes.find(key);
    if (it != t.queue->nodes.end() && use != Use::fresh && (it->second->full || use == Use::children)) {
      auto n = it->second;
      bool fresh = !n->started || Clock::now() - n->startedAt < kFetchedLifetime;
      bool unused = true;
      bool* used = use == Use::batch ? &n->usedBatch : use == Use::actions ? &n->usedActions
                 : use == Use::children ? &n->usedChildren : &unused;
      if (fresh && (use == Use::any || !*used)) {
        *used = true;
        g.unlock();
        await(n);
        return n;
      }
    }
    auto n = newNode(e, use != Use::children, route, t.queue);
    n->speculative = use == Use::fresh;  // a one-off read: nothing to read ahead for
    if (use == Use::batch) n->usedBatch = true;
    if (use == Use::actions) n->usedActions = true;
    if (use == Use::children) n->usedChildren = true;
    t.queue->nodes[key] = n;
    g.unlock();
    await(n);
    return n;
  }

  // Starts the reads of elements a walk is about to visit: full reads for a
  // tree walk, children only for a count of the structure.
  void prefetch(const std::vector<AxElement>& elements, bool full = true) {
    auto& t = threadCalls();
    // Routes are found before the lock: finding one may wait for a reply,
    // which the filter can only take without it.
    std::map<std::string, Route> routes;
    for (const auto& element : elements) {
      const Element* e = asElement(element);
      if (e && !e->bus.empty() && !routes.count(e->bus)) routes[e->bus] = routeFor(e->bus);
    }
    std::lock_guard<std::mutex> g(callMutex);
    for (const auto& element : elements) {
      const Element* e = asElement(element);
      if (!e || e->bus.empty()) continue;
      const auto& route = routes[e->bus];
      std::string key = e->key();
      if (auto it = t.queue->nodes.find(key); it != t.queue->nodes.end() && (full ? it->second->full && !it->second->usedBatch
                                                                     : !it->second->usedChildren))
        continue;
      auto n = newNode(*e, full, route, t.queue);
      t.queue->nodes[key] = n;
      t.queue->waiting.push_back(n);
    }
    startWaiting(*t.queue);
  }

  // After a change made through us nothing fetched before it is served
  // again. (Reads still in flight complete into nodes no longer listed.)
  void forgetFetched() {
    auto& t = threadCalls();
    std::lock_guard<std::mutex> g(callMutex);
    t.queue->nodes.clear();
    t.queue->waiting.clear();
  }

  // ---- where an application's coordinates start -----------------------------

  // GTK 4 gives every extent relative to the element's top-level window,
  // whatever coordinate type is asked for: it does not know where the
  // window manager put the window. Such an application's elements are put
  // on screen through the client window their top-level element stands for.
  std::unordered_map<std::string, Element> parentOf;  // guarded by mutex; only such applications' elements
  // Where an anchor's extents go on screen: root = origin + scale × extent.
  // Toolkits that draw at a scale of their own (GDK_SCALE, QT_SCALE_FACTOR,
  // a settings daemon's scaling) answer extents in their own logical
  // pixels; every frame, hit test and synthesized event is in root pixels.
  struct Placement {
    double scale = 1;
    double x = 0, y = 0;
    std::array<int, 4> apply(std::array<int, 4> r) const {
      if (scale == 1 && x == 0 && y == 0) return r;
      return {static_cast<int>(std::lround(x + scale * r[0])), static_cast<int>(std::lround(y + scale * r[1])),
              static_cast<int>(std::lround(scale * r[2])), static_cast<int>(std::lround(scale * r[3]))};
    }
  };
  struct Origin {
    std::optional<Placement> at;  // nullopt: the anchor's surface is not on screen
    Clock::time_point takenAt;
  };
  std::map<std::string, Origin> originOfTop;  // guarded by mutex; by top-level element
  // An application's scale, learned from its windows against their
  // accessible top-levels; learned again after a while, since windows come,
  // go and move between screens.
  struct Scale {
    double factor = 1;
    Clock::time_point takenAt;
  };
  std::map<std::string, Scale> scaleOfBus;  // guarded by mutex

  // The major version of a GTK application's toolkit, asked once over the
  // bus (not through routeFor, which asks this); 0 when unknown. One that
  // did not answer is asked again after a while, not on every call.
  std::map<std::string, int> gtkMajorOfBus;                        // guarded by mutex
  std::map<std::string, Clock::time_point> versionUnansweredAt;  // guarded by mutex

  int gtkMajor(const std::string& busName, const Connection& c) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (auto it = gtkMajorOfBus.find(busName); it != gtkMajorOfBus.end()) return it->second;
      if (auto it = versionUnansweredAt.find(busName);
          it != versionUnansweredAt.end() && Clock::now() - it->second < kToolkitRetry)
        return 0;
    }
    AxError error = E::success;
    auto reply = callOn(c.get(), busName.c_str(), kRootPath, kProperties, "Get",
                        g_variant_new("(ss)", kApplication, "Version"), "(v)", kProbeTimeoutMs, &error);
    std::lock_guard<std::mutex> g(mutex);
    if (!reply && error != E::attributeUnsupported) {
      versionUnansweredAt[busName] = Clock::now();
      return 0;
    }
    Var v = unboxed(reply);
    int major = holds(v, G_VARIANT_TYPE_STRING) ? std::atoi(g_variant_get_string(v.get(), nullptr)) : 0;
    gtkMajorOfBus[busName] = major;
    return major;
  }

  bool windowRelative(const std::string& busName) {
    auto toolkit = toolkitOf(busName);
    if (!toolkit || !isGtk(*toolkit)) return false;
    Connection c = bus();
    return c && gtkMajor(busName, c) >= 4;
  }

  // A walk lists children before it asks where they are: remembering whose
  // children they are spares a call per element to find their window.
  void noteChildren(const Element& parent, const std::vector<AxElement>& kids) {
    if (kids.empty() || (!windowRelative(parent.bus) && scaleOf(parent.bus) == 1)) return;
    std::lock_guard<std::mutex> g(mutex);
    if (parentOf.size() > kRememberedParents) {
      parentOf.clear();
      anchorOf.clear();
    }
    for (const auto& k : kids)
      if (const Element* e = asElement(k)) parentOf.insert_or_assign(e->key(), Element(parent.bus, parent.path));
  }

  // The element's parent, remembered or asked for; nullopt for the root or
  // when the application does not say.
  std::optional<Element> parentOfElement(const Element& e) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (auto it = parentOf.find(e.key()); it != parentOf.end()) return it->second;
    }
    if (e.path == kRootPath) return std::nullopt;
    AxError error = E::success;
    auto reply = call(e, kProperties, "Get", g_variant_new("(ss)", kAccessible, "Parent"), "(v)", &error);
    if (!reply) return std::nullopt;
    std::optional<Element> parent;
    if (Var inner = unboxed(reply); holds(inner, G_VARIANT_TYPE("(so)"))) {
      const gchar *bus, *path;
      g_variant_get(inner.get(), "(&s&o)", &bus, &path);
      if (std::string_view(path) != kNullPath) parent = Element(*bus ? bus : e.bus.c_str(), path);
    }
    if (parent) {
      std::lock_guard<std::mutex> g(mutex);
      parentOf.insert_or_assign(e.key(), *parent);
    }
    return parent;
  }

  // The element that places the element on screen: the nearest popup
  // (a popover or a menu, a surface of its own) it lies in, else its
  // top-level window (the child of the application's root). Nullopt for
  // the root itself or when the way up breaks. Known from the role alone,
  // so it is remembered.
  struct Anchor {
    Element element;
    bool popup = false;
  };
  std::unordered_map<std::string, Anchor> anchorOf;  // guarded by mutex; cleared with parentOf

  std::optional<Anchor> anchorFor(const Element& e, const std::string* roleName = nullptr) {
    if (e.path == kRootPath) return std::nullopt;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (auto it = anchorOf.find(e.key()); it != anchorOf.end()) return it->second;
    }
    auto parent = parentOfElement(e);
    if (!parent) return std::nullopt;
    std::optional<Anchor> anchor;
    if (parent->path == kRootPath) {
      anchor = Anchor{e, false};
    } else {
      std::string role = roleName ? *roleName : fetch(e, Use::any)->roleName();
      if (atspi::isPopupRole(role)) anchor = Anchor{e, true};
      else anchor = anchorFor(*parent);
    }
    if (anchor) {
      std::lock_guard<std::mutex> g(mutex);
      if (anchorOf.size() > kRememberedParents) anchorOf.clear();
      anchorOf.insert_or_assign(e.key(), *anchor);
    }
    return anchor;
  }

  // How an anchor's extents (a top-level window's or a popup's, in the
  // application's pixels) fit one of the application's surfaces at a scale:
  // the place its content starts and how many pixels the sizes differ by.
  // A top-level window is tried as the content inside the toolkit's
  // declared margins, as the client window (decorations even around the
  // content when undeclared) and as the window manager's frame, which is
  // what GTK 3 reports.
  struct Fit {
    double x = 0, y = 0;
    double mismatch = 0;
  };
  static std::optional<Fit> fitOf(const ClientSurface& s, bool popup, double w, double h) {
    const double bx = s.bounds.x, by = s.bounds.y, bw = s.bounds.width, bh = s.bounds.height;
    if (popup) {
      double mismatch = std::fabs(bw - w) + std::fabs(bh - h);
      if (mismatch > kPopupSlack) return std::nullopt;
      return Fit{bx, by, mismatch};
    }
    std::optional<Fit> best;
    auto consider = [&](Fit f) {
      if (f.mismatch <= kSurfaceSlack && (!best || f.mismatch < best->mismatch)) best = f;
    };
    if (s.frameExtents) {
      const auto& m = *s.frameExtents;
      consider({bx + m[0], by + m[2], std::fabs(bw - m[0] - m[1] - w) + std::fabs(bh - m[2] - m[3] - h)});
    } else if (bw >= w && bh >= h) {
      consider({bx + std::floor((bw - w) / 2), by + std::floor((bh - h) / 2), (bw - w) + (bh - h)});
    }
    if (s.frame.width > 0 && s.frame.height > 0)
      consider({s.frame.x, s.frame.y, std::fabs(s.frame.width - w) + std::fabs(s.frame.height - h)});
    return best;
  }

  // Where the anchor's content is on screen, from the application's
  // surfaces at the application's scale: a popup by its size among the
  // popups, a top-level window by the surface its size fits best (a title
  // match first). Nullopt when none fits: it is not on screen.
  std::optional<Placement> placeOf(const Anchor& anchor, const std::vector<ClientSurface>& surfaces, double scale) {
    auto n = fetch(anchor.element, Use::any);
    auto r = n->extents();
    if (!r || (*r)[2] <= 0 || (*r)[3] <= 0) return std::nullopt;
    const double w = scale * (*r)[2], h = scale * (*r)[3];
    std::string title = n->property("Name").value_or("");
    std::optional<Placement> best;
    bool bestTitled = false;
    double bestMismatch = 0;
    for (const auto& s : surfaces) {
      if (s.popup != anchor.popup) continue;
      auto fit = fitOf(s, anchor.popup, w, h);
      if (!fit) continue;
      bool titled = !anchor.popup && s.title == title;
      if (!best || (titled && !bestTitled) || (titled == bestTitled && fit->mismatch < bestMismatch)) {
        best = Placement{scale, fit->x - scale * (*r)[0], fit->y - scale * (*r)[1]};
        bestTitled = titled;
        bestMismatch = fit->mismatch;
      }
    }
    return best;
  }

  // The application's scale: the ratio of a client surface's size to its
  // accessible top-level's, in both directions alike (a title match
  // first). Steps of a quarter are what toolkits and desktops offer; a
  // ratio near one is taken as one. 1 when no window tells.
  static double scaleFrom(const std::vector<std::pair<std::string, std::array<int, 4>>>& windows,
                          const std::vector<ClientSurface>& surfaces) {
    std::optional<double> best;
    bool bestTitled = false;
    double bestSpread = 0;
    for (const auto& [title, r] : windows) {
      if (r[2] <= 0 || r[3] <= 0) continue;
      for (const auto& s : surfaces) {
        if (s.popup) continue;
        std::vector<std::array<double, 2>> sizes;
        if (s.frameExtents) {
          const auto& m = *s.frameExtents;
          sizes.push_back({s.bounds.width - m[0] - m[1], s.bounds.height - m[2] - m[3]});
        }
        sizes.push_back({s.bounds.width, s.bounds.height});
        if (s.frame.width > 0) sizes.push_back({s.frame.width, s.frame.height});
        for (const auto& [sw, sh] : sizes) {
          double rw = sw / r[2], rh = sh / r[3];
          double spread = std::fabs(rw - rh) / std::max(rw, rh);
          if (spread > kScaleSpread) continue;
          bool titled = s.title == title;
          if (!best || (titled && !bestTitled) || (titled == bestTitled && spread < bestSpread)) {
            best = (rw + rh) / 2;
            bestTitled = titled;
            bestSpread = spread;
          }
        }
      }
    }
    if (!best || *best < kSmallestScale || *best > kLargestScale) return 1;
    double quarter = std::round(*best * 4) / 4;
    if (std::fabs(*best - quarter) <= kScaleSnap) return quarter;
    return std::round(*best * 100) / 100;
  }

  double scaleOf(const std::string& busName) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (auto it = scaleOfBus.find(busName); it != scaleOfBus.end() && Clock::now() - it->second.takenAt < kScaleLifetime)
        return it->second.factor;
    }
    double factor = 1;
    auto pid = pidOfName(busName);
    if (pid && desktop.surfaces) {
      std::vector<std::pair<std::string, std::array<int, 4>>> windows;
      // Every top-level counts, whatever its role: Qt's windows are fillers.
      for (const auto& w : topLevelsOf(Element(busName, kRootPath))) {
        auto n = fetch(*asElement(w), Use::any);
        if (auto r = n->extents()) windows.emplace_back(n->property("Name").value_or(""), *r);
      }
      if (!windows.empty()) factor = scaleFrom(windows, desktop.surfaces(*pid));
    }
    std::lock_guard<std::mutex> g(mutex);
    scaleOfBus[busName] = Scale{factor, Clock::now()};
    return factor;
  }

  // Where the element's extents go on screen. Applications that give
  // screen coordinates at scale one need nothing; scaled ones are placed
  // through the surface of their top-level (a toolkit scales each screen
  // from its own corner), else from the screen's origin. Applications that
  // give window coordinates are placed through the surface the element is
  // drawn on; nullopt when that surface is not on screen.
  std::optional<Placement> originOf(const Element& e, const std::string* roleName = nullptr) {
    if (e.path == kRootPath) return Placement{};
    const bool relative = windowRelative(e.bus);
    const double scale = scaleOf(e.bus);
    if (!relative && scale == 1) return Placement{};
    auto anchor = anchorFor(e, roleName);
    if (!anchor) return relative ? std::nullopt : std::optional<Placement>(Placement{scale, 0, 0});
    std::string key = anchor->element.key();
    {
      std::lock_guard<std::mutex> g(mutex);
      if (auto it = originOfTop.find(key); it != originOfTop.end() && Clock::now() - it->second.takenAt < kOriginLifetime)
        return it->second.at;
    }
    auto pid = pidOfName(e.bus);
    std::optional<Placement> place;
    if (pid && desktop.surfaces) place = placeOf(*anchor, desktop.surfaces(*pid), scale);
    if (!place && !relative) place = Placement{scale, 0, 0};
    // A failed match is remembered as well: every element of a window
    // that is not on screen would otherwise list the surfaces again.
    std::lock_guard<std::mutex> g(mutex);
    originOfTop[key] = Origin{place, Clock::now()};
    return place;
  }

  // The element's extents on screen; nullopt when unknown.
  std::optional<std::array<int, 4>> screenExtents(const Node& n) {
    auto r = n.extents();
    if (!r || (*r)[0] == std::numeric_limits<gint32>::min() || (*r)[1] == std::numeric_limits<gint32>::min()) return r;
    std::string role = n.roleName();
    auto o = originOf(Element(n.bus, n.path), &role);
    if (!o) return std::nullopt;
    return o->apply(*r);
  }

  // ---- selection -----------------------------------------------------------------

  // Selects (or deselects) an element through its container, as a click
  // or a ctrl-click on it would: the container's selection by the
  // element's index, else the row of a table's cell; then the element
  // takes the focus, as under a pointer. Success only when the element
  // then reads as selected (or not): toolkits answer true for selections
  // they did not make.
  AxError select(const Element& e, bool on) {
    AxError error = E::success;
    auto parent = parentOfElement(e);
    if (!parent) return E::cannotComplete;
    auto indexReply = call(e, kAccessible, "GetIndexInParent", nullptr, "(i)", &error);
    if (!indexReply) return error;
    gint32 index = -1;
    g_variant_get(indexReply.get(), "(i)", &index);
    if (index < 0) return E::cannotComplete;
    auto container = fetch(*parent, Use::fresh);
    auto answered = [](const Var& r) {
      gboolean ok = FALSE;
      if (r) g_variant_get(r.get(), "(b)", &ok);
      return ok == TRUE;
    };
    bool done = false;
    if (container->has(kSelection)) {
      done = answered(call(*parent, kSelection, on ? "SelectChild" : "DeselectChild", g_variant_new("(i)", index),
                           "(b)", &error));
    }
    if (!done && container->has(kTable)) {
      if (auto row = call(*parent, kTable, "GetRowAtIndex", g_variant_new("(i)", index), "(i)", &error)) {
        gint32 r = -1;
        g_variant_get(row.get(), "(i)", &r);
        if (r >= 0)
          done = answered(call(*parent, kTable, on ? "AddRowSelection" : "RemoveRowSelection", g_variant_new("(i)", r),
                               "(b)", &error));
      }
    }
    if (on) call(e, kComponent, "GrabFocus", nullptr, "(b)", &error);
    forgetFetched();
    auto after = fetch(e, Use::fresh);
    if (after->first() != E::success) return after->first();
    return after->state(atspi::State::selected) == on ? E::success : E::cannotComplete;
  }

  // ---- attributes --------------------------------------------------------------

  static AxValue errorValue(AxError code) { return platform::AxErrorValue{code}; }

  AxValue fromNode(const Node& n, std::string_view name) {
    if (n.first() != E::success) return errorValue(n.first());
    if (name == "AXRole") return n.axRole();
    if (name == "AXRoleDescription") return n.roleName();
    if (name == "AXTitle" || name == "AXDescription") {
      if (n.propertiesError() != E::success) return errorValue(n.propertiesError());
      auto s = n.property(name == "AXTitle" ? "Name" : "Description");
      return s ? AxValue(*s) : AxValue(std::monostate{});
    }
    if (name == "AXEnabled") return n.state(atspi::State::enabled) || n.state(atspi::State::sensitive);
    if (name == "AXFocused") return n.state(atspi::State::focused);
    if (name == "AXSelected") return n.state(atspi::State::selected);
    if (name == "AXPosition" || name == "AXSize") {
      auto r = screenExtents(n);
      if (!r) return errorValue(n.error[kExtents] == E::success ? E::noValue : n.error[kExtents]);
      // Widgets that are not on screen report the smallest integer.
      if ((*r)[0] == std::numeric_limits<gint32>::min() || (*r)[1] == std::numeric_limits<gint32>::min())
        return errorValue(E::noValue);
      if (name == "AXPosition") return platform::AxPoint{static_cast<double>((*r)[0]), static_cast<double>((*r)[1])};
      return platform::AxSize{static_cast<double>((*r)[2]), static_cast<double>((*r)[3])};
    }
    if (name == "AXChildren") {
      if (n.error[kChildren] != E::success) return errorValue(n.error[kChildren]);
      auto kids = n.children();
      noteChildren(Element(n.bus, n.path), kids);
      return kids;
    }
    if (name == "AXValue") {
      std::string role = n.axRole();
      if (atspi::isToggleRole(role)) return platform::AxNumber::ofInteger(n.state(atspi::State::checked) ? 1 : 0);
      if (n.valueError != E::success) return errorValue(n.valueError);
      const wire::Value& v = n.value[0].unboxed();
      // Text objects hold U+FFFC where an embedded object sits.
      if (v.type == 's') return v.text;
      if (v.type != 'd') return errorValue(E::noValue);
      double d = v.real;
      return d == std::trunc(d) && std::fabs(d) < 9e15 ? platform::AxNumber::ofInteger(static_cast<std::int64_t>(d))
                                                      : platform::AxNumber::ofReal(d);
    }
    return errorValue(E::attributeUnsupported);
  }

  // The application's top-level elements, read afresh.
  std::vector<AxElement> topLevelsOf(const Element& app) {
    auto root = fetch(app, Use::fresh);
    if (root->error[kChildren] != E::success) return {};
    auto kids = root->children();
    prefetch(kids);
    return kids;
  }

  std::vector<AxElement> windowsOf(const Element& app) {
    auto kids = topLevelsOf(app);
    std::vector<AxElement> out;
    for (const auto& k : kids) {
      auto n = fetch(*asElement(k), Use::any);
      if (n->first() == E::success && atspi::isWindowRole(n->axRole())) out.push_back(k);
    }
    return out;
  }

  std::optional<AxElement> activeWindowOf(const Element& app) {
    auto windows = windowsOf(app);
    for (const auto& w : windows) {
      auto n = fetch(*asElement(w), Use::any);
      if (n->state(atspi::State::active)) return w;
    }
    if (!windows.empty()) return windows.front();
    return std::nullopt;
  }

  // Whether the object answers Collection queries. Asked first, because
  // Qt answers a call on an interface it lacks as if the object were gone.
  bool offersCollection(const Element& e) {
    auto n = fetch(e, Use::any);
    return n->first() == E::success && n->has(kCollection);
  }

  // The focused element under an application's root, found by the
  // application itself (one Collection query instead of a walk).
  // The focused element, found by walking down from the root a level at a
  // time, reading only states and children, into what is shown; for
  // applications without Collection queries (GTK 4, Qt).
  std::optional<Element> focusedByWalk(const Element& root) {
    auto& t = threadCalls();
    Route route = routeFor(root.bus);
    std::vector<Element> level{root};
    int visited = 0;
    for (int depth = 0; depth < kDeepestHit && !level.empty() && visited < kFocusWalkLimit; ++depth) {
      std::vector<std::shared_ptr<Node>> reads;
      {
        std::lock_guard<std::mutex> g(callMutex);
        for (const auto& e : level) {
          // A read moments ago (the tree's, or the structure count's)
          // serves this walk once, as it serves the other calls of the
          // same request.
          if (auto it = t.queue->nodes.find(e.key()); it != t.queue->nodes.end()) {
            auto& cached = it->second;
            if (!cached->usedFocus && (!cached->started || Clock::now() - cached->startedAt < kFetchedLifetime)) {
              cached->usedFocus = true;
              reads.push_back(cached);
              continue;
            }
          }
          auto n = newNode(e, false, route, t.queue);
          n->speculative = true;
          t.queue->waiting.push_back(n);
          reads.push_back(std::move(n));
        }
        startWaiting(*t.queue);
      }
      std::vector<Element> next;
      for (const auto& n : reads) {
        await(n);
        ++visited;
        if (depth > 0) {
          if (n->error[kState] != E::success) continue;
          if (n->state(atspi::State::focused)) return Element(n->bus, n->path);
          if (!n->state(atspi::State::showing) && !n->state(atspi::State::visible)) continue;
        }
        for (const auto& child : n->children())
          if (const Element* c = asElement(child)) next.push_back(*c);
      }
      level = std::move(next);
    }
    return std::nullopt;
  }

  platform::AxResult<AxValue> focusedUnder(const Element& root) {
    if (!offersCollection(root)) {
      if (auto found = focusedByWalk(root)) return AxValue(makeElement(found->bus, found->path));
      return platform::AxResult<AxValue>::failure(E::noValue);
    }
    GVariantBuilder states, attributes, roles, interfaces;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", 1 << atspi::State::focused);
    g_variant_builder_add(&states, "i", 0);
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
    constexpr int kMatchAll = 1, kSortCanonical = 1;
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, &attributes, kMatchAll, &roles, kMatchAll,
                                   &interfaces, kMatchAll, FALSE);
    AxError error = E::success;
    auto reply = call(root, kCollection, "GetMatches",
                      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, static_cast<guint32>(kSortCanonical), 1, TRUE),
                      "(a(so))", &error);
    if (!reply) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(a(so))", &it);
    const gchar *bus, *path;
    std::optional<AxElement> found;
    while (g_variant_iter_loop(it, "(&s&o)", &bus, &path))
      if (!found && std::string_view(path) != kNullPath) found = makeElement(bus, path);
    g_variant_iter_free(it);
    if (!found) return platform::AxResult<AxValue>::failure(E::noValue);
    return AxValue(*found);
  }

  Connection sessionConnection() {
    std::string session = sessionBusAddress();
    if (session.empty()) return {};
    return connectTo(session);
  }

  platform::AxResult<AxValue> screenReaderSwitch() {
    Connection s = sessionConnection();
    if (!s) return platform::AxResult<AxValue>::failure(E::cannotComplete);
    AxError error = E::success;
    auto reply = callOn(s.get(), "org.a11y.Bus", "/org/a11y/bus", kProperties, "Get",
                        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)", kProbeTimeoutMs, &error);
    if (!reply) return platform::AxResult<AxValue>::failure(error);
    Var inner = unboxed(reply);
    return AxValue(holds(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get()));
  }

  platform::AxResult<AxValue> selectedText(const Element& e) {
    AxError error = E::success;
    auto count = call(e, kText, "GetNSelections", nullptr, "(i)", &error);
    if (!count) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
    gint32 n = 0;
    g_variant_get(count.get(), "(i)", &n);
    if (n <= 0) return AxValue(std::string());
    auto range = call(e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", &error);
    if (!range) return platform::AxResult<AxValue>::failure(error);
    gint32 start = 0, end = 0;
    g_variant_get(range.get(), "(ii)", &start, &end);
    auto text = call(e, kText, "GetText", g_variant_new("(ii)", start, end), "(s)", &error);
    if (!text) return platform::AxResult<AxValue>::failure(error);
    const gchar* s = nullptr;
    g_variant_get(text.get(), "(&s)", &s);
    return AxValue(std::string(s ? s : ""));
  }

  // Attributes that are not a property of one element's read.
  std::optional<platform::AxResult<AxValue>> special(const Element& e, const std::string& name) {
    if (e.systemWide) {
      if (name == "AXRole") return AxValue(std::string("AXSystemWide"));
      if (name == "AXFocusedUIElement" || name == "AXFocusedApplication") {
        auto pid = desktop.frontmostPid ? desktop.frontmostPid() : std::nullopt;
        auto name2 = pid ? busOf(*pid) : std::nullopt;
        if (!name2) return platform::AxResult<AxValue>::failure(E::noValue);
        Element root(*name2, kRootPath);
        if (name == "AXFocusedApplication") return AxValue(makeElement(*name2, kRootPath));
        return focusedUnder(root);
      }
      return platform::AxResult<AxValue>::failure(E::attributeUnsupported);
    }
    if (e.bus.empty()) {
      // With the accessibility bus itself gone, or the application's place
      // on it lost, nothing can be read: that is a failure, not an
      // application with nothing in it.
      if (e.lostAccessibility || !bus()) return platform::AxResult<AxValue>::failure(E::cannotComplete);
      // An application process that is not on the accessibility bus (yet):
      // it is an application with nothing to read, until it registers
      // (Chromium does once the session's accessibility switch is on).
      if (name == "AXManualAccessibility") return screenReaderSwitch();
      if (name == "AXRole") return AxValue(std::string("AXApplication"));
      if (name == "AXWindows" || name == "AXChildren") return AxValue(std::vector<AxElement>{});
      return platform::AxResult<AxValue>::failure(E::noValue);
    }
    if (name == "AXWindows") return AxValue(windowsOf(e));
    if (name == "AXParent") {
      auto parent = parentOfElement(e);
      if (!parent) return platform::AxResult<AxValue>::failure(E::noValue);
      return AxValue(makeElement(parent->bus, parent->path));
    }
    if (name == "AXWindow") {
      // The top-level the element is in: the child of the application.
      if (e.path == kRootPath) return platform::AxResult<AxValue>::failure(E::noValue);
      Element at = e;
      for (int depth = 0; depth < kDeepestHit; ++depth) {
        auto parent = parentOfElement(at);
        if (!parent) break;
        if (parent->path == kRootPath) return AxValue(makeElement(at.bus, at.path));
        at = *parent;
      }
      return platform::AxResult<AxValue>::failure(E::noValue);
    }
    if (name == "AXFocusedWindow" || name == "AXMainWindow") {
      auto w = activeWindowOf(e);
      if (!w) return platform::AxResult<AxValue>::failure(E::noValue);
      return AxValue(*w);
    }
    if (name == "AXFocusedUIElement") return focusedUnder(Element(e.bus, kRootPath));
    if (name == "AXManualAccessibility") return screenReaderSwitch();
    if (name == "AXSelectedText") return selectedText(e);
    return std::nullopt;
  }
};

namespace {

// ---- notifications -------------------------------------------------------------

class Observer final : public platform::AxObserver {
 public:
  Observer(std::string bus, platform::Accessibility::ObserverCallback callback)
      : bus_(std::move(bus)), callback_(std::move(callback)) {}

  AxError addNotification(const AxElement& element, const std::string& notification) override {
    const Element* e = asElement(element);
    if (!e || e->bus.empty() || e->bus != bus_) return E::invalidUIElement;
    const auto& known = names();
    if (std::find(known.begin(), known.end(), notification) == known.end()) return E::notificationUnsupported;
    std::lock_guard<std::mutex> g(mutex_);
    if (!registered_.insert({e->path, notification}).second) return E::notificationAlreadyRegistered;
    wanted_.insert(notification);
    return E::success;
  }

  const std::string& bus() const { return bus_; }

  // On the watcher thread.
  void deliver(const std::string& path, const std::string& notification) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!wanted_.count(notification)) return;
    }
    callback_(makeElement(bus_, path), notification);
  }

 private:
  // The notifications AT-SPI events can stand for.
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> list = {
        "AXCreated",         "AXUIElementDestroyed",      "AXValueChanged",         "AXTitleChanged",
        "AXLayoutChanged",   "AXWindowCreated",           "AXWindowMoved",          "AXWindowResized",
        "AXWindowMiniaturized", "AXWindowDeminiaturized", "AXMainWindowChanged",    "AXFocusedWindowChanged",
        "AXFocusedUIElementChanged", "AXSelectedChildrenChanged", "AXRowCountChanged", "AXSelectedTextChanged"};
    return list;
  }

  std::string bus_;
  platform::Accessibility::ObserverCallback callback_;
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> registered_;
  std::set<std::string> wanted_;
};

}  // namespace

// The watcher thread's loop: a GLib main loop on its own context, where the
// event signals of the accessibility bus arrive.
class AtspiEventLoop final : public platform::AxEventLoop {
 public:
  explicit AtspiEventLoop(AtspiAccessibility::Impl& impl)
      : impl_(impl), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
  ~AtspiEventLoop() override {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void run() override {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    unsubscribe();
    g_main_context_pop_thread_default(context_);
  }
  void quit() override { g_main_loop_quit(loop_); }
  void wake() override { g_main_context_wakeup(context_); }

  void addObserver(const std::shared_ptr<platform::AxObserver>& observer) override {
    auto o = std::dynamic_pointer_cast<Observer>(observer);
    if (!o) return;
    {
      std::lock_guard<std::mutex> g(mutex_);
      observers_.push_back(o);
    }
    // Subscriptions deliver on the context that is current where they are
    // made: they are made on the loop's own thread.
    g_main_context_invoke(context_, &AtspiEventLoop::subscribeOnLoop, this);
  }
  void removeObserver(const std::shared_ptr<platform::AxObserver>& observer) override {
    std::lock_guard<std::mutex> g(mutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const std::shared_ptr<Observer>& o) { return o == observer; }),
                     observers_.end());
  }

 private:
  static gboolean subscribeOnLoop(gpointer data) {
    static_cast<AtspiEventLoop*>(data)->subscribe();
    return G_SOURCE_REMOVE;
  }

  void subscribe() {
    Connection c = impl_.bus();
    if (!c) return;
    if (connection_ == c) return;
    unsubscribe();
    connection_ = c;
    for (const char* iface : {"org.a11y.atspi.Event.Object", "org.a11y.atspi.Event.Window", "org.a11y.atspi.Event.Focus"})
      ids_.push_back(g_dbus_connection_signal_subscribe(c.get(), nullptr, iface, nullptr, nullptr, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &AtspiEventLoop::onSignal, this,
                                                         nullptr));
  }

  void unsubscribe() {
    if (connection_)
      for (guint id : ids_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    ids_.clear();
    connection_.reset();
  }

  static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                       const gchar* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<AtspiEventLoop*>(data);
    const gchar* detail = "";
    gint32 detail1 = 0, detail2 = 0;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(parameters) >= 3) {
      GVariant* d = g_variant_get_child_value(parameters, 0);
      GVariant* d1 = g_variant_get_child_value(parameters, 1);
      GVariant* d2 = g_variant_get_child_value(parameters, 2);
      if (g_variant_is_of_type(d, G_VARIANT_TYPE_STRING)) detail = g_variant_get_string(d, nullptr);
      if (g_variant_is_of_type(d1, G_VARIANT_TYPE_INT32)) detail1 = g_variant_get_int32(d1);
      if (g_variant_is_of_type(d2, G_VARIANT_TYPE_INT32)) detail2 = g_variant_get_int32(d2);
      std::string kept = detail;
      g_variant_unref(d);
      g_variant_unref(d1);
      g_variant_unref(d2);
      self->dispatch(sender, path, iface, member, kept, detail1);
      return;
    }
    (void)detail2;
    self->dispatch(sender, path, iface, member, "", 0);
  }

  void dispatch(const char* sender, const char* path, const char* iface, const char* member, const std::string& detail,
                int detail1) {
    if (!sender) return;
    auto name = atspi::notificationFor(iface, member, detail, detail1);
    if (!name) return;
    std::vector<std::shared_ptr<Observer>> targets;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (const auto& o : observers_)
        if (o->bus() == sender) targets.push_back(o);
    }
    for (const auto& o : targets) o->deliver(path, *name);
  }

  AtspiAccessibility::Impl& impl_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Observer>> observers_;
  Connection connection_;
  std::vector<guint> ids_;
};

// ---- the interface ---------------------------------------------------------------

AtspiAccessibility::AtspiAccessibility(Desktop desktop) : impl_(std::make_unique<Impl>(std::move(desktop))) {}
AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isProcessTrusted() {
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    // A yes holds for a moment: every action asks first.
    if (Clock::now() - impl_->trustedAt < std::chrono::seconds(1)) return true;
  }
  Connection c = impl_->bus();
  if (!c) return false;
  // Trusted means the registry answers with the desktop's applications.
  auto reply =
      Impl::callOn(c.get(), kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))", kProbeTimeoutMs);
  if (!reply) return false;
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->trustedAt = Clock::now();
  return true;
}

AxElement AtspiAccessibility::applicationElement(Pid pid) {
  auto name = impl_->busOf(pid);
  if (!name) {
    auto e = std::make_shared<Element>("", "", pid);
    e->lostAccessibility = impl_->wasOnBus(pid);
    return AxElement(e);
  }
  return AxElement(std::make_shared<Element>(*name, kRootPath, pid));
}

AxElement AtspiAccessibility::systemWideElement() {
  auto e = std::make_shared<Element>("", "/");
  e->systemWide = true;
  return AxElement(e);
}

void AtspiAccessibility::setMessagingTimeout(const AxElement& element, double seconds) {
  const Element* e = asElement(element);
  int ms = static_cast<int>(std::clamp(seconds, 0.001, 3600.0) * 1000);
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (!e || e->systemWide) {
    impl_->defaultTimeout = ms;
  } else if (!e->bus.empty()) {
    impl_->timeoutOfBus[e->bus] = ms;
  }
}

platform::AxResult<AxValue> AtspiAccessibility::copyAttributeValue(const AxElement& element,
                                                                   const std::string& attribute) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = impl_->resolve(e, resolved);
  if (!e) return platform::AxResult<AxValue>::failure(E::illegalArgument);
  if (auto s = impl_->special(*e, attribute)) return *s;
  if (e->bus.empty()) return platform::AxResult<AxValue>::failure(E::attributeUnsupported);
  bool children = attribute == "AXChildren";
  auto n = impl_->fetch(*e, children ? Impl::Use::children : Impl::Use::fresh);
  if (children && !n->full) {
    // A count of the structure: the children, and theirs next.
    if (n->error[kChildren] != E::success) return platform::AxResult<AxValue>::failure(n->error[kChildren]);
    auto kids = n->children();
    impl_->prefetch(kids, false);
    return AxValue(std::move(kids));
  }
  AxValue v = impl_->fromNode(*n, attribute);
  if (auto* err = std::get_if<platform::AxErrorValue>(&v)) return platform::AxResult<AxValue>::failure(err->code);
  // A tree walk reads each child whole next.
  if (children) impl_->prefetch(std::get<std::vector<AxElement>>(v), n->usedBatch);
  return v;
}

std::optional<std::vector<AxValue>> AtspiAccessibility::copyMultipleAttributeValues(
    const AxElement& element, const std::vector<std::string>& attributes) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = impl_->resolve(e, resolved);
  if (!e || e->systemWide) return std::nullopt;
  if (e->bus.empty()) {
    std::vector<AxValue> out;
    for (const auto& name : attributes) {
      auto s = impl_->special(*e, name);
      out.push_back(s && s->ok() ? s->value() : AxValue(platform::AxErrorValue{s ? s->error() : E::noValue}));
    }
    return out;
  }
  auto n = impl_->fetch(*e, Impl::Use::batch);
  if (n->first() == E::invalidUIElement || n->first() == E::cannotComplete) return std::nullopt;
  std::vector<AxValue> out;
  out.reserve(attributes.size());
  for (const auto& name : attributes) {
    if (auto s = impl_->special(*e, name)) {
      out.push_back(s->ok() ? s->value() : AxValue(platform::AxErrorValue{s->error()}));
    } else {
      out.push_back(impl_->fromNode(*n, name));
    }
  }
  return out;
}

platform::AxResult<std::vector<std::string>> AtspiAccessibility::copyActionNames(const AxElement& element) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = impl_->resolve(e, resolved);
  if (!e || e->systemWide) return platform::AxResult<std::vector<std::string>>::failure(E::illegalArgument);
  if (e->bus.empty()) return std::vector<std::string>{};
  auto n = impl_->fetch(*e, Impl::Use::actions);
  if (n->first() != E::success) return platform::AxResult<std::vector<std::string>>::failure(n->first());
  return axActions(*n);
}

platform::AxError AtspiAccessibility::performAction(const AxElement& element, const std::string& action) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = impl_->resolve(e, resolved);
  if (!e || e->systemWide) return E::illegalArgument;
  if (e->bus.empty()) return E::actionUnsupported;
  impl_->forgetFetched();
  auto n = impl_->fetch(*e, Impl::Use::fresh);
  if (n->first() != E::success) return n->first();
  if ((action == "AXIncrement" || action == "AXDecrement") && n->has(kValue)) {
    AxError error = E::success;
    // One at a time: not every toolkit survives Properties.GetAll.
    auto number = [&](const char* name, double& out) {
      auto reply = impl_->call(*e, kProperties, "Get", g_variant_new("(ss)", kValue, name), "(v)", &error);
      if (!reply) return false;
      if (Var v = unboxed(reply); holds(v, G_VARIANT_TYPE_DOUBLE)) out = g_variant_get_double(v.get());
      return true;
    };
    double current = 0, minimum = 0, maximum = 0, step = 0;
    if (!number("CurrentValue", current)) return error;
    number("MinimumValue", minimum);
    number("MaximumValue", maximum);
    number("MinimumIncrement", step);
    if (!(step > 0)) step = 1;
    double next = current + (action == "AXIncrement" ? step : -step);
    if (maximum > minimum) next = std::clamp(next, minimum, maximum);
    auto set = impl_->call(*e, kProperties, "Set",
                           g_variant_new("(ssv)", kValue, "CurrentValue", g_variant_new_double(next)), nullptr, &error);
    impl_->forgetFetched();
    return set ? E::success : error;
  }
  const auto& names = n->actionNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (actionOf(*n, names[i]) != action) continue;
    AxError error = E::success;
    // DoAction answers once the action is queued, not when it has run.
    auto done = impl_->call(*e, kAction, "DoAction", g_variant_new("(i)", static_cast<gint32>(i)), "(b)", &error);
    impl_->forgetFetched();
    if (!done) return error;
    gboolean ok = FALSE;
    g_variant_get(done.get(), "(b)", &ok);
    return ok ? E::success : E::failure;
  }
  return E::actionUnsupported;
}

platform::AxResult<bool> AtspiAccessibility::isAttributeSettable(const AxElement& element,
                                                                 const std::string& attribute) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = impl_->resolve(e, resolved);
  if (!e || e->systemWide) return platform::AxResult<bool>::failure(E::illegalArgument);
  if (attribute == "AXManualAccessibility") return true;
  if (e->bus.empty()) return false;
  auto n = impl_->fetch(*e, Impl::Use::fresh);
  if (n->first() != E::success) return platform::AxResult<bool>::failure(n->first());
  bool editable = n->has(kEditableText) && n->state(atspi::State::editable);
  if (attribute == "AXFocused") return n->state(atspi::State::focusable) && n->has(kComponent);
  if (attribute == "AXSelectedText") return editable;
  if (attribute == "AXSelected") return n->state(atspi::State::selectable);
  if (attribute == "AXValue") return editable || (n->has(kValue) && !atspi::isToggleRole(n->axRole()));
  return false;
}

platform::AxError AtspiAccessibility::setAttributeValue(const AxElement& element, const std::string& attribute,
                                                        const AxValue& value) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = impl_->resolve(e, resolved);
  if (!e || e->systemWide) return E::illegalArgument;
  impl_->forgetFetched();
  AxError error = E::success;
  if (attribute == "AXManualAccessibility") {
    // Chromium and Electron build their trees when the session says
    // assistive technology is on.
    const bool* on = std::get_if<bool>(&value);
    if (!on) return E::illegalArgument;
    Connection s = impl_->sessionConnection();
    if (!s) return E::cannotComplete;
    for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
      if (!*on && std::string_view(property) == "ScreenReaderEnabled") continue;
      auto r = Impl::callOn(s.get(), "org.a11y.Bus", "/org/a11y/bus", kProperties, "Set",
                            g_variant_new("(ssv)", "org.a11y.Status", property, g_variant_new_boolean(*on)), nullptr,
                            kProbeTimeoutMs, &error);
      if (!r) return error;
    }
    return E::success;
  }
  if (e->bus.empty()) return E::attributeUnsupported;
  auto boolResult = [&](const Var& r) -> AxError {
    if (!r) return error;
    gboolean ok = FALSE;
    g_variant_get(r.get(), "(b)", &ok);
    return ok ? E::success : E::failure;
  };
  if (attribute == "AXFocused") {
    const bool* on = std::get_if<bool>(&value);
    if (!on) return E::illegalArgument;
    if (!*on) return E::success;
    return boolResult(impl_->call(*e, kComponent, "GrabFocus", nullptr, "(b)", &error));
  }
  if (attribute == "AXSelected") {
    const bool* on = std::get_if<bool>(&value);
    if (!on) return E::illegalArgument;
    return impl_->select(*e, *on);
  }
  if (attribute == "AXValue") {
    if (const auto* text = std::get_if<std::string>(&value))
      return boolResult(impl_->call(*e, kEditableText, "SetTextContents", g_variant_new("(s)", text->c_str()), "(b)",
                                    &error));
    if (const auto* number = std::get_if<platform::AxNumber>(&value)) {
      double d = number->integral ? static_cast<double>(number->integer) : number->real;
      auto r = impl_->call(*e, kProperties, "Set", g_variant_new("(ssv)", kValue, "CurrentValue", g_variant_new_double(d)),
                           nullptr, &error);
      return r ? E::success : error;
    }
    return E::illegalArgument;
  }
  if (attribute == "AXSelectedText") {
    const auto* text = std::get_if<std::string>(&value);
    if (!text) return E::illegalArgument;
    // Typing replaces the selection, else inserts at the caret.
    gint32 at = 0;
    auto count = impl_->call(*e, kText, "GetNSelections", nullptr, "(i)", &error);
    gint32 selections = 0;
    if (count) g_variant_get(count.get(), "(i)", &selections);
    if (selections > 0) {
      auto range = impl_->call(*e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", &error);
      gint32 start = 0, end = 0;
      if (range) g_variant_get(range.get(), "(ii)", &start, &end);
      if (end > start) {
        auto deleted = impl_->call(*e, kEditableText, "DeleteText", g_variant_new("(ii)", start, end), "(b)", &error);
        if (boolResult(deleted) != E::success) return error == E::success ? E::failure : error;
      }
      at = start;
    } else {
      auto caret = impl_->call(*e, kProperties, "Get", g_variant_new("(ss)", kText, "CaretOffset"), "(v)", &error);
      if (!caret) return error;
      if (Var inner = unboxed(caret); holds(inner, G_VARIANT_TYPE_INT32)) at = g_variant_get_int32(inner.get());
    }
    // The length is in bytes, as AT-SPI defines it; Qt reads it as a count
    // of its own (UTF-16) characters and inserts what lies beyond the text.
    auto length = static_cast<gint32>(impl_->toolkitOf(e->bus).value_or("") == "Qt" ? utf16Length(*text) : text->size());
    return boolResult(impl_->call(*e, kEditableText, "InsertText", g_variant_new("(isi)", at, text->c_str(), length),
                                  "(b)", &error));
  }
  return E::attributeUnsupported;
}

platform::AxResult<AxElement> AtspiAccessibility::elementAtPosition(const AxElement&, float x, float y) {
  using R = platform::AxResult<AxElement>;
  if (!impl_->desktop.windows) return R::failure(E::cannotComplete);
  // The application whose window is on top at the point, by the window
  // server's stacking order.
  std::optional<Pid> owner;
  platform::PointRect onTop{};
  for (const auto& w : impl_->desktop.windows()) {
    if (!w.bounds) continue;
    const auto& b = *w.bounds;
    double px = x, py = y;
    if (px >= b.x && py >= b.y && px < b.x + b.width && py < b.y + b.height) {
      owner = w.ownerPid;
      onTop = b;
      break;
    }
  }
  if (!owner) return R::failure(E::noValue);
  auto name = impl_->busOf(*owner);
  // An application without accessibility (a terminal, say) is still what
  // is at the point: its element, with nothing inside to descend to.
  if (!name) return R(AxElement(std::make_shared<Element>("", "", *owner)));
  Element root(*name, kRootPath);
  auto inside = [&](const Node& n) {
    auto r = impl_->screenExtents(n);
    if (!r) return false;
    double px = x, py = y, left = (*r)[0], top = (*r)[1];
    return px >= left && py >= top && px < left + (*r)[2] && py < top + (*r)[3];
  };
  // The application's top-level under the point whose place is nearest
  // the window on top there: the application's windows overlap (a dialog
  // over its main window) and its accessible tree does not say which is
  // in front. Windows before other top-levels (Qt's windows are fillers).
  std::optional<Element> at;
  std::pair<bool, double> best{};
  for (const auto& w : impl_->topLevelsOf(root)) {
    const Element* we = asElement(w);
    auto n = impl_->fetch(*we, Impl::Use::any);
    if (n->first() != E::success || !n->state(atspi::State::showing) || !inside(*n)) continue;
    auto r = impl_->screenExtents(*n);
    double distance = std::fabs((*r)[0] - onTop.x) + std::fabs((*r)[1] - onTop.y) + std::fabs((*r)[2] - onTop.width) +
                      std::fabs((*r)[3] - onTop.height);
    std::pair<bool, double> score{!atspi::isWindowRole(n->axRole()), distance};
    if (!at || score < best) {
      at = *we;
      best = score;
    }
  }
  if (!at) return R(AxElement(std::make_shared<Element>(root)));
  // An application that places elements relative to its window is asked
  // in that window's coordinates.
  auto origin = impl_->originOf(*at);
  if (!origin) return R(AxElement(std::make_shared<Element>(*at)));
  // Scaled applications are asked in their own pixels.
  const bool windowCoordinates = impl_->windowRelative(at->bus);
  const auto px = static_cast<gint32>(std::floor((static_cast<double>(x) - origin->x) / origin->scale));
  const auto py = static_cast<gint32>(std::floor((static_cast<double>(y) - origin->y) / origin->scale));
  // Each answer is the child at the point; descend to the deepest.
  for (int depth = 0; depth < kDeepestHit; ++depth) {
    AxError error = E::success;
    auto reply = impl_->call(*at, kComponent, "GetAccessibleAtPoint",
                             g_variant_new("(iiu)", px, py, windowCoordinates ? kCoordWindow : kCoordScreen),
                             "((so))", &error);
    if (!reply) break;
    const gchar *bus, *path;
    g_variant_get(reply.get(), "((&s&o))", &bus, &path);
    if (std::string_view(path) == kNullPath || !*bus || (at->bus == bus && at->path == path)) break;
    at = Element(bus, path);
  }
  return R(AxElement(std::make_shared<Element>(*at)));
}

std::optional<std::int64_t> AtspiAccessibility::countSubtree(const AxElement& root, int, std::int64_t limit) {
  const Element* e = asElement(root);
  Element resolved("", "");
  e = impl_->resolve(e, resolved);
  if (!e || e->systemWide || e->bus.empty() || limit <= 0 || !impl_->offersCollection(*e)) return std::nullopt;
  // Every descendant matches a rule with nothing in it; the application
  // walks its own tree (in canonical order) and stops at the count.
  GVariantBuilder states, attributes, roles, interfaces;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
  constexpr int kMatchAll = 1, kSortCanonical = 1;
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, &attributes, kMatchAll, &roles, kMatchAll,
                                 &interfaces, kMatchAll, FALSE);
  auto most = static_cast<gint32>(std::min<std::int64_t>(limit - 1, 1 << 20));
  if (most <= 0) return 1;
  AxError error = E::success;
  auto reply = impl_->call(*e, kCollection, "GetMatches",
                           g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, static_cast<guint32>(kSortCanonical), most, TRUE),
                           "(a(so))", &error);
  // Without the interface the caller walks; an application that does not
  // answer would not answer the walk either.
  if (!reply) return error == E::attributeUnsupported ? std::nullopt : std::optional<std::int64_t>(1);
  GVariant* list = g_variant_get_child_value(reply.get(), 0);
  auto n = static_cast<std::int64_t>(g_variant_n_children(list));
  g_variant_unref(list);
  return std::min<std::int64_t>(1 + n, limit);
}

platform::AxResult<Pid> AtspiAccessibility::pidOf(const AxElement& element) {
  const Element* e = asElement(element);
  if (!e || e->systemWide) return platform::AxResult<Pid>::failure(E::illegalArgument);
  if (e->bus.empty()) {
    if (e->pid > 0) return e->pid;
    return platform::AxResult<Pid>::failure(E::invalidUIElement);
  }
  auto pid = impl_->pidOfName(e->bus);
  if (!pid) return platform::AxResult<Pid>::failure(E::invalidUIElement);
  return *pid;
}

platform::AxResult<std::shared_ptr<platform::AxObserver>> AtspiAccessibility::createObserver(
    Pid pid, ObserverCallback callback) {
  using R = platform::AxResult<std::shared_ptr<platform::AxObserver>>;
  auto name = impl_->busOf(pid);
  if (!name) return R::failure(E::cannotComplete);
  Connection c = impl_->bus();
  if (!c) return R::failure(E::cannotComplete);
  bool registered;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    registered = impl_->eventsRegistered;
    impl_->eventsRegistered = true;
  }
  if (!registered) {
    // Applications only send the events someone has asked the registry for.
    for (const char* event : {"object:", "window:", "focus:"}) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("as"));
      Impl::callOn(c.get(), kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
                   g_variant_new("(sass)", event, &properties, ""), nullptr, kProbeTimeoutMs);
    }
  }
  return R(std::shared_ptr<platform::AxObserver>(std::make_shared<Observer>(*name, std::move(callback))));
}

std::vector<Pid> AtspiAccessibility::registeredProcesses() {
  std::vector<Pid> out;
  for (const auto& [name, path] : impl_->applications())
    if (auto pid = impl_->pidOfName(name)) out.push_back(*pid);
  return out;
}

std::unique_ptr<platform::AxEventLoop> AtspiAccessibility::makeEventLoop() {
  return std::make_unique<AtspiEventLoop>(*impl_);
}

}  // namespace tessel::x11
