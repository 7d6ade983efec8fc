#pragma once
// The accessibility bus and what is known of the applications on it: the
// connection (made on first use and again after it closed), the routes to
// applications (the private sockets they offer), their pids, the messaging
// timeouts, and each application's toolkit traits (atspi_toolkit.h).
//
// One leaf lock guards all of it; it is never held across a call that
// waits: a probe of an application or a reconnection runs outside it, and
// what it learned is recorded after. Two threads that find the bus gone at
// once may both connect; the first connection recorded is kept.

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "platform/atspi/atspi_channel.h"
#include "platform/atspi/atspi_element.h"
#include "platform/atspi/atspi_toolkit.h"

namespace tessel::atspi {

// How calls reach an application. Calls go straight to the application over
// the private socket it offers (GetApplicationBusAddress), when it offers
// one: the bus daemon then neither relays nor pays for them, which halves
// the cost of a walk. Otherwise the accessibility bus carries them.
struct Route {
  Connection bus;                          // when there is no channel
  std::shared_ptr<DirectChannel> channel;  // straight to the application
  // As the application's toolkit traits say (atspi_toolkit.h).
  bool propertiesOneByOne = false;
  bool hiddenHaveNoPlace = false;
  bool actionsOneByOne = false;
  bool saysWhatShows = true;
  // The application's messaging timeout when the route was asked for:
  // carried by its reads, so that no call waits on the bus's lock.
  int timeoutMs = kDefaultTimeoutMs;
};

class AtspiBus {
 public:
  using Channels = std::map<std::string, std::shared_ptr<DirectChannel>>;
  // What the rest of the layer hears from the bus. Set once, before the
  // first call; each is called with no lock of the bus held.
  struct Hooks {
    // A new connection, before any call goes out on it (the read engine
    // takes its replies off it).
    std::function<void(GDBusConnection*)> connected;
    // The connection went: what was learned of its applications is stale.
    std::function<void()> lost;
    // Of these channels, the names of those whose application has gone
    // (their sockets are let go and their calls fail); `keep`'s own is
    // judged only by whether it closed.
    std::function<std::vector<std::string>(const Channels&, const std::string& keep)> dropGone;
  };

  AtspiBus() = default;
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;
  void hook(Hooks hooks) { hooks_ = std::move(hooks); }

  // ---- connections -------------------------------------------------------------

  // The session bus address without D-Bus autolaunch: a helper started
  // outside a desktop session must not spawn a bus daemon of its own.
  static std::string sessionBusAddress();
  static Connection connectTo(const std::string& address);
  // A fresh connection to the session bus; null when there is none.
  static Connection sessionConnection();
  // One call, waited for; null on failure, with `error` set when given.
  static Var callOn(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                    GVariant* args, const char* replyType, int timeoutMs, AxError* error = nullptr);

  // The accessibility bus, connected on first use and again after it closed.
  Connection connection();
  // Our own channel to the accessibility bus, for calls to applications
  // that offer no socket of their own; null when none could be made (GDBus
  // carries them then), tried again after a while.
  std::shared_ptr<DirectChannel> busChannel();

  // Trusted means the registry answers with the desktop's applications; a
  // yes holds for a moment, since every action asks first.
  bool trusted();
  // Asks the registry for the events observers hear, once per connection:
  // applications only send the events someone has asked for.
  void requestEvents(const Connection& c);

  // ---- timeouts ----------------------------------------------------------------

  int timeoutFor(const std::string& busName);
  // The timeout of every application without one of its own.
  void setDefaultTimeout(int ms);
  void setTimeout(const std::string& busName, int ms);

  // ---- applications ------------------------------------------------------------

  std::optional<Pid> pidOfName(const std::string& name);
  // The registry's applications as (bus name, root path).
  std::vector<std::pair<std::string, std::string>> applications();
  std::optional<std::string> busOf(Pid pid);
  // Processes seen on the accessibility bus; kept when the bus restarts.
  bool wasOnBus(Pid pid);
  // An application element made before its process registered on the bus
  // stands for its root once it has.
  const Element* resolve(const Element* e, Element& storage);

  // ---- routes and toolkits -----------------------------------------------------

  Route routeFor(const std::string& busName);
  // The application's ToolkitName ("gtk" for GTK 3, "GTK" for GTK 4, "Qt",
  // "Chromium", ...); nullopt while it has not answered.
  std::optional<std::string> toolkitOf(const std::string& busName);
  // What the application's toolkit makes of AT-SPI.
  ToolkitTraits traitsOf(const std::string& busName);
  bool windowRelative(const std::string& busName) { return traitsOf(busName).windowRelativeExtents; }

 private:
  struct State {
    Connection a11y;
    std::string a11yAddress;
    std::shared_ptr<DirectChannel> busChannel;
    Clock::time_point busChannelFailedAt{};
    std::map<std::string, Pid> pidOfBus;
    std::map<std::string, int> timeoutOfBus;
    int defaultTimeout = kDefaultTimeoutMs;
    Clock::time_point trustedAt{};
    bool eventsRegistered = false;
    // Processes seen on the bus; kept when the bus restarts.
    std::set<Pid> onBusBefore;
    Channels channelOf;  // null: none offered
    // Every channel is looked at now and then (sweep); otherwise only the
    // one a route is asked for.
    Clock::time_point lastSweep{};
    std::map<std::string, std::string> toolkitOfBus;  // the ToolkitName
    std::map<std::string, Clock::time_point> toolkitUnansweredAt;
    // The major version of a GTK application's toolkit, asked once; 0
    // when unknown. One that did not answer is asked again after a while,
    // not on every call.
    std::map<std::string, int> gtkMajorOfBus;
    std::map<std::string, Clock::time_point> versionUnansweredAt;
  };

  // The application's ToolkitName; "" when it has none; nullopt when it
  // did not answer (it is asked again next time).
  static std::optional<std::string> probeToolkit(GDBusConnection* c, const std::string& busName);
  // Asked over the bus, not through routeFor (which asks this).
  int gtkMajor(const std::string& busName, const Connection& c);
  // The GTK major version of an application whose toolkit is GTK; 0 for
  // any other.
  int gtkMajorIfGtk(const std::string& busName, const std::string& toolkit, const Connection& c);

  Hooks hooks_;
  Guarded<State> state_;
};

}  // namespace tessel::atspi
