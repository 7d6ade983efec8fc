#pragma once
// Plain value types shared by the seam and the core.

#include <cstdint>

namespace tessel {

// A process id (signed 32-bit, as on the wire).
using Pid = std::int32_t;

}  // namespace tessel
