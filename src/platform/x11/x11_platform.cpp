#include "platform/x11/x11_platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.h"
#include "platform/x11/x_clipboard.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_overlay.h"
#include "platform/x11/x_window_server.h"
#include "platform/x11/x_workspace.h"

namespace tessel::x11 {
namespace {

// D-Bus calls made by probes must never hold up the reader thread for long.
constexpr int kProbeTimeoutMs = 1000;

template <class T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unrefObject(GDBusConnection* c) { g_object_unref(c); }
void unrefVariant(GVariant* v) { g_variant_unref(v); }
using ConnectionPtr = std::unique_ptr<GDBusConnection, Deleter<GDBusConnection, unrefObject>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, unrefVariant>>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown error"; }
};

void debugFailure(const char* call, const ErrorHolder& e) {
  if (Log::debugEnabled()) Log::debug(std::string("x11: ") + call + " failed: " + e.text());
}

// The session bus address without D-Bus autolaunch: a helper started outside
// a desktop session must not spawn a bus daemon of its own.
std::string sessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return {};
}

ConnectionPtr connectTo(const std::string& address) {
  ErrorHolder e;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &e.error);
  if (!c) debugFailure("g_dbus_connection_new_for_address_sync", e);
  return ConnectionPtr(c);
}

VariantPtr call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
                const char* method, GVariant* args, const char* replyType) {
  ErrorHolder e;
  GVariant* r = g_dbus_connection_call_sync(
      c, dest, path, iface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &e.error);
  if (!r) debugFailure(method, e);
  return VariantPtr(r);
}

// An event loop for the watcher thread. Notifications from AT-SPI2 are not
// subscribed yet, so it only waits until it is told to quit.
class IdleLoop final : public platform::AxEventLoop {
 public:
  void run() override {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait(g, [this] { return quit_; });
  }
  void quit() override {
    std::lock_guard<std::mutex> g(mutex_);
    quit_ = true;
    cv_.notify_all();
  }
  void wake() override { cv_.notify_all(); }
  void addObserver(const std::shared_ptr<platform::AxObserver>&) override {}
  void removeObserver(const std::shared_ptr<platform::AxObserver>&) override {}

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
};

// The accessibility bus: its address from org.a11y.Bus on the session bus,
// and a connection to it, kept while it stays open. Reading and driving
// elements over AT-SPI2 is not built yet: every element call fails with
// notImplemented, which the core reports as the accessibility interface
// being unavailable for the process.
class A11yBus final : public platform::Accessibility {
 public:
  platform::AxElement applicationElement(Pid) override { return platform::AxElement(); }
  platform::AxElement systemWideElement() override { return platform::AxElement(); }
  void setMessagingTimeout(const platform::AxElement&, double) override {}
  platform::AxResult<platform::AxValue> copyAttributeValue(const platform::AxElement&,
                                                           const std::string&) override {
    return platform::AxResult<platform::AxValue>::failure(platform::AxErrors::notImplemented);
  }
  std::optional<std::vector<platform::AxValue>> copyMultipleAttributeValues(
      const platform::AxElement&, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  platform::AxResult<std::vector<std::string>> copyActionNames(const platform::AxElement&) override {
    return platform::AxResult<std::vector<std::string>>::failure(platform::AxErrors::notImplemented);
  }
  platform::AxError performAction(const platform::AxElement&, const std::string&) override {
    return platform::AxErrors::notImplemented;
  }
  platform::AxResult<bool> isAttributeSettable(const platform::AxElement&, const std::string&) override {
    return platform::AxResult<bool>::failure(platform::AxErrors::notImplemented);
  }
  platform::AxError setAttributeValue(const platform::AxElement&, const std::string&,
                                      const platform::AxValue&) override {
    return platform::AxErrors::notImplemented;
  }
  platform::AxResult<platform::AxElement> elementAtPosition(const platform::AxElement&, float,
                                                            float) override {
    return platform::AxResult<platform::AxElement>::failure(platform::AxErrors::notImplemented);
  }
  platform::AxResult<Pid> pidOf(const platform::AxElement&) override {
    return platform::AxResult<Pid>::failure(platform::AxErrors::notImplemented);
  }
  platform::AxResult<std::shared_ptr<platform::AxObserver>> createObserver(Pid, ObserverCallback) override {
    return platform::AxResult<std::shared_ptr<platform::AxObserver>>::failure(
        platform::AxErrors::notImplemented);
  }
  std::unique_ptr<platform::AxEventLoop> makeEventLoop() override { return std::make_unique<IdleLoop>(); }

  bool isProcessTrusted() override {
    std::lock_guard<std::mutex> g(mutex_);
    GDBusConnection* bus = connection();
    if (!bus) return false;
    // Trusted means the registry answers with the desktop's applications.
    auto reply = call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                      "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    return reply != nullptr;
  }

 private:
  GDBusConnection* connection() {
    if (a11y_ && !g_dbus_connection_is_closed(a11y_.get())) return a11y_.get();
    a11y_.reset();
    std::string session = sessionBusAddress();
    if (session.empty()) return nullptr;
    ConnectionPtr sessionBus = connectTo(session);
    if (!sessionBus) return nullptr;
    auto reply = call(sessionBus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                      "GetAddress", nullptr, "(s)");
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return nullptr;
    a11y_ = connectTo(address);
    return a11y_.get();
  }

  std::mutex mutex_;
  ConnectionPtr a11y_;
};

// There is no system screenshot service on X11: captures take the window
// server route.
class NoScreenshotService final : public platform::ScreenshotService {
 public:
  bool available() override { return false; }
  void shareableContent(ContentCompletion completion) override {
    completion(std::nullopt, platform::ServiceError{"x11", -1, "no screenshot service"});
  }
  void captureDisplay(platform::DisplayId, const std::vector<Pid>&, int, int, ImageCompletion completion) override {
    completion(std::nullopt, platform::ServiceError{"x11", -1, "no screenshot service"});
  }
};

// Start times from the kernel's process table: field 22 of /proc/{pid}/stat
// is the start in clock ticks after boot, and /proc/stat's btime the boot.
class ProcStartTimes final : public platform::ProcessInfo {
 public:
  std::optional<double> startTime(Pid pid) override {
    if (pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name (field 2) may hold spaces and parentheses: fields
    // after it are counted from the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
      if (!(rest >> field)) return std::nullopt;
    }
    long ticks = sysconf(_SC_CLK_TCK);
    auto boot = bootTime();
    if (ticks <= 0 || !boot) return std::nullopt;
    return *boot + std::stod(field) / static_cast<double>(ticks);
  }

 private:
  static std::optional<double> bootTime() {
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
      if (key == "btime") {
        double value;
        if (stat >> value) return value;
        return std::nullopt;
      }
      stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
  }
};

}  // namespace

struct X11Platform::Impl {
  XDisplay display;
  A11yBus accessibility;
  XWindowServer windowServer{display};
  XWorkspace workspace{display};
  ProcStartTimes processInfo;
  XOverlay overlay;
  NoScreenshotService screenshots;
  XClipboard pasteboard;
};

namespace {
// Xlib must know before its first call that several threads use it (the
// clipboard's own thread among them).
bool initThreads() {
  static const bool done = XInitThreads() != 0;
  return done;
}
}  // namespace

X11Platform::X11Platform() : impl_((initThreads(), std::make_unique<Impl>())) {}
X11Platform::~X11Platform() = default;
platform::Accessibility& X11Platform::accessibility() { return impl_->accessibility; }
platform::WindowServer& X11Platform::windowServer() { return impl_->windowServer; }
platform::Workspace& X11Platform::workspace() { return impl_->workspace; }
platform::ProcessInfo& X11Platform::processInfo() { return impl_->processInfo; }
platform::OverlayHost& X11Platform::overlayHost() { return impl_->overlay; }
platform::ScreenshotService& X11Platform::screenshotService() { return impl_->screenshots; }
platform::Pasteboard& X11Platform::pasteboard() { return impl_->pasteboard; }

}  // namespace tessel::x11
