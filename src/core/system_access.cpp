#include "core/system_access.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "core/context.h"
#include "core/methods.h"

namespace tessel::SystemAccess {
namespace {

using Clock = std::chrono::steady_clock;

std::string trim(const std::string& text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<platform::RunningApplication> findRunning(platform::Workspace& ws, const std::string& name) {
  std::string wanted = lower(name);
  for (const auto& app : ws.runningApplications()) {
    if (app.activationPolicy != platform::ActivationPolicy::regular) continue;
    if (app.bundleIdentifier && lower(*app.bundleIdentifier) == wanted) return app;
    if (app.localizedName && lower(*app.localizedName) == wanted) return app;
  }
  return std::nullopt;
}

// A name must not reach outside the application folders: one holding a
// path separator or a parent reference is not looked up in them.
bool safeFolderName(const std::string& name) {
  return name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<std::string> resolvePath(platform::Workspace& ws, const std::string& name) {
  if (!name.empty() && name[0] == '/') {
    if (ws.fileExists(name)) return name;
    return std::nullopt;
  }
  if (auto path = ws.applicationPath(name)) return path;
  if (!safeFolderName(name)) return std::nullopt;
  for (const std::string& folder :
       {std::string("/Applications"), std::string("/System/Applications"), ws.homeDirectory() + "/Applications"}) {
    std::string candidate = folder + "/" + name + ".app";
    if (ws.fileExists(candidate)) return candidate;
  }
  return std::nullopt;
}

constexpr double kLongestWaitSeconds = 24 * 60 * 60;

constexpr auto kCheckInterval = std::chrono::milliseconds(50);

bool waitForFrontmost(platform::Workspace& ws, Pid pid, double seconds, const Cancellation::Token& cancellation) {
  auto isFront = [&] {
    auto front = ws.frontmostApplication();
    return front && front->pid == pid;
  };
  auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
  do {
    if (isFront()) return true;
    cancellation.check();
    std::this_thread::sleep_for(kCheckInterval);
  } while (Clock::now() < deadline);
  return isFront();
}

LaunchOutcome describe(const platform::RunningApplication& app, const std::string& name) {
  LaunchOutcome o;
  o.id = app.bundleIdentifier && !app.bundleIdentifier->empty() ? *app.bundleIdentifier : name;
  o.name = app.localizedName && !app.localizedName->empty() ? *app.localizedName : name;
  o.pid = app.pid;
  return o;
}

}  // namespace

LaunchOutcome openApplication(platform::Workspace& ws, const std::string& request, double waitSeconds,
                              const Cancellation::Token& cancellation) {
  std::string name = trim(request);
  if (name.empty()) throw HelperError(ErrorCode::targetNotFound, "no application was named");
  if (!std::isfinite(waitSeconds)) waitSeconds = 0;
  // A host's wait of years would overflow the clock's arithmetic and end
  // the wait at once; a day is longer than any launch.
  waitSeconds = std::min(waitSeconds, kLongestWaitSeconds);

  if (auto running = findRunning(ws, name)) {
    ws.activate(running->pid);
    LaunchOutcome o = describe(*running, name);
    o.launched = false;
    o.frontmost = waitForFrontmost(ws, running->pid, waitSeconds, cancellation);
    return o;
  }

  auto path = resolvePath(ws, name);
  if (!path) {
    throw HelperError(ErrorCode::targetNotFound, "no application matching '" + name + "' is running or installed",
                      false);
  }

  struct Report {
    std::mutex lock;
    std::condition_variable done;
    bool reported = false;
    std::optional<platform::RunningApplication> app;
    std::optional<std::string> error;
  };
  auto report = std::make_shared<Report>();
  ws.openApplication(*path,
                     [report](std::optional<platform::RunningApplication> app, std::optional<std::string> error) {
                       std::lock_guard<std::mutex> g(report->lock);
                       report->app = std::move(app);
                       report->error = std::move(error);
                       report->reported = true;
                       report->done.notify_all();
                     });
  std::optional<platform::RunningApplication> launched;
  {
    std::unique_lock<std::mutex> g(report->lock);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(1.0, waitSeconds)));
    // In slices, so that a cancel ends the wait (the launch itself goes on:
    // a started process is not taken back).
    while (!report->done.wait_for(g, kCheckInterval, [&] { return report->reported; })) {
      if (cancellation.isCancelled()) {
        g.unlock();
        cancellation.check();
      }
      if (Clock::now() >= deadline)
        throw HelperError(ErrorCode::timeout, "'" + name + "' did not finish launching in time", true);
    }
    if (report->error)
      throw HelperError(ErrorCode::internalError, "could not launch '" + name + "': " + *report->error);
    if (!report->app) throw HelperError(ErrorCode::internalError, "'" + name + "' launched but reported no process");
    launched = report->app;
  }
  LaunchOutcome o = describe(*launched, name);
  o.launched = true;
  o.frontmost = waitForFrontmost(ws, launched->pid, waitSeconds, cancellation);
  return o;
}

ClipboardContents readClipboard(platform::Pasteboard& pb) {
  ClipboardContents c;
  c.text = sanitizedUtf8(pb.string().value_or(""));
  static const char* textTypes[] = {platform::PasteboardTypes::string, platform::PasteboardTypes::rtf,
                                    platform::PasteboardTypes::html, platform::PasteboardTypes::tabularText};
  bool nonText = false;
  for (const auto& t : pb.types()) {
    if (std::none_of(std::begin(textTypes), std::end(textTypes), [&](const char* x) { return t == x; })) {
      nonText = true;
      break;
    }
  }
  c.length = static_cast<std::int64_t>(utf16Length(c.text));
  c.hasNonTextContent = c.text.empty() && nonText;
  return c;
}

void writeClipboard(platform::Pasteboard& pb, const std::string& text) {
  pb.clearContents();
  if (!pb.setString(text)) throw HelperError(ErrorCode::internalError, "the clipboard rejected the write");
}

}  // namespace tessel::SystemAccess

namespace tessel::methods {

ClipboardReadResult clipboardRead(Context& ctx, const NoParams&, const Cancellation::Token&) {
  auto c = SystemAccess::readClipboard(ctx.platform.pasteboard());
  return ClipboardReadResult{c.text, c.length, c.hasNonTextContent};
}

ActionResult clipboardWrite(Context& ctx, const ClipboardWriteParams& params, const Cancellation::Token&) {
  SystemAccess::writeClipboard(ctx.platform.pasteboard(), params.text);
  return ActionResult{true, DispatchMethod::accessibility, std::nullopt};
}

OpenApplicationResult openApplication(Context& ctx, const OpenApplicationParams& params,
                                      const Cancellation::Token& cancellation) {
  double wait = params.waitMs ? static_cast<double>(*params.waitMs) / 1000.0 : 5.0;
  auto o = SystemAccess::openApplication(ctx.platform.workspace(), params.app, wait, cancellation);
  return OpenApplicationResult{AppResult{o.id, o.name, o.pid}, o.launched, o.frontmost};
}

}  // namespace tessel::methods
