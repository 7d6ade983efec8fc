#pragma once
// The Linux desktop's prerequisites, checked from scratch with connections
// of their own (not the backend's), so a broken piece shows as itself.

#include <vector>

#include "platform/diagnostics.h"

namespace tessel::x11 {

std::vector<platform::Check> diagnoseDesktop();

}  // namespace tessel::x11
