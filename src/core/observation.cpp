#include "core/observation.h"

#include <chrono>
#include <cmath>

#include "base/log.h"
#include "base/version.h"
#include "core/apps.h"
#include "core/ax_tree_reader.h"
#include "core/context.h"
#include "core/frame_sampler.h"
#include "core/methods.h"

namespace tessel {

namespace {
using Steady = std::chrono::steady_clock;
}

Observation::Observation(platform::Platform& platform, SerialQueue& workQueue, RefTable& refTable,
                         AxSnapshots& snapshots, AxWatcher& watcher, Apps& apps)
    : platform_(platform),
      workQueue_(workQueue),
      refTable_(refTable),
      snapshots_(snapshots),
      watcher_(watcher),
      apps_(apps),
      life_(std::make_shared<Life>()) {
  life_->self = this;
}

Observation::~Observation() {
  stopSupervisor();
  std::unique_lock<std::shared_mutex> g(life_->mutex);  // waits for a tick or sample under way
  life_->self = nullptr;
}

std::int64_t Observation::epochMs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::int64_t>(std::llround(std::chrono::duration<double, std::milli>(now).count()));
}

std::string Observation::normalizeAppId(const std::string& text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) {
    char c = text[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

ObserveStatusResult Observation::start(const ObserveStartParams& p) {
  if (!platform_.accessibility().isProcessTrusted())
    throw HelperError(ErrorCode::accessibilityNotTrusted, kAccessibilityNotGranted);
  auto identity = apps_.identity(p.pid);
  if (!identity) {
    throw HelperError(ErrorCode::targetNotFound,
                      "no running application with pid " + std::to_string(p.pid) + ", so there is nothing to observe");
  }
  std::string appId = normalizeAppId(p.appId);
  if (appId.empty() || appId != normalizeAppId(identity->id)) {
    throw HelperError(ErrorCode::permissionDenied,
                      "pid " + std::to_string(p.pid) + " is '" + identity->id + "', not '" + p.appId +
                          "'; the observation grant does not cover it",
                      false);
  }
  if (p.intervalMs < kMinIntervalMs || p.intervalMs > kMaxIntervalMs) {
    throw HelperError(
        ErrorCode::permissionDenied,
        "an observation interval of " + std::to_string(p.intervalMs) + "ms is outside the permitted 500-3600000ms band",
        false);
  }
  std::int64_t now = epochMs();
  if (p.stopAtMs <= now) {
    throw HelperError(ErrorCode::permissionDenied,
                      "the observation grant expires at " + std::to_string(p.stopAtMs) + ", which is not in the future",
                      false);
  }
  std::int64_t effective = std::min(p.stopAtMs, now + kLongestGrantMs);
  if (effective < p.stopAtMs) {
    Log::warn("clamped an observation grant for pid " + std::to_string(p.pid) + " from " + std::to_string(p.stopAtMs) +
              " to " + std::to_string(effective));
  }
  if (p.content == ObserveContent::axTreeAndScreenshots && !platform_.windowServer().preflightScreenCaptureAccess()) {
    throw HelperError(ErrorCode::screenRecordingNotGranted,
                      "Screen Recording permission has not been granted to the computer-use helper, so an observation "
                      "session including screenshots cannot start");
  }
  ObserveStatusResult status;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!sessions_.count(p.pid) && sessions_.size() >= kMaxSessions) {
      throw HelperError(ErrorCode::permissionDenied, "already observing 4 applications, which is the limit", true);
    }
    auto s = std::make_shared<Session>();
    s->pid = p.pid;
    s->appId = appId;
    s->content = p.content;
    s->intervalMs = p.intervalMs;
    s->startedAt = now;
    s->stopAtMs = effective;
    s->nextDueAt = Steady::now();
    sessions_[p.pid] = s;
    status = describeLocked();
  }
  watcher_.ensureWatching(p.pid);
  startSupervisor();
  Log::info("observing " + identity->id + " (pid " + std::to_string(p.pid) + ") every " + std::to_string(p.intervalMs) +
            "ms until " + std::to_string(effective) + ", content " + std::string(wireName(p.content)));
  return status;
}

ObserveStatusResult Observation::stop(std::optional<Pid> pid) {
  ObserveStatusResult status;
  bool none;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!pid) {
      if (!sessions_.empty()) {
        Log::info("stopped observing every application (" + std::to_string(sessions_.size()) + " sessions)");
        sessions_.clear();
      }
    } else if (sessions_.erase(*pid) > 0) {
      Log::info("stopped observing pid " + std::to_string(*pid));
    }
    status = describeLocked();
    none = sessions_.empty();
  }
  if (none) stopSupervisor();
  return status;
}

ObserveStatusResult Observation::status() {
  std::lock_guard<std::mutex> g(lock_);
  return describeLocked();
}

bool Observation::supervising() {
  std::lock_guard<std::mutex> g(lock_);
  return supervisor_ != nullptr;
}

ObserveStatusResult Observation::describeLocked() const {
  ObserveStatusResult r;
  for (const auto& [pid, s] : sessions_) {  // std::map keeps pids ascending
    r.sessions.push_back(
        ObserveSession{s->pid, s->appId, s->startedAt, s->stopAtMs, s->intervalMs, s->content, s->samples});
  }
  r.observing = !r.sessions.empty();
  return r;
}

void Observation::startSupervisor() {
  std::lock_guard<std::mutex> g(lock_);
  if (supervisor_) return;
  supervisor_ = std::make_unique<RepeatingTimer>(label(".computerUse.observe"), kTick, [life = life_] {
    std::shared_lock<std::shared_mutex> hold(life->mutex);
    if (life->self) life->self->tick();
  });
}

void Observation::stopSupervisor() {
  std::unique_ptr<RepeatingTimer> timer;
  {
    std::lock_guard<std::mutex> g(lock_);
    timer = std::move(supervisor_);
  }
  if (timer) timer->cancel();
}

void Observation::tick() {
  std::int64_t nowMs = epochMs();
  auto now = Steady::now();
  std::vector<std::shared_ptr<Session>> due, expired;
  bool none;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto& s = it->second;
      if (nowMs >= s->stopAtMs) {
        expired.push_back(s);
        it = sessions_.erase(it);
        continue;
      }
      if (!s->sampling && now >= s->nextDueAt) {
        s->sampling = true;
        due.push_back(s);
      }
      ++it;
    }
    none = sessions_.empty();
  }
  for (const auto& s : expired)
    Log::info("observation of pid " + std::to_string(s->pid) + " reached its grant expiry and stopped itself");
  if (none) stopSupervisor();
  if (Log::debugEnabled())
    Log::debug("observation tick: " + std::to_string(due.size()) + " due, " + std::to_string(expired.size()) +
               " expired");
  for (const auto& s : due) {
    workQueue_.async([life = life_, s] {
      std::shared_lock<std::shared_mutex> hold(life->mutex);
      if (life->self) life->self->sample(s);
    });
  }
}

void Observation::sample(const std::shared_ptr<Session>& s) {
  struct Done {
    Observation* o;
    const std::shared_ptr<Session>& s;
    ~Done() {
      std::lock_guard<std::mutex> g(o->lock_);
      s->sampling = false;
      s->nextDueAt = Steady::now() + std::chrono::milliseconds(s->intervalMs);
    }
  } done{this, s};
  const Pid pid = s->pid;

  {
    // A sample queued before its session was stopped (or replaced) runs
    // after the stop answered: the grant is over, so it reads nothing.
    std::lock_guard<std::mutex> g(lock_);
    auto live = sessions_.find(pid);
    if (live == sessions_.end() || live->second != s) return;
  }
  if (epochMs() >= s->stopAtMs) {
    stop(pid);
    return;
  }
  if (!platform_.accessibility().isProcessTrusted()) {
    Log::warn("Accessibility trust was lost; stopping observation of pid " + std::to_string(pid));
    stop(pid);
    return;
  }
  auto identity = apps_.identity(pid);
  if (!identity) {
    Log::info("pid " + std::to_string(pid) + " is gone; stopping its observation");
    stop(pid);
    snapshots_.forget(pid);
    watcher_.stopWatching(pid);
    return;
  }
  if (normalizeAppId(identity->id) != s->appId) {
    Log::warn("pid " + std::to_string(pid) + " is now '" + identity->id + "'; stopping observation authorised for '" +
              s->appId + "'");
    stop(pid);
    return;
  }
  if (s->content == ObserveContent::axTreeAndScreenshots && !platform_.windowServer().preflightScreenCaptureAccess()) {
    Log::warn("Screen Recording was revoked; stopping observation of pid " + std::to_string(pid));
    stop(pid);
    return;
  }

  // As a tree read does: the baseline holds the count from before the
  // sample's read, so what is announced during it is not taken as read.
  const auto before = watcher_.activity(pid);
  AxTreeReader::Reading reading;
  std::uint64_t fingerprint = 0;
  try {
    watcher_.withSuppression(pid, [&] {
      // A token without a source: samples are not stopped by "cancel".
      reading = AxTreeReader::read(platform_, pid, std::nullopt, refTable_, Cancellation::Token());
      fingerprint = snapshots_.fingerprint(pid);
    });
  } catch (const HelperError& e) {
    Log::warn("observation of pid " + std::to_string(pid) + " failed (" + std::string(wireString(e.code)) + ": " +
              e.message + "); stopping");
    stop(pid);
    return;
  } catch (const std::exception& e) {
    Log::warn("observation of pid " + std::to_string(pid) + " failed unexpectedly (" + e.what() + "); stopping");
    stop(pid);
    return;
  }
  auto activity = watcher_.activity(pid);
  snapshots_.storeAfterRead(pid, reading.generation, before.count, activity.notificationsAvailable, fingerprint);

  if (s->content == ObserveContent::axTreeAndScreenshots) {
    if (auto frame = FrameSampler::fingerprint(platform_.windowServer(), pid)) {
      std::lock_guard<std::mutex> g(lock_);
      if (s->lastFrameHash && *s->lastFrameHash != *frame) ++s->frameChanges;
      s->lastFrameHash = frame;
    }
  }
  std::int64_t samples, changes;
  {
    std::lock_guard<std::mutex> g(lock_);
    samples = ++s->samples;
    changes = s->frameChanges;
  }
  if (Log::debugEnabled()) {
    Log::debug("observation sample " + std::to_string(samples) + " of " + s->appId + ": generation " +
               std::to_string(reading.generation) + ", " + std::to_string(reading.nodes.size()) + " roots, " +
               std::to_string(changes) + " frame changes");
  }
}

namespace methods {

ObserveStatusResult observeStart(Context& ctx, const ObserveStartParams& params, const Cancellation::Token&) {
  resolveTarget(ctx.apps, "observeStart", params.pid);
  return ctx.observation.start(params);
}

ObserveStatusResult observeStop(Context& ctx, const std::optional<ObserveStopParams>& params,
                                const Cancellation::Token&) {
  return ctx.observation.stop(params ? params->pid : std::nullopt);
}

ObserveStatusResult observeStatus(Context& ctx, const NoParams&, const Cancellation::Token&) {
  return ctx.observation.status();
}

}  // namespace methods

}  // namespace tessel
