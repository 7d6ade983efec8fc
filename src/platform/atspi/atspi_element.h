#pragma once
// What every part of the AT-SPI backend shares: the names of the AT-SPI
// interfaces, the limits and timeouts, GVariant and GError holders, the
// mapping of D-Bus errors to the platform's codes, and elements as (bus
// name, object path) pairs.

#include <gio/gio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/atspi/atspi_placement.h"

namespace tessel::atspi {

namespace E = platform::AxErrors;
using platform::AxAction;
using platform::AxAttribute;
using platform::AxElement;
using platform::AxError;
using platform::AxValue;
using Clock = std::chrono::steady_clock;
using placement::Placement;

inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kSelection = "org.a11y.atspi.Selection";
inline constexpr const char* kTable = "org.a11y.atspi.Table";
inline constexpr const char* kApplication = "org.a11y.atspi.Application";
// AT-SPI coordinate types.
inline constexpr guint32 kCoordScreen = 0, kCoordWindow = 1;
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Probes ("status", the trust check before each action) never wait long.
inline constexpr int kProbeTimeoutMs = 1000;
inline constexpr int kDefaultTimeoutMs = 2000;
// The longest a press is waited for to run after the application took it.
inline constexpr auto kPressRunsAtMost = std::chrono::milliseconds(1000);
// The longest a selection the container accepted is waited for to show.
inline constexpr auto kSelectionShowsAtMost = std::chrono::milliseconds(500);
// The most selected children read of one container (a list may hold
// thousands chosen at once).
inline constexpr gint32 kMostSelectedChildren = 1000;
// What a listing of children may take beyond that, per child, at most.
inline constexpr auto kListingAllowancePerChild = std::chrono::milliseconds(5);
inline constexpr auto kLongestListingAllowance = std::chrono::milliseconds(30000);
// Elements whose reads are in flight at once on one thread (each is about
// eight calls); the rest wait their turn.
inline constexpr int kInFlightElements = 256;
inline constexpr int kDeepestHit = 64;
// Applications that place elements relative to their window: how long a
// window's place on screen is trusted (a walk asks for it per element) and
// how many parents are remembered.
inline constexpr auto kOriginLifetime = std::chrono::milliseconds(250);
inline constexpr std::size_t kRememberedParents = 200000;
// An application's scale: how long it is trusted.
inline constexpr auto kScaleLifetime = std::chrono::seconds(2);
// Localized action names remembered per application, at most.
inline constexpr std::size_t kRememberedActionNames = 512;
// The most actions whose names are asked one by one for an element: a
// count beyond it (a broken answer) would cost a call per number.
inline constexpr std::size_t kMostActions = 64;
// How much longer than the calls they spare Collection queries may take and
// still be preferred: a call's share of a pipelined walk's time understates
// what it costs the application (a turn of its main loop and a wake-up
// each, where a query walks the subtree in one turn), so at equal time the
// fewer calls leave the application idle sooner.
inline constexpr std::int64_t kQueryAdvantage = 3;
// What a call of an application is guessed to cost before a walk of it
// measured it.
inline constexpr auto kGuessedCallCost = std::chrono::microseconds(100);
// The elements the first, small Collection query of a read asks for: what
// it costs the application tells whether the larger ones would pay.
inline constexpr std::size_t kFactsProbe = 128;
// How long an application found not to gain from Collection queries is
// read without them.
inline constexpr auto kFactsVerdictLifetime = std::chrono::seconds(30);
// The scan for the children on screen of a container that makes them on
// demand: the largest side scanned, the step over a gap between children,
// and the most children and calls.
inline constexpr int kWidestScan = 16384;
inline constexpr int kScanStep = 8;
inline constexpr std::size_t kMostVisibleChildren = 1200;
inline constexpr int kMostScanCalls = 600;
inline constexpr auto kScanBudget = std::chrono::milliseconds(1500);
// A container that makes its children on demand but claims no more than
// this many (GTK 3 marks its lists so) is listed whole, as any list: its
// toolkit may find a point's child by walking them all, and GTK 3 does.
inline constexpr std::int64_t kMostListedChildren = 20000;
// The search for the children on screen of a list longer than a read
// takes: the children asked at once, the looks it takes to find one in
// the view, and the most it lists (a screen shows far fewer rows). A
// coordinate below kNowhere is no place (GTK 3's rows out of view).
inline constexpr std::int64_t kRowsPerBatch = 16;
inline constexpr int kMostLooks = 6;
inline constexpr std::size_t kMostRowsInView = 600;
inline constexpr int kNowhere = -(1 << 30);
// The screen positions X11 can express.
inline constexpr int kShortestCoordinate = -32768, kLongestCoordinate = 32767;
// Extents with a position X11 cannot express brought back into its range.
// A screen position is 16 bits wide there: GTK 3 places the rows of a list
// scrolled past 32,767 pixels by adding their place in the list to the
// list's window origin, which wrapped, so their own positions wrap back.
inline std::array<int, 4> unwrapped(std::array<int, 4> e) {
  for (std::size_t axis : {0u, 1u})
    if (e[axis] < kShortestCoordinate || e[axis] > kLongestCoordinate)
      e[axis] = static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint16_t>(e[axis] & 0xffff)));
  return e;
}
// Elements a walk for the focused element looks at, at most.
inline constexpr int kFocusWalkLimit = 3000;
// An application that did not say which toolkit it is, is asked again
// after this long.
inline constexpr auto kToolkitRetry = std::chrono::seconds(5);

using Var = std::shared_ptr<GVariant>;
inline Var adopt(GVariant* v) { return v ? Var(v, g_variant_unref) : Var(); }
// The value a Properties.Get reply "(v)" holds; null when there is none.
inline Var unboxed(const Var& reply) {
  if (!reply) return {};
  GVariant* v = nullptr;
  g_variant_get(reply.get(), "(v)", &v);
  return adopt(v);
}
inline bool holds(const Var& v, const GVariantType* type) { return v && g_variant_is_of_type(v.get(), type); }
using Connection = std::shared_ptr<GDBusConnection>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// The platform code for an error an application answered.
inline AxError errorForName(std::string_view name) {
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
inline AxError errorFor(const GError* e) {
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

inline const Element* asElement(const AxElement& e) { return dynamic_cast<const Element*>(e.impl()); }
inline AxElement makeElement(const std::string& bus, const std::string& path) {
  return AxElement(std::make_shared<Element>(bus, path));
}

}  // namespace tessel::atspi
