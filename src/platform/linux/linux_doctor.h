#pragma once
// The accessibility prerequisites of every Linux desktop, checked from
// scratch with connections of their own: the session bus, the
// accessibility bus and its registry, whether accessibility is switched
// on, and which applications with windows have no tree.

#include <optional>
#include <set>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/types.h"

namespace tessel::linuxdesk {

// `windowOwners`: the processes with a window the window system manages;
// nullopt when the window system could not be asked (then no application
// is named as missing).
void accessibilityChecks(std::vector<platform::Check>& checks, const std::optional<std::set<Pid>>& windowOwners);

}  // namespace tessel::linuxdesk
