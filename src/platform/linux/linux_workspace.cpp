#include "platform/linux/linux_workspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"

namespace tessel::linuxdesk {
namespace {

// The desktop entry a window belongs to: by its application id, else by
// the entry's StartupWMClass, executable or id matching the window's class.
// Entries are read once per process.
struct EntryIdentity {
  std::string id;
  std::string name;
};
std::optional<EntryIdentity> entryFor(const std::string& appId, const std::string& resName,
                                      const std::string& resClass);

// The application a managed window shows.
platform::RunningApplication applicationOf(const ManagedWindow& w) {
  platform::RunningApplication app;
  app.pid = w.pid;
  if (!w.resClass.empty()) {
    app.localizedName = w.resClass;
    app.bundleIdentifier = w.resClass;
  }
  if (!w.appId.empty()) app.bundleIdentifier = w.appId;
  if (auto entry = entryFor(w.appId, w.resName, w.resClass)) {
    app.bundleIdentifier = entry->id;
    if (!entry->name.empty()) app.localizedName = entry->name;
  } else if (!app.localizedName && !w.appId.empty()) {
    app.localizedName = w.appId;
  }
  app.activationPolicy = platform::ActivationPolicy::regular;
  return app;
}

// A process without a window: named by its desktop entry when its
// executable has one, else by its executable and command name.
platform::RunningApplication accessory(Pid pid) {
  platform::RunningApplication app;
  app.pid = pid;
  app.activationPolicy = platform::ActivationPolicy::accessory;
  std::string comm, exe;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) comm = buf;
    std::fclose(f);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  }
  char target[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    exe.assign(target, static_cast<std::size_t>(n));
    exe = exe.substr(exe.rfind('/') + 1);
  }
  if (auto entry = entryFor("", exe, comm)) {
    app.bundleIdentifier = entry->id;
    if (!entry->name.empty()) app.localizedName = entry->name;
  } else {
    if (!exe.empty()) app.bundleIdentifier = exe;
    if (!comm.empty()) app.localizedName = comm;
  }
  return app;
}

}  // namespace

std::optional<std::vector<platform::RunningApplication>> LinuxWorkspace::windowOwners(std::optional<Pid> only) {
  auto windows = windows_.managedWindows(only);
  if (!windows) return std::nullopt;
  std::vector<platform::RunningApplication> out;
  const Pid self = static_cast<Pid>(getpid());
  for (const auto& w : *windows) {
    if (w.pid <= 0 || w.pid == self || (only && w.pid != *only)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.pid == w.pid; })) continue;
    out.push_back(applicationOf(w));
  }
  return out;
}

std::vector<platform::RunningApplication> LinuxWorkspace::runningApplications() {
  auto owners = windowOwners();
  if (!owners) return {};
  std::vector<platform::RunningApplication> out = std::move(*owners);
  if (accessible_) {
    const Pid self = static_cast<Pid>(getpid());
    for (Pid pid : accessible_()) {
      if (pid <= 0 || pid == self) continue;
      if (std::none_of(out.begin(), out.end(), [&](const auto& a) { return a.pid == pid; }))
        out.push_back(accessory(pid));
    }
  }
  return out;
}

std::optional<platform::RunningApplication> LinuxWorkspace::frontmostApplication() {
  auto pid = windows_.activeWindowOwner();
  if (!pid || *pid == static_cast<Pid>(getpid())) return std::nullopt;
  auto owners = windowOwners(*pid);
  if (!owners || owners->empty()) return std::nullopt;
  return owners->front();
}

std::optional<platform::RunningApplication> LinuxWorkspace::runningApplication(Pid pid) {
  // Asked before every request that names a process: only its windows are
  // described, and the accessibility bus is asked only for a process
  // without any.
  auto owners = windowOwners(pid);
  if (!owners) return std::nullopt;
  if (!owners->empty()) return owners->front();
  if (accessible_ && pid > 0 && pid != static_cast<Pid>(getpid())) {
    for (Pid p : accessible_())
      if (p == pid) return accessory(pid);
  }
  return std::nullopt;
}

void LinuxWorkspace::activate(Pid pid) { windows_.activateWindowOf(pid); }

namespace {

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
using AppInfo = std::unique_ptr<GDesktopAppInfo, Unref<GDesktopAppInfo>>;

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string desktopId(GDesktopAppInfo* info) {
  const char* id = g_app_info_get_id(G_APP_INFO(info));
  std::string out = id ? id : "";
  if (out.size() > 8 && out.compare(out.size() - 8, 8, ".desktop") == 0) out.resize(out.size() - 8);
  return out;
}

// How well a desktop entry answers to a requested name, best first: its id,
// its name (any letter case), its executable. An application's helper
// entries (preferences, settings) often run the application's executable,
// so the entry named as asked must win over them.
enum class EntryMatch { id, name, executable, none };

EntryMatch matchOf(GAppInfo* info, const std::string& wanted) {
  if (lowered(desktopId(G_DESKTOP_APP_INFO(info))) == wanted) return EntryMatch::id;
  const char* display = g_app_info_get_name(info);
  if (display && lowered(display) == wanted) return EntryMatch::name;
  const char* exec = g_app_info_get_executable(info);
  std::string base = exec ? std::string(exec).substr(std::string(exec).rfind('/') + 1) : "";
  if (!base.empty() && lowered(base) == wanted) return EntryMatch::executable;
  return EntryMatch::none;
}

// A desktop entry by id ("org.gnome.Calculator"), else the best match by
// name or executable across the XDG application folders (see `EntryMatch`);
// among equal matches, entries shown in menus before hidden ones, then the
// folders' order.
AppInfo findEntry(const std::string& name) {
  if (name.empty()) return nullptr;
  std::string id = name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0 ? name : name + ".desktop";
  if (id.find('/') == std::string::npos) {
    if (GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str())) return AppInfo(info);
  }
  std::string wanted = lowered(name);
  if (wanted.size() > 8 && wanted.compare(wanted.size() - 8, 8, ".desktop") == 0) wanted.resize(wanted.size() - 8);
  GList* all = g_app_info_get_all();
  AppInfo found;
  std::pair<EntryMatch, bool> best{EntryMatch::none, true};  // (match, hidden)
  for (GList* l = all; l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    if (!G_IS_DESKTOP_APP_INFO(info)) continue;
    EntryMatch match = matchOf(info, wanted);
    if (match == EntryMatch::none) continue;
    std::pair<EntryMatch, bool> rank{match, !g_app_info_should_show(info)};
    if (found && !(rank < best)) continue;
    found.reset(G_DESKTOP_APP_INFO(g_object_ref(info)));
    best = rank;
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

struct EntryIndex {
  std::map<std::string, EntryIdentity> byWmClass, byExecutable, byId;
};

const EntryIndex& entryIndex() {
  static const EntryIndex index = [] {
    EntryIndex ix;
    GList* all = g_app_info_get_all();
    for (GList* l = all; l; l = l->next) {
      auto* info = G_APP_INFO(l->data);
      if (!G_IS_DESKTOP_APP_INFO(info)) continue;
      auto* desktop = G_DESKTOP_APP_INFO(info);
      EntryIdentity e{desktopId(desktop), g_app_info_get_name(info) ? g_app_info_get_name(info) : ""};
      if (const char* wm = g_desktop_app_info_get_startup_wm_class(desktop)) ix.byWmClass.emplace(lowered(wm), e);
      if (const char* exec = g_app_info_get_executable(info)) {
        std::string base(exec);
        ix.byExecutable.emplace(lowered(base.substr(base.rfind('/') + 1)), e);
      }
      ix.byId.emplace(lowered(e.id), e);
    }
    g_list_free_full(all, g_object_unref);
    return ix;
  }();
  return index;
}

// Launched processes are children of the helper: reap them so none is left
// a zombie, without a GLib main loop.
void reapLater(GPid pid) {
  startNamedThread(label(".computerUse.reap"), [pid] {
    int status;
    waitpid(pid, &status, 0);
  }).detach();
}

struct LaunchState {
  GPid pid = 0;
};

using Clock = std::chrono::steady_clock;
// How long a start over D-Bus is given to show its process: as long as the
// bus gives a service it starts to take its name (its default, 25 s).
constexpr auto kActivationWait = std::chrono::seconds(25);
constexpr auto kActivationPoll = std::chrono::milliseconds(50);

struct BusUnref {
  void operator()(GDBusConnection* c) const {
    if (c) g_object_unref(c);
  }
};
using Bus = std::shared_ptr<GDBusConnection>;

// The session bus the helper was given; never one started for it (a bus
// daemon autolaunched for a helper outside a session would outlive it).
Bus sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!c) {
    if (Log::debugEnabled()) Log::debug(std::string("launch: g_bus_get_sync: ") + (error ? error->message : "failed"));
    if (error) g_error_free(error);
    return nullptr;
  }
  return Bus(c, BusUnref{});
}

// The process that owns a well-known name on the bus; nullopt while none
// does.
std::optional<Pid> ownerOf(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (!reply) {
    // No owner is the answer while the process has not taken the name yet.
    gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
    if (Log::debugEnabled() && (!remote || std::strcmp(remote, "org.freedesktop.DBus.Error.NameHasNoOwner") != 0))
      Log::debug("launch: GetConnectionUnixProcessID " + name + ": " + (error ? error->message : "failed"));
    g_free(remote);
    if (error) g_error_free(error);
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  if (pid == 0) return std::nullopt;
  return static_cast<Pid>(pid);
}

void onLaunched(GDesktopAppInfo*, GPid pid, gpointer data) { static_cast<LaunchState*>(data)->pid = pid; }

}  // namespace

namespace {
std::optional<EntryIdentity> entryFor(const std::string& appId, const std::string& resName,
                                      const std::string& resClass) {
  const EntryIndex& ix = entryIndex();
  auto look = [](const std::map<std::string, EntryIdentity>& m,
                 const std::string& key) -> std::optional<EntryIdentity> {
    if (key.empty()) return std::nullopt;
    auto it = m.find(lowered(key));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  if (auto e = look(ix.byId, appId)) return e;
  if (auto e = look(ix.byWmClass, resClass)) return e;
  if (auto e = look(ix.byWmClass, resName)) return e;
  if (auto e = look(ix.byExecutable, resName)) return e;
  if (auto e = look(ix.byId, resClass)) return e;
  return std::nullopt;
}
}  // namespace

LinuxWorkspace::~LinuxWorkspace() {
  std::lock_guard<std::mutex> g(alive_->lock);
  alive_->alive = false;
}

std::set<Pid> LinuxWorkspace::ownerPids() {
  std::set<Pid> out;
  for (const auto& a : windowOwners().value_or(std::vector<platform::RunningApplication>{})) out.insert(a.pid);
  return out;
}

std::optional<Pid> LinuxWorkspace::newWindowOwner(const std::string& entryId, const std::set<Pid>& before) {
  for (const auto& a : windowOwners().value_or(std::vector<platform::RunningApplication>{}))
    if (!before.count(a.pid) && a.bundleIdentifier == entryId) return a.pid;
  return std::nullopt;
}

std::optional<std::string> LinuxWorkspace::applicationPath(const std::string& name) {
  AppInfo info = findEntry(name);
  if (!info) return std::nullopt;
  const char* file = g_desktop_app_info_get_filename(info.get());
  if (!file) return std::nullopt;
  return std::string(file);
}

bool LinuxWorkspace::fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string LinuxWorkspace::homeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

// A desktop entry is launched as the entry says; any other path must be an
// executable file and is started with no arguments. Neither goes through a
// shell, and the path is never read as options.
void LinuxWorkspace::openApplication(const std::string& path, LaunchCompletion completion) {
  // The helper's standard streams carry the protocol: a launched
  // application must neither write into them nor keep them open.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                                        G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  GError* error = nullptr;
  if (path.size() > 8 && path.compare(path.size() - 8, 8, ".desktop") == 0) {
    AppInfo info(g_desktop_app_info_new_from_filename(path.c_str()));
    if (!info) return completion(std::nullopt, "'" + path + "' is not a readable desktop entry");
    platform::RunningApplication app;
    const std::string id = desktopId(info.get());
    app.bundleIdentifier = id;
    if (const char* n = g_app_info_get_name(G_APP_INFO(info.get()))) app.localizedName = n;
    // An entry whose id is a bus name is started over D-Bus when it says
    // DBusActivatable (GIO then starts no process of ours), and a GLib or
    // Qt application of that id hands a launch over to its instance on the
    // bus, the launched process only passing it on.
    const bool busNamed = g_dbus_is_name(id.c_str()) && !g_dbus_is_unique_name(id.c_str());
    Bus bus = busNamed ? sessionBus() : nullptr;
    const std::optional<Pid> ownerBefore = bus ? ownerOf(bus.get(), id) : std::nullopt;
    const std::set<Pid> before = ownerPids();
    LaunchState state;
    gboolean ok = g_desktop_app_info_launch_uris_as_manager(info.get(), nullptr, nullptr, flags, nullptr, nullptr,
                                                            onLaunched, &state, &error);
    if (!ok) {
      std::string message = error ? error->message : "the launch failed";
      if (error) g_error_free(error);
      return completion(std::nullopt, message);
    }
    if (state.pid > 0) {
      reapLater(state.pid);
      app.pid = ownerBefore.value_or(static_cast<Pid>(state.pid));
      return completion(app, std::nullopt);
    }
    // Started over D-Bus: the process is whichever takes the entry's name,
    // or else shows a window of the entry.
    auto alive = alive_;
    startNamedThread(label(".computerUse.launch"), [this, alive, bus, id, before, app, completion]() mutable {
      const auto deadline = Clock::now() + kActivationWait;
      for (;;) {
        std::optional<Pid> found = bus ? ownerOf(bus.get(), id) : std::nullopt;
        if (!found) {
          std::lock_guard<std::mutex> g(alive->lock);
          if (!alive->alive) break;
          found = newWindowOwner(id, before);
        }
        if (found) {
          app.pid = *found;
          return completion(app, std::nullopt);
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kActivationPoll);
      }
      completion(std::nullopt, "it was started over D-Bus as " + id +
                                   ", but no process took that name or showed a window of it within 25 s");
    }).detach();
    return;
  }
  if (::access(path.c_str(), X_OK) != 0) return completion(std::nullopt, "'" + path + "' is not an executable file");
  gchar* argv[] = {const_cast<gchar*>(path.c_str()), nullptr};
  GPid pid = 0;
  auto plain = static_cast<GSpawnFlags>(flags & ~G_SPAWN_SEARCH_PATH);
  if (!g_spawn_async(nullptr, argv, nullptr, plain, nullptr, nullptr, &pid, &error)) {
    std::string message = error ? error->message : "the launch failed";
    if (error) g_error_free(error);
    return completion(std::nullopt, message);
  }
  reapLater(pid);
  platform::RunningApplication app;
  app.pid = static_cast<Pid>(pid);
  std::string base = path.substr(path.rfind('/') + 1);
  app.bundleIdentifier = base;
  app.localizedName = base;
  completion(app, std::nullopt);
}

void LinuxWorkspace::prepare() { entryIndex(); }

}  // namespace tessel::linuxdesk
