#pragma once
// Observation sessions: bounded background re-reads of an application under
// a grant. This object owns the session map and its lock; "observeStop" and
// "observeStatus" read it from the reader thread at any time.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol.h"

namespace tessel {

class Observation {
 public:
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
    bool sampling = false;
  };

  // Removes the session of pid, or every session when pid is absent, and
  // answers the status of those that remain. Never fails.
  ObserveStatusResult stop(std::optional<Pid> pid);

  // Every session, sorted by pid.
  ObserveStatusResult status();

 private:
  ObserveStatusResult describeLocked() const;

  mutable std::mutex lock_;
  std::map<Pid, Session> sessions_;
};

}  // namespace tessel
