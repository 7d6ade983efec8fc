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

#include "core/log.h"
#include "platform/x11/atspi_channel.h"
#include "platform/x11/atspi_names.h"
#include "platform/x11/atspi_placement.h"
#include "platform/x11/dbus_wire.h"

namespace tessel::x11 {
namespace {

namespace E = platform::AxErrors;
using platform::AxElement;
using platform::AxError;
using platform::AxValue;
using Clock = std::chrono::steady_clock;
using placement::Placement;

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
// Elements whose reads are in flight at once on one thread (each is about
// eight calls); the rest wait their turn.
constexpr int kInFlightElements = 256;
constexpr int kDeepestHit = 64;
// Applications that place elements relative to their window: how long a
// window's place on screen is trusted (a walk asks for it per element) and
// how many parents are remembered.
constexpr auto kOriginLifetime = std::chrono::milliseconds(250);
constexpr std::size_t kRememberedParents = 200000;
// An application's scale: how long it is trusted.
constexpr auto kScaleLifetime = std::chrono::seconds(2);
// Localized action names remembered per application, at most.
constexpr std::size_t kRememberedActionNames = 512;
// How long an application found not to gain from Collection queries is
// read without them.
constexpr auto kFactsVerdictLifetime = std::chrono::seconds(30);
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

// UTF-16 code units of a UTF-8 text: one per code point, two above U+FFFF.
std::size_t utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  for (char ch : utf8) {
    auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++n;  // a lead byte starts a code point
    if (c >= 0xF0) ++n;           // four-byte sequences need a surrogate pair
  }
  return n;
}

const Element* asElement(const AxElement& e) { return dynamic_cast<const Element*>(e.impl()); }
AxElement makeElement(const std::string& bus, const std::string& path) {
  return AxElement(std::make_shared<Element>(bus, path));
}

// The interfaces a subtree read learns from Collection queries, as bits,
// with the names Collection rules know them by.
constexpr std::array<std::pair<const char*, const char*>, 4> kFactInterfaces = {{
    {"org.a11y.atspi.Component", "component"},
    {"org.a11y.atspi.Action", "action"},
    {"org.a11y.atspi.Text", "text"},
    {"org.a11y.atspi.Value", "value"},
}};
std::uint32_t interfaceBit(std::string_view iface) {
  for (std::size_t i = 0; i < kFactInterfaces.size(); ++i)
    if (iface == kFactInterfaces[i].first) return 1u << i;
  return 0;
}
// The states a subtree read looks at, learned the same way.
constexpr std::array<int, 6> kFactStates = {atspi::State::enabled,    atspi::State::sensitive,
                                             atspi::State::focused,    atspi::State::checked,
                                             atspi::State::selectable, atspi::State::showing};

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
  // A full read, or only the children and the state: structure counts and
  // the walk for the focused element ask for nothing else (a full read
  // costs up to eight calls).
  bool full = true;
  // Whether its children are asked for (a subtree read does not ask at its
  // last level).
  bool wantChildren = true;
  // What the application's Collection queries already said of it for the
  // whole subtree: then its interfaces (bits of kFactInterfaces) and the
  // states a read looks at are not asked one element at a time.
  std::optional<std::uint32_t> knownInterfaces;
  std::optional<std::uint64_t> knownStates;
  // The subtree read it belongs to, which reads its children as soon as it
  // is read; null for a read of its own.
  std::shared_ptr<struct TreeWalk> walk;
  std::shared_ptr<const struct SubtreeFacts> facts;
  int depth = 0;
  int phase = 0;  // 1: identity and structure; 2: what the interfaces offer; 3: action names
  Clock::time_point startedAt;
  Clock::time_point deadline;  // of the latest call sent
  bool awaited = false;        // a thread waits for it: wake it when complete
  Connection connection;       // the one its calls went out on
  std::shared_ptr<DirectChannel> channel;  // when set, the calls go out here
  std::shared_ptr<struct ReadQueue> queue;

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
    if (knownStates) return bit < 64 && ((*knownStates >> bit) & 1u);
    const auto& words = answer(kState).items;
    auto word = static_cast<std::size_t>(bit / 32);
    return word < words.size() && (static_cast<std::uint64_t>(words[word].integer) >> (bit % 32)) & 1u;
  }
  bool has(const char* iface) const {
    if (knownInterfaces) return (*knownInterfaces & interfaceBit(iface)) != 0;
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
struct ReadQueue {
  std::deque<std::shared_ptr<Node>> waiting;
  int inFlight = 0;
};

// What one root's Collection queries say of every element under it, by
// element: the interfaces a read asks about and the states it looks at.
// An element listed in neither (the root itself, or one the application
// made since) is asked one call at a time.
struct SubtreeFacts {
  std::unordered_map<std::string, std::uint32_t> interfaces;
  std::unordered_map<std::string, std::uint64_t> states;
};

// A subtree read in flight: its element reads by element. Each element's
// children are read as soon as it is read (within the read's depth, and at
// most `readAhead` reads in all), so the walk, which visits in pre-order,
// finds the next ones ready; it reads any it still lacks itself. Guarded by
// callMutex, like the reads.
struct TreeWalk {
  std::shared_ptr<ReadQueue> queue = std::make_shared<ReadQueue>();
  std::unordered_map<std::string, std::shared_ptr<Node>> reads;
  int maxDepth = 12;
  bool full = true;
  std::size_t readAhead = 0;
  bool ended = false;  // nothing more is started for it
  std::size_t calls = 0;  // sent for its element reads
};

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
    if (n.walk && !n.walk->ended && n.wantChildren && n.error[kRole] == E::success && n.reply[kChildren]) {
      TreeWalk& w = *n.walk;
      for (const auto& child : n.children()) {
        if (w.reads.size() >= w.readAhead) break;
        const Element* e = asElement(child);
        std::string key = e->key();
        if (w.reads.count(key)) continue;
        auto c = walkRead(n.walk, *e, n.depth + 1, Route{n.connection, n.channel, n.oneByOne, n.hiddenHaveNoPlace},
                          n.facts);
        w.reads.emplace(std::move(key), c);
        w.queue->waiting.push_back(std::move(c));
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
    if (n->walk) ++n->walk->calls;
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
      if (n->wantChildren && n->childCount() != 0) send(n, kChildren, kAccessible, "GetChildren", nullptr, "(a(so))");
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
      if (n->wantChildren) send(n, kChildren, kAccessible, "GetChildren", nullptr, "(a(so))");
      if (!n->knownStates) send(n, kState, kAccessible, "GetState", nullptr, "(au)");
    } else {
      if (n->oneByOne) {
        for (auto [slot, name] : {std::pair{kName, "Name"}, {kDescription, "Description"}, {kChildCount, "ChildCount"}})
          send(n, slot, kProperties, "Get", g_variant_new("(ss)", kAccessible, name), "(v)");
      } else {
        send(n, kProps, kProperties, "GetAll", g_variant_new("(s)", kAccessible), "(a{sv})");
      }
      send(n, kRole, kAccessible, "GetRoleName", nullptr, "(s)");
      if (!n->knownStates) send(n, kState, kAccessible, "GetState", nullptr, "(au)");
      if (!n->knownInterfaces) send(n, kIfaces, kAccessible, "GetInterfaces", nullptr, "(as)");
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

  // The element's read, made now and waited for: a full one, or only its
  // children and state.
  std::shared_ptr<Node> fetch(const Element& e, bool full = true) {
    auto n = newNode(e, full, routeFor(e.bus), std::make_shared<ReadQueue>());
    await(n);
    return n;
  }

  // ---- subtree reads -------------------------------------------------------------

  // With callMutex held: a read of an element at `depth` of a subtree read,
  // not started, with what the root's Collection queries know of it.
  static std::shared_ptr<Node> walkRead(const std::shared_ptr<TreeWalk>& walk, const Element& e, int depth,
                                        const Route& route, const std::shared_ptr<const SubtreeFacts>& facts) {
    auto n = newNode(e, walk->full, route, walk->queue);
    n->walk = walk;
    n->depth = depth;
    n->wantChildren = depth + 1 < walk->maxDepth;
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

  // The elements under root (not root itself) a Collection rule matches,
  // in canonical order: those with one interface (by the short name rules
  // know it by) and one state, each when given, at most `most` of them (0:
  // all). Nullopt when the query failed; `error` says why.
  std::optional<std::vector<Element>> collectionMatches(const Element& root, const char* iface, int state, int most,
                                                        AxError* error) {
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
    auto reply = call(root, kCollection, "GetMatches",
                      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, static_cast<guint32>(kSortCanonical), most, TRUE),
                      "(a(so))", error);
    if (!reply) return std::nullopt;
    std::vector<Element> out;
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(a(so))", &it);
    const gchar *bus, *path;
    while (g_variant_iter_loop(it, "(&s&o)", &bus, &path))
      if (std::string_view(path) != kNullPath) out.emplace_back(*bus ? bus : root.bus.c_str(), path);
    g_variant_iter_free(it);
    return out;
  }

  // The same as element keys.
  std::optional<std::vector<std::string>> matches(const Element& root, const char* iface, int state) {
    AxError error = E::success;
    auto found = collectionMatches(root, iface, state, 0, &error);
    if (!found) return std::nullopt;
    std::vector<std::string> keys;
    keys.reserve(found->size());
    for (const auto& e : *found) keys.push_back(e.key());
    return keys;
  }

  // What the application's Collection queries say of the subtree under
  // root: a few calls for the whole subtree instead of two per element.
  // Null when it offers none or one of them failed (then every element is
  // asked on its own).
  std::shared_ptr<const SubtreeFacts> factsUnder(const Element& root) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (auto it = factsVerdictOfBus.find(root.bus);
          it != factsVerdictOfBus.end() && !it->second.worth && Clock::now() - it->second.at < kFactsVerdictLifetime)
        return nullptr;
    }
    if (!offersCollection(root)) return nullptr;
    auto facts = std::make_shared<SubtreeFacts>();
    auto every = matches(root, nullptr, -1);
    if (!every) return nullptr;
    for (auto& key : *every) facts->interfaces.emplace(std::move(key), 0);
    for (std::size_t i = 0; i < kFactInterfaces.size(); ++i) {
      auto listed = matches(root, kFactInterfaces[i].second, -1);
      if (!listed) return nullptr;
      for (const auto& key : *listed)
        if (auto it = facts->interfaces.find(key); it != facts->interfaces.end()) it->second |= 1u << i;
    }
    for (int state : kFactStates) {
      auto listed = matches(root, nullptr, state);
      if (!listed) return nullptr;
      for (const auto& key : *listed)
        if (facts->interfaces.count(key)) facts->states[key] |= std::uint64_t{1} << state;
    }
    return facts;
  }

  platform::AxSubtree readSubtree(const std::vector<Element>& roots, const platform::AxSubtreeQuery& q);

  // Whether an application's Collection queries pay for themselves. Each
  // query walks the whole subtree inside the application, and some
  // toolkits walk some containers slowly (GTK 3 finds each child of a long
  // list by listing them all): such an application answers the two calls
  // per element sooner than the queries. Learned from each read that made
  // them, against the time the read's own calls took; one found not worth
  // it is asked one element at a time for a while.
  struct FactsVerdict {
    bool worth = true;
    Clock::time_point at;
  };
  std::map<std::string, FactsVerdict> factsVerdictOfBus;  // guarded by mutex
  void judgeFacts(const std::string& busName, Clock::duration factsTime, std::size_t covered, Clock::duration walkTime,
                  std::size_t walkCalls) {
    if (walkCalls == 0 || covered == 0) return;
    // Two calls saved per element listed, at what a call cost the walk.
    auto saved = walkTime * 2 * static_cast<std::int64_t>(covered) / static_cast<std::int64_t>(walkCalls);
    bool worth = factsTime <= saved;
    if (Log::debugEnabled() && !worth)
      Log::debug("atspi: Collection queries cost more than they save for " + busName + "; asking each element");
    std::lock_guard<std::mutex> g(mutex);
    factsVerdictOfBus[busName] = FactsVerdict{worth, Clock::now()};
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
      std::string role = roleName ? *roleName : fetch(e)->roleName();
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

  // Where the anchor's content is on screen, from the application's
  // surfaces at the application's scale: a popup by its size among the
  // popups, a top-level window by the surface its size fits best (a title
  // match first). Nullopt when none fits: it is not on screen.
  std::optional<Placement> placeOf(const Anchor& anchor, const std::vector<ClientSurface>& surfaces, double scale) {
    auto n = fetch(anchor.element);
    auto r = n->extents();
    if (!r) return std::nullopt;
    return placement::placeOf(*r, n->property("Name").value_or(""), anchor.popup, surfaces, scale);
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
        auto n = fetch(*asElement(w));
        if (auto r = n->extents()) windows.emplace_back(n->property("Name").value_or(""), *r);
      }
      if (!windows.empty()) factor = placement::scaleFrom(windows, desktop.surfaces(*pid));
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
    auto container = fetch(*parent);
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
    auto after = fetch(e);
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
    auto root = fetch(app);
    if (root->error[kChildren] != E::success) return {};
    return root->children();
  }

  // The reads of several elements, their calls out together.
  std::vector<std::shared_ptr<Node>> fetchAll(const std::vector<AxElement>& elements) {
    std::map<std::string, Route> routes;
    for (const auto& element : elements)
      if (const Element* e = asElement(element); e && !routes.count(e->bus)) routes[e->bus] = routeFor(e->bus);
    auto queue = std::make_shared<ReadQueue>();
    std::vector<std::shared_ptr<Node>> reads;
    {
      std::lock_guard<std::mutex> g(callMutex);
      for (const auto& element : elements) {
        const Element* e = asElement(element);
        reads.push_back(newNode(*e, true, routes[e->bus], queue));
        queue->waiting.push_back(reads.back());
      }
      startWaiting(*queue);
    }
    for (const auto& n : reads) await(n);
    return reads;
  }

  std::vector<AxElement> windowsOf(const Element& app) {
    auto kids = topLevelsOf(app);
    auto reads = fetchAll(kids);
    std::vector<AxElement> out;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const auto& n = reads[i];
      if (n->first() == E::success && atspi::isWindowRole(n->axRole())) out.push_back(kids[i]);
    }
    return out;
  }

  std::optional<AxElement> activeWindowOf(const Element& app) {
    auto windows = windowsOf(app);
    for (const auto& w : windows) {
      auto n = fetch(*asElement(w));
      if (n->state(atspi::State::active)) return w;
    }
    if (!windows.empty()) return windows.front();
    return std::nullopt;
  }

  // Whether the object answers Collection queries. Asked first, because
  // Qt answers a call on an interface it lacks as if the object were gone.
  bool offersCollection(const Element& e) {
    auto n = fetch(e);
    return n->first() == E::success && n->has(kCollection);
  }

  // The focused element under an application's root, found by the
  // application itself (one Collection query instead of a walk).
  // The focused element, found by walking down from the root a level at a
  // time, reading only states and children, into what is shown; for
  // applications without Collection queries (GTK 4, Qt).
  std::optional<Element> focusedByWalk(const Element& root) {
    Route route = routeFor(root.bus);
    auto queue = std::make_shared<ReadQueue>();
    std::vector<Element> level{root};
    int visited = 0;
    for (int depth = 0; depth < kDeepestHit && !level.empty() && visited < kFocusWalkLimit; ++depth) {
      std::vector<std::shared_ptr<Node>> reads;
      {
        std::lock_guard<std::mutex> g(callMutex);
        for (const auto& e : level) {
          auto n = newNode(e, false, route, queue);
          queue->waiting.push_back(n);
          reads.push_back(std::move(n));
        }
        startWaiting(*queue);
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
    AxError error = E::success;
    auto found = collectionMatches(root, nullptr, atspi::State::focused, 1, &error);
    if (!found) return platform::AxResult<AxValue>::failure(error == E::attributeUnsupported ? E::noValue : error);
    if (found->empty()) return platform::AxResult<AxValue>::failure(E::noValue);
    return AxValue(makeElement(found->front().bus, found->front().path));
  }

  std::optional<std::vector<AxElement>> membersOf(const AxElement& root, std::int64_t limit);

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
  // The children alone need only a read of the structure.
  auto n = impl_->fetch(*e, !children);
  if (children) {
    if (n->error[kChildren] != E::success) return platform::AxResult<AxValue>::failure(n->error[kChildren]);
    auto kids = n->children();
    impl_->noteChildren(*e, kids);
    return AxValue(std::move(kids));
  }
  AxValue v = impl_->fromNode(*n, attribute);
  if (auto* err = std::get_if<platform::AxErrorValue>(&v)) return platform::AxResult<AxValue>::failure(err->code);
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
  auto n = impl_->fetch(*e);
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
  auto n = impl_->fetch(*e);
  if (n->first() != E::success) return platform::AxResult<std::vector<std::string>>::failure(n->first());
  return axActions(*n);
}

platform::AxError AtspiAccessibility::performAction(const AxElement& element, const std::string& action) {
  const Element* e = asElement(element);
  Element resolved("", "");
  e = impl_->resolve(e, resolved);
  if (!e || e->systemWide) return E::illegalArgument;
  if (e->bus.empty()) return E::actionUnsupported;
  auto n = impl_->fetch(*e);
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
      return set ? E::success : error;
  }
  const auto& names = n->actionNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (actionOf(*n, names[i]) != action) continue;
    AxError error = E::success;
    // DoAction answers once the action is queued, not when it has run.
    auto done = impl_->call(*e, kAction, "DoAction", g_variant_new("(i)", static_cast<gint32>(i)), "(b)", &error);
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
  auto n = impl_->fetch(*e);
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
    auto n = impl_->fetch(*we);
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

// The elements under root (itself included), at most limit, listed by the
// application in one Collection query; nullopt when it offers none.
std::optional<std::vector<AxElement>> AtspiAccessibility::Impl::membersOf(const AxElement& root, std::int64_t limit) {
  const Element* e = asElement(root);
  Element resolved("", "");
  e = resolve(e, resolved);
  if (!e || e->systemWide || e->bus.empty() || limit <= 0 || !offersCollection(*e)) return std::nullopt;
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

platform::AxSubtree AtspiAccessibility::Impl::readSubtree(const std::vector<Element>& roots,
                                                         const platform::AxSubtreeQuery& q) {
  auto walk = std::make_shared<TreeWalk>();
  walk->maxDepth = q.maxDepth;
  walk->full = q.fields == platform::AxSubtreeFields::full;
  walk->readAhead = static_cast<std::size_t>(std::max<std::int64_t>(q.nodeLimit, 0)) + kInFlightElements;
  platform::AxSubtree out;
  std::size_t covered = 0;
  Clock::duration factsTime{};
  auto walkStart = Clock::now();
  // The element reads the walk visits, in pre-order, with their parent's
  // record.
  std::vector<std::pair<std::shared_ptr<Node>, std::int32_t>> stack;
  {
    std::vector<std::pair<Element, std::shared_ptr<const SubtreeFacts>>> rooted;
    auto before = Clock::now();
    for (const auto& root : roots) {
      rooted.emplace_back(root, walk->full ? factsUnder(root) : nullptr);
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
      record.title = fromNode(*n, "AXTitle");
      record.description = fromNode(*n, "AXDescription");
      record.value = fromNode(*n, "AXValue");
      record.enabled = n->state(atspi::State::enabled) || n->state(atspi::State::sensitive);
      record.focused = n->state(atspi::State::focused);
      record.position = fromNode(*n, "AXPosition");
      record.size = fromNode(*n, "AXSize");
      record.actions = axActions(*n);
    }
    auto index = static_cast<std::int32_t>(out.nodes.size());
    out.nodes.push_back(std::move(record));
    if (!n->wantChildren) continue;
    if (n->error[kChildren] != E::success) {
      if (walk->full) note(n->error[kChildren]);
      continue;
    }
    auto kids = n->children();
    if (walk->full) noteChildren(Element(n->bus, n->path), kids);
    std::lock_guard<std::mutex> g(callMutex);
    bool started = false;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      const Element* e = asElement(*it);
      std::string key = e->key();
      auto found = walk->reads.find(key);
      if (found == walk->reads.end()) {
        // Beyond what was read ahead: read now.
        auto c = walkRead(walk, *e, n->depth + 1, Route{n->connection, n->channel, n->oneByOne, n->hiddenHaveNoPlace},
                          n->facts);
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

platform::AxSubtree AtspiAccessibility::readSubtree(const platform::AxSubtreeQuery& query) {
  // Roots that are not objects on the bus (an application not on it) are
  // read the way every platform reads them.
  std::vector<Element> roots;
  for (const auto& root : query.roots) {
    const Element* e = asElement(root);
    Element resolved("", "");
    e = impl_->resolve(e, resolved);
    if (!e || e->systemWide || e->bus.empty()) return Accessibility::readSubtree(query);
    roots.push_back(*e);
  }
  if (query.fields == platform::AxSubtreeFields::full) return impl_->readSubtree(roots, query);
  // A root the application lists in one step counts its members; any
  // other is walked.
  platform::AxSubtree out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& root = query.roots[i];
    auto left = query.nodeLimit - static_cast<std::int64_t>(out.nodes.size());
    if (left <= 0) {
      out.truncated = true;
      break;
    }
    std::vector<platform::AxNodeRecord> records;
    if (auto members = impl_->membersOf(root, left)) {
      for (auto& m : *members) {
        platform::AxNodeRecord record;
        record.element = std::move(m);
        records.push_back(std::move(record));
      }
    } else {
      platform::AxSubtreeQuery one = query;
      one.nodeLimit = left;
      auto walked = impl_->readSubtree({roots[i]}, one);
      out.truncated = out.truncated || walked.truncated;
      records = std::move(walked.nodes);
    }
    auto base = static_cast<std::int32_t>(out.nodes.size());
    for (auto& r : records) {
      if (r.parent >= 0) r.parent += base;
      out.nodes.push_back(std::move(r));
    }
  }
  return out;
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
