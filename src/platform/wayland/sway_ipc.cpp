/*
 * Talks to the sway compositor over its IPC socket: it finds the socket, sends each request on a
 * fresh connection, and parses the JSON answers. The tree answer is flattened into a list of
 * views, with floating children walked before tiled ones and siblings ordered by sway's focus
 * list; the focused view is then moved to the front. visibleWindows, command and version are thin
 * layers over request, returning nullopt or false when the socket, the transport or the JSON
 * fails.
 */
#include "platform/wayland/sway_ipc.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tessel::wayland {
namespace {

// Every message in both directions begins with these six bytes, followed by a 32-bit payload
// length and a 32-bit message type.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetTree = 4;
constexpr std::uint32_t kGetVersion = 7;
// An answer larger than this is not sway's (a tree of thousands of windows
// is a few megabytes).
constexpr std::uint32_t kMostAnswer = 64u << 20;
// Used as both the receive and the send timeout, so a stalled compositor fails a request after 2
// seconds instead of hanging it.
constexpr int kTimeoutMs = 2000;

// Closes the socket on every return path of request.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because send may write only part of the buffer. EINTR is retried, and MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes. A return of 0 means the peer closed early, and it fails the same way as
// an error or a timeout.
bool readAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

platform::PointRect rectOf(const nlohmann::json& r) {
  auto num = [&](const char* k) { return r.contains(k) && r[k].is_number() ? r[k].get<double>() : 0.0; };
  return platform::PointRect{num("x"), num("y"), num("width"), num("height")};
}

std::string text(const nlohmann::json& node, const char* key) {
  return node.contains(key) && node[key].is_string() ? node[key].get<std::string>() : std::string();
}

// Children in the order sway last focused them (its "focus" list), those
// it does not list after.
std::vector<const nlohmann::json*> inFocusOrder(const nlohmann::json& node, const char* key) {
  std::vector<const nlohmann::json*> out;
  if (!node.contains(key) || !node[key].is_array()) return out;
  for (const auto& c : node[key]) out.push_back(&c);
  if (!node.contains("focus") || !node["focus"].is_array()) return out;
  std::vector<std::int64_t> order;
  for (const auto& f : node["focus"])
    if (f.is_number_integer()) order.push_back(f.get<std::int64_t>());
  auto rank = [&](const nlohmann::json* c) {
    std::int64_t id = c->contains("id") && (*c)["id"].is_number_integer() ? (*c)["id"].get<std::int64_t>() : -1;
    auto it = std::find(order.begin(), order.end(), id);
    return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
  };
  // Children whose id is not in the focus list all rank at order.size(), and stable_sort keeps
  // them in tree order after the listed ones: nodes with ids 1, 2, 3 and focus [3, 1] come out as
  // 3, 1, 2.
  std::stable_sort(out.begin(), out.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
  return out;
}

void collect(const nlohmann::json& node, bool floating, std::vector<SwayView>& out) {
  // Only nodes with an integer pid and either an app_id or X window properties become views; the
  // other containers are only walked through.
  if (node.contains("pid") && node["pid"].is_number_integer() &&
      (node.contains("app_id") || node.contains("window_properties"))) {
    SwayView v;
    v.id = node.value("id", std::int64_t{0});
    v.pid = static_cast<Pid>(node["pid"].get<std::int64_t>());
    v.appId = text(node, "app_id");
    if (node.contains("window_properties") && node["window_properties"].is_object()) {
      v.xClass = text(node["window_properties"], "class");
      v.xInstance = text(node["window_properties"], "instance");
    }
    v.title = text(node, "name");
    v.xwayland = text(node, "shell") == "xwayland";
    auto outer = node.contains("rect") ? rectOf(node["rect"]) : platform::PointRect{};
    auto inner = node.contains("window_rect") ? rectOf(node["window_rect"]) : platform::PointRect{};
    // window_rect is the content within the container's rect.
    if (inner.width > 0 && inner.height > 0)
      v.bounds = platform::PointRect{outer.x + inner.x, outer.y + inner.y, inner.width, inner.height};
    else
      v.bounds = outer;
    v.focused = node.value("focused", false);
    v.visible = node.value("visible", false);
    v.floating = floating;
    out.push_back(std::move(v));
  }
  // Floating windows lie above the tiled ones of their workspace.
  for (const auto* c : inFocusOrder(node, "floating_nodes")) collect(*c, true, out);
  // Tiled children inherit the caller's floating flag, so a tiled window inside a floating
  // container still counts as floating.
  for (const auto* c : inFocusOrder(node, "nodes")) collect(*c, floating, out);
}

// Signal 0 checks for the process without sending anything; EPERM means the process exists but
// cannot be signalled by this one.
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::string SwayIpc::findSocket() {
  // SWAYSOCK wins when it is set and non-empty. Otherwise the runtime directory is scanned, and
  // with neither available the result is empty, which makes every request fail.
  if (const char* s = std::getenv("SWAYSOCK"); s && *s) return s;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return "";
  std::string best;
  time_t bestTime = 0;
  if (DIR* d = ::opendir(run)) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // sway-ipc.{uid}.{pid}.sock
      if (name.rfind("sway-ipc.", 0) != 0 || name.size() < 5 || name.compare(name.size() - 5, 5, ".sock") != 0)
        continue;
      // Finds the dot before the trailing .sock, so the text after it is the pid:
      // sway-ipc.1000.4242.sock yields 4242. Sockets whose pid is not alive are skipped.
      auto last = name.rfind('.', name.size() - 6);
      pid_t pid = last == std::string::npos ? 0 : std::atoi(name.c_str() + last + 1);
      if (!alive(pid)) continue;
      std::string path = std::string(run) + "/" + name;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      // Among the live candidates, the most recently modified socket wins.
      if (best.empty() || st.st_mtime > bestTime) {
        best = path;
        bestTime = st.st_mtime;
      }
    }
    ::closedir(d);
  }
  return best;
}

std::optional<std::string> SwayIpc::request(std::uint32_t type, const std::string& payload) {
  if (path_.empty()) return std::nullopt;
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Paths too long for sun_path, counting the terminating zero, are rejected instead of truncated.
  if (path_.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  char header[14];
  std::memcpy(header, kMagic, 6);
  auto length = static_cast<std::uint32_t>(payload.size());
  // Length and type are copied in native byte order.
  std::memcpy(header + 6, &length, 4);
  std::memcpy(header + 10, &type, 4);
  if (!sendAll(s.fd, header, sizeof header) || !sendAll(s.fd, payload.data(), payload.size())) return std::nullopt;
  char reply[14];
  if (!readAll(s.fd, reply, sizeof reply) || std::memcmp(reply, kMagic, 6) != 0) return std::nullopt;
  std::uint32_t size = 0, replyType = 0;
  std::memcpy(&size, reply + 6, 4);
  std::memcpy(&replyType, reply + 10, 4);
  // A reply of another type, or one larger than kMostAnswer, is dropped before any body buffer is
  // allocated.
  if (replyType != type || size > kMostAnswer) return std::nullopt;
  std::string body(size, '\0');
  if (size > 0 && !readAll(s.fd, body.data(), size)) return std::nullopt;
  return body;
}

std::vector<SwayView> SwayIpc::viewsOf(const std::string& treeJson) {
  std::vector<SwayView> out;
  // Parses without exceptions: malformed JSON yields a discarded value and an empty view list.
  auto tree = nlohmann::json::parse(treeJson, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return out;
  collect(tree, false, out);
  // The focused window is in front of everything.
  std::stable_partition(out.begin(), out.end(), [](const SwayView& v) { return v.focused; });
  return out;
}

std::optional<std::vector<SwayView>> SwayIpc::views() {
  auto tree = request(kGetTree, "");
  if (!tree) return std::nullopt;
  return viewsOf(*tree);
}

std::optional<std::vector<platform::WindowDescription>> SwayIpc::visibleWindows() {
  auto all = views();
  if (!all) return std::nullopt;
  std::vector<platform::WindowDescription> out;
  for (const auto& v : *all) {
    if (!v.visible) continue;
    platform::WindowDescription w;
    w.ownerPid = v.pid;
    // The sway container id serves as the window number, cut to 32 bits.
    w.number = static_cast<std::uint32_t>(v.id);
    w.bounds = v.bounds;
    out.push_back(w);
  }
  return out;
}

bool SwayIpc::command(const std::string& text) {
  auto answer = request(kRunCommand, text);
  if (!answer) return false;
  auto results = nlohmann::json::parse(*answer, nullptr, false);
  // An empty or non-array answer counts as failure; otherwise every command result must report
  // success.
  if (!results.is_array() || results.empty()) return false;
  return std::all_of(results.begin(), results.end(),
                     [](const nlohmann::json& r) { return r.is_object() && r.value("success", false); });
}

std::optional<std::string> SwayIpc::version() {
  auto answer = request(kGetVersion, "");
  if (!answer) return std::nullopt;
  auto v = nlohmann::json::parse(*answer, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  if (v.contains("human_readable") && v["human_readable"].is_string()) return v["human_readable"].get<std::string>();
  return std::nullopt;
}

}  // namespace tessel::wayland
