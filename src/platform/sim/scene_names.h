#pragma once
// The names a scene gives attributes, roles and actions. A scene describes
// a desktop whose vocabulary is the host's own ("AXTitle", "AXButton",
// "AXPress"); here, and nowhere else in the scripted desktop, those names
// become the seam's words.

#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"

namespace tessel::sim {

// The attribute a scene names; nullopt for a name the seam has no word for
// (the scene may hold it, and nothing can ask for it).
std::optional<platform::AxAttribute> attributeNamed(std::string_view name);

// A role as a scene writes it: one of the seam's, else a role outside the
// list by the scene's name. An empty name is an element that says it has
// no role: its role attribute is absent.
platform::AxValue roleNamed(std::string_view name);

// An action as a scene writes it: one of the seam's, else one outside the
// list by the scene's name.
platform::AxAction actionNamed(std::string_view name);

// A pasteboard type as a scene writes it (a uniform type identifier,
// "public.html") as the seam names it (a MIME type, "text/html"); a name
// without a MIME type of its own is kept.
std::string pasteboardTypeNamed(std::string_view name);

}  // namespace tessel::sim
