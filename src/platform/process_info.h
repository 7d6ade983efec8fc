#pragma once
// The kernel's process table, as far as the core needs it.

#include <optional>

#include "platform/types.h"

namespace tessel::platform {

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // When the process started, in seconds since 1970; any value that differs
  // when a pid is reused by a new process serves. nullopt when unknown.
  virtual std::optional<double> startTime(Pid pid) = 0;
};

}  // namespace tessel::platform
