/*
 * Names running applications, tells the host product's own applications apart from the others, and
 * turns a request's pid, or its absence, into an application that exists. Every workspace query
 * runs its body through mainLoop_.runSync and fills a local optional or vector that the lambda
 * captures by reference. That local is read only after runSync returns. describe is the one naming
 * rule that identity, frontmost, list and selfTierPids share. The target gates throw
 * targetNotFound, so a method never proceeds against an application that cannot be identified.
 */
#include "core/apps.h"

#include "base/log.h"
#include "base/version.h"
#include "core/ax.h"
#include "core/context.h"
#include "core/methods.h"

namespace tessel {

namespace AppTiers {

std::string normalize(std::string_view text) {
  // Identifiers and names are matched byte-wise after ASCII lower-casing;
  // non-ASCII letters pass through unchanged, which keeps multi-byte UTF-8
  // sequences intact.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Whitespace, '_' and '-' are dropped, not replaced, so "Code-OSS Dev" and "code-oss-dev" both
    // become "codeossdev" and match each other.
    if (u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\v' || u == '\f' || c == '_' || c == '-') continue;
    out += (u >= 'A' && u <= 'Z') ? static_cast<char>(u - 'A' + 'a') : c;
  }
  return out;
}

// A substring test on normalised text: "Tessel Helper" becomes "tesselhelper", which contains
// "tessel". Each fragment is normalised again on every call.
bool matchesAny(std::string_view candidate, const std::vector<std::string>& fragments) {
  std::string c = normalize(candidate);
  for (const auto& f : fragments) {
    if (c.find(normalize(f)) != std::string::npos) return true;
  }
  return false;
}

const std::vector<std::string>& selfIdentifiers() {
  static const std::vector<std::string> ids = {std::string(kHostBundleId), "tessel", "code-oss-dev"};
  return ids;
}

// An empty id or name is skipped rather than matched. A match on either the id or the name makes
// the application selfApp.
Tier classify(std::string_view id, const std::optional<std::string>& name) {
  std::vector<std::string_view> candidates;
  if (!id.empty()) candidates.push_back(id);
  if (name && !name->empty()) candidates.push_back(*name);
  for (auto c : candidates)
    if (matchesAny(c, selfIdentifiers())) return Tier::selfApp;
  return Tier::other;
}

}  // namespace AppTiers

Apps::Apps(platform::Platform& platform, MainLoop& mainLoop)
    : platform_(platform), workspace_(platform.workspace()), mainLoop_(mainLoop) {}

std::optional<std::string> Apps::focusedWindowTitle(Pid pid) {
  auto& ax = platform_.accessibility();
  // Without accessibility trust there is no title, so the same result comes back as for a window
  // that has none.
  if (!ax.isProcessTrusted()) return std::nullopt;
  platform::AxElement app = Ax::application(ax, pid);
  auto window = ax.copyAttributeValue(app, platform::AxAttribute::focusedWindow);
  auto isNothing = [](const platform::AxResult<platform::AxValue>& r) {
    return !r.ok() || std::holds_alternative<std::monostate>(r.value());
  };
  // The main window is tried only when the focused-window read failed or gave no value, not when
  // it gave something other than an element.
  if (isNothing(window)) window = ax.copyAttributeValue(app, platform::AxAttribute::mainWindow);
  if (isNothing(window)) return std::nullopt;
  auto* element = std::get_if<platform::AxElement>(&window.value());
  if (!element || element->isNull()) return std::nullopt;
  auto title = ax.copyAttributeValue(*element, platform::AxAttribute::title);
  if (!title.ok()) return std::nullopt;
  // This goes through Ax::string, so an empty title comes back as absent, not as "".
  return Ax::string(title.value());
}

AppIdentity Apps::describe(const platform::RunningApplication& app) {
  AppIdentity out;
  if (app.localizedName && !app.localizedName->empty())
    out.name = *app.localizedName;
  else if (app.bundleIdentifier && !app.bundleIdentifier->empty())
    out.name = *app.bundleIdentifier;
  else
    out.name = "pid " + std::to_string(app.pid);
  // For example, with no localised name and the bundle id "com.x", both name and id are "com.x".
  // With neither, both are "pid 42".
  out.id = (app.bundleIdentifier && !app.bundleIdentifier->empty()) ? *app.bundleIdentifier : out.name;
  return out;
}

std::optional<AppIdentity> Apps::identity(Pid pid) {
  std::optional<AppIdentity> out;
  // The lambda writes to out by reference, which is sound only because runSync returns after it
  // has run.
  mainLoop_.runSync([&] {
    if (auto app = workspace_.runningApplication(pid)) out = describe(*app);
  });
  return out;
}

std::optional<FrontmostApp> Apps::frontmost() {
  std::optional<FrontmostApp> out;
  mainLoop_.runSync([&] {
    if (auto app = workspace_.frontmostApplication()) {
      auto d = describe(*app);
      out = FrontmostApp{d.id, d.name, app->pid};
    }
  });
  return out;
}

std::vector<AppResult> Apps::list() {
  std::vector<AppResult> out;
  mainLoop_.runSync([&] {
    for (const auto& app : workspace_.runningApplications()) {
      // Accessory and background applications are left out here, unlike in selfTierPids, which
      // checks every policy.
      if (app.activationPolicy != platform::ActivationPolicy::regular) continue;
      auto d = describe(app);
      out.push_back(AppResult{d.id, d.name, app.pid});
    }
  });
  return out;
}

std::vector<Pid> Apps::selfTierPids() {
  std::vector<Pid> out;
  mainLoop_.runSync([&] {
    for (const auto& app : workspace_.runningApplications()) {
      auto d = describe(app);
      // The classification uses the described id and name, so an application without a bundle id
      // is matched on its localised name or on "pid N".
      if (AppTiers::classify(d.id, d.name) == AppTiers::Tier::selfApp) out.push_back(app.pid);
    }
  });
  return out;
}

void requireTarget(Apps& apps, std::string_view method, std::optional<Pid> pid) {
  if (!pid) {
    throw HelperError(ErrorCode::targetNotFound,
                      "could not determine which application '" + std::string(method) + "' would act on");
  }
  auto id = apps.identity(*pid);
  if (!id) {
    throw HelperError(ErrorCode::targetNotFound,
                      "pid " + std::to_string(*pid) + " could not be identified, so '" + std::string(method) +
                          "' has no known target",
                      false);
  }
  // The check keeps the message from being built when debug logging is off.
  if (Log::debugEnabled()) Log::debug(std::string(method) + " targeting " + id->id + " (" + id->name + ")");
}

ResolvedTarget resolveTarget(Apps& apps, std::string_view method, std::optional<Pid> pid) {
  ResolvedTarget out;
  if (!pid) {
    // With no pid the frontmost application is taken, and it fails only when the workspace reports
    // none.
    auto front = apps.frontmost();
    if (!front) throw HelperError(ErrorCode::targetNotFound, "no application is frontmost");
    out = ResolvedTarget{front->pid, front->id, front->name};
  } else {
    auto id = apps.identity(*pid);
    if (!id) {
      throw HelperError(ErrorCode::targetNotFound, "no running application with pid " + std::to_string(*pid));
    }
    out = ResolvedTarget{*pid, id->id, id->name};
  }
  if (Log::debugEnabled()) Log::debug(std::string(method) + " targeting " + out.id + " (" + out.name + ")");
  return out;
}

namespace methods {

ListAppsResult listApps(Context& ctx, const NoParams&, const Cancellation::Token&) { return ctx.apps.list(); }

FrontmostAppResult frontmostApp(Context& ctx, const NoParams&, const Cancellation::Token&) {
  auto front = ctx.apps.frontmost();
  if (!front) throw HelperError(ErrorCode::targetNotFound, "no application is frontmost");
  // The window title is optional and comes back absent when accessibility is not trusted, while
  // the rest of the result still returns.
  return FrontmostAppResult{front->id, front->name, front->pid, ctx.apps.focusedWindowTitle(front->pid)};
}

}  // namespace methods

}  // namespace tessel
