#pragma once
// Observation sessions: bounded background re-reads of an application under
// a grant (a pid, the application identity it covers, an interval, an
// expiry). Each sample reads the tree through the shared ref table and
// leaves a fresh baseline; with screenshots content it also counts frame
// changes. Samples run on the work queue between requests; a 250 ms
// supervisor, running only while sessions exist, queues them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/apps.h"
#include "core/ax_snapshots.h"
#include "core/ax_watcher.h"
#include "core/protocol.h"
#include "core/ref_table.h"
#include "core/repeating_timer.h"
#include "core/serial_queue.h"
#include "platform/platform.h"

namespace tessel {

class Observation {
 public:
  static constexpr std::int64_t kMinIntervalMs = 500;
  static constexpr std::int64_t kMaxIntervalMs = 3600000;
  static constexpr std::int64_t kLongestGrantMs = 28800000;
  static constexpr std::size_t kMaxSessions = 4;
  static constexpr auto kTick = std::chrono::milliseconds(250);

  struct Session {
    Pid pid = 0;
    std::string appId;  // normalised identity the grant covers
    ObserveContent content = ObserveContent::axTree;
    std::int64_t intervalMs = 0;
    std::int64_t startedAt = 0;  // epoch ms
    std::int64_t stopAtMs = 0;   // effective expiry, epoch ms
    std::int64_t samples = 0;
    std::int64_t frameChanges = 0;
    std::optional<std::uint64_t> lastFrameHash;
    std::chrono::steady_clock::time_point nextDueAt;
    bool sampling = false;
  };

  Observation(platform::Platform& platform, SerialQueue& workQueue, RefTable& refTable, AxSnapshots& snapshots,
              AxWatcher& watcher, Apps& apps);
  ~Observation();

  // Checks the grant in order and starts (or replaces) the process's session.
  ObserveStatusResult start(const ObserveStartParams& params);
  // Removes the session of pid, or every session when pid is absent, and
  // answers the status of those that remain. Never fails.
  ObserveStatusResult stop(std::optional<Pid> pid);
  // Every session, sorted by pid.
  ObserveStatusResult status();

  // Lower-cased and trimmed of white space and line breaks.
  static std::string normalizeAppId(const std::string& text);
  // Wall-clock milliseconds since the epoch.
  static std::int64_t epochMs();
  // For tests: whether the supervisor is running.
  bool supervising();

 private:
  ObserveStatusResult describeLocked() const;
  void startSupervisor();
  void stopSupervisor();
  void tick();
  void sample(const std::shared_ptr<Session>& session);

  platform::Platform& platform_;
  SerialQueue& workQueue_;
  RefTable& refTable_;
  AxSnapshots& snapshots_;
  AxWatcher& watcher_;
  Apps& apps_;

  mutable std::mutex lock_;
  std::map<Pid, std::shared_ptr<Session>> sessions_;
  std::unique_ptr<RepeatingTimer> supervisor_;
  // Ticks (on the timer's thread) and queued samples (on the work queue)
  // reach the Observation through this, never directly: each runs under a
  // shared hold and finds `self` cleared once the destructor has taken the
  // exclusive hold, so none runs on a destroyed Observation. (A timer that
  // is cancelled may still be inside a tick, and a sample may be running
  // when the helper shuts down.)
  struct Life {
    std::shared_mutex mutex;
    Observation* self = nullptr;
  };
  std::shared_ptr<Life> life_;
};

}  // namespace tessel
