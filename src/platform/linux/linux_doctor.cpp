/*
 * Checks, one after another, what reading applications through the accessibility bus needs,
 * appending one Check per step. A failure to reach the session bus or the accessibility bus ends
 * the run, because every later step needs that connection. The registry's ChildCount proves the
 * registry answers, and only then are window owners compared with the processes that own objects
 * on the bus. Whether accessibility is switched on is read last, from the session bus. Each D-Bus
 * call is synchronous and bounded by kCallTimeoutMs.
 */
#include "platform/linux/linux_doctor.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace tessel::linuxdesk {
namespace {

using platform::Check;
using V = Check::Verdict;

// Each synchronous call waits at most 2000 ms. pidsOnTheBus makes one call per application, so its
// total time grows with their number.
constexpr int kCallTimeoutMs = 2000;

// Deleters that let unique_ptr drop the references that GIO calls return.
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Var = std::unique_ptr<GVariant, VariantUnref>;

// A property of a D-Bus object, unboxed; null with the error text set.
Var property(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* member,
             std::string& error) {
  GError* e = nullptr;
  // NO_AUTO_START means asking does not start the service being checked: an absent service reads
  // as a failure.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", interface, member), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e);
  if (!reply) {
    error = e ? e->message : "no answer";
    if (e) g_error_free(e);
    return nullptr;
  }
  GVariant* inner = nullptr;
  // "(v)" hands back a new reference to the boxed value, which the returned Var owns once the
  // reply has been released.
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  return Var(inner);
}

// The processes with an object on the accessibility bus.
std::set<Pid> pidsOnTheBus(GDBusConnection* bus) {
  std::set<Pid> out;
  GError* e = nullptr;
  // The registry's root lists one (bus name, object path) pair per application on the bus.
  GVariant* kids = g_dbus_connection_call_sync(
      bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible", "GetChildren",
      nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e);
  // An empty set means every window owner will then count as missing.
  if (!kids) {
    if (e) g_error_free(e);
    return out;
  }
  GVariantIter* it = nullptr;
  g_variant_get(kids, "(a(so))", &it);
  const gchar *name, *path;
  // The & formats borrow the strings, which the loop releases on each pass.
  while (g_variant_iter_loop(it, "(&s&o)", &name, &path)) {
    // Asks the bus daemon which process owns each name. A name whose process cannot be told is
    // skipped.
    GVariant* pid = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!pid) continue;
    guint32 value = 0;
    g_variant_get(pid, "(u)", &value);
    // The set merges duplicates: two objects of one process give a single pid.
    out.insert(static_cast<Pid>(value));
    g_variant_unref(pid);
  }
  g_variant_iter_free(it);
  g_variant_unref(kids);
  return out;
}

std::string commandOf(Pid pid) {
  // comm holds the command name. When the process has gone the name is empty: pid 42 reads "pid
  // 42", and "foo (pid 42)" when it has a name.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "pid " + std::to_string(pid) : name + " (pid " + std::to_string(pid) + ")";
}

// Applications with windows that are not on the accessibility bus read as
// an application with nothing in it: say which, and what makes them answer.
void unreadableApplications(std::vector<Check>& checks, const std::set<Pid>& owners, GDBusConnection* bus) {
  auto onBus = pidsOnTheBus(bus);
  std::set<Pid> missing;
  for (Pid pid : owners)
    if (pid != getpid() && !onBus.count(pid)) missing.insert(pid);
  if (missing.empty()) {
    checks.push_back(
        {"applications on the bus", V::ok, "every application with a window is on the accessibility bus", ""});
    return;
  }
  std::string names;
  // Joined with ", " in pid order, because the set is sorted.
  for (Pid pid : missing) names += (names.empty() ? "" : ", ") + commandOf(pid);
  checks.push_back({"applications on the bus", V::warning,
                    names + (missing.size() == 1 ? " has" : " have") +
                        " windows but no accessibility tree: reads show the application and nothing in it",
                    "start GTK 2 applications with GTK_MODULES=gail:atk-bridge, Qt applications with "
                    "QT_ACCESSIBILITY=1, Chromium and Electron with the session's accessibility switched on; an "
                    "application started before the accessibility bus must be started again; some (xterm) have no "
                    "accessibility at all: use points and captures"});
}

}  // namespace

void accessibilityChecks(std::vector<Check>& checks, const std::optional<std::set<Pid>>& windowOwners) {
  GError* e = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e));
  if (!session) {
    checks.push_back({"session bus", V::failure, std::string("cannot connect: ") + (e ? e->message : "unknown"),
                      "run inside a desktop session, or start one: tessel-desktop-session start (a private desktop "
                      "with its bus) or dbus-run-session"});
    if (e) g_error_free(e);
    return;
  }
  checks.push_back({"session bus", V::ok, "connected", ""});

  // The accessibility bus is a bus of its own, and its address is asked of org.a11y.Bus on the
  // session bus.
  GVariant* reply =
      g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
  if (!reply) {
    checks.push_back({"accessibility bus", V::failure,
                      std::string("no accessibility bus: ") + (e ? e->message : "no answer"),
                      "install at-spi2-core (its at-spi-bus-launcher starts the bus on the session bus)"});
    if (e) g_error_free(e);
    return;
  }
  const gchar* address = nullptr;
  // &s borrows from the reply, so the address is copied before the reply is released.
  g_variant_get(reply, "(&s)", &address);
  std::string busAddress = address ? address : "";
  g_variant_unref(reply);
  // Authenticates as a client and registers as a message-bus connection, so the connection gets a
  // unique name and can call the registry.
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e));
  if (!bus) {
    checks.push_back({"accessibility bus", V::failure,
                      std::string("cannot connect to it: ") + (e ? e->message : "unknown"),
                      "restart the session's accessibility bus (at-spi-bus-launcher)"});
    if (e) g_error_free(e);
    return;
  }
  checks.push_back({"accessibility bus", V::ok, "connected", ""});

  std::string error;
  Var count = property(bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                       "org.a11y.atspi.Accessible", "ChildCount", error);
  // ChildCount must be an int32; an answer of any other type counts as no answer.
  if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
    checks.push_back({"accessibility registry", V::failure, "the registry does not answer: " + error,
                      "install at-spi2-core; its at-spi2-registryd is started by the accessibility bus"});
  } else {
    int n = g_variant_get_int32(count.get());
    checks.push_back({"accessibility registry", V::ok,
                      std::to_string(n) + (n == 1 ? " application" : " applications") + " on the bus", ""});
    // Applications missing from the bus are looked for only when the registry answers and the
    // window owners are known.
    if (windowOwners) unreadableApplications(checks, *windowOwners, bus.get());
  }

  // Read whatever the registry's result was; a missing answer or a value that is not a boolean
  // counts as switched off, which gives a warning, not a failure.
  Var enabled = property(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled", error);
  bool on =
      enabled && g_variant_is_of_type(enabled.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(enabled.get());
  if (on) {
    checks.push_back({"accessibility switched on", V::ok, "org.a11y.Status IsEnabled is true", ""});
  } else {
    checks.push_back({"accessibility switched on", V::warning,
                      "IsEnabled is false: GTK and Qt applications still answer, Chromium and Electron build no tree",
                      "switch it on for one application with enableAccessibility, for a private desktop with "
                      "tessel-desktop-session start --accessibility, or for every session of your own desktop with "
                      "gsettings set org.gnome.desktop.interface toolkit-accessibility true"});
  }
}

}  // namespace tessel::linuxdesk
