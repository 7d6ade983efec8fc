#pragma once
// Plain desktop services: bring an application to the front (launching it
// when it is not running), read the clipboard as text, replace it.

#include <optional>
#include <string>

#include "core/cancellation.h"
#include "core/protocol.h"
#include "platform/platform.h"

namespace tessel::SystemAccess {

struct LaunchOutcome {
  std::string id;
  std::string name;
  Pid pid = 0;
  bool launched = false;
  bool frontmost = false;
};

struct ClipboardContents {
  std::string text;
  std::int64_t length = 0;  // UTF-16 code units
  bool hasNonTextContent = false;
};

// By running match (bundle id or name, any letter case, regular
// applications only), else by path, bundle id or "{name}.app" in the
// application folders. A path is only opened, never run through a shell.
// The waits for the launch and for the application to come to the front
// end at a cancel (cancelled) within one check interval.
LaunchOutcome openApplication(platform::Workspace& workspace, const std::string& app, double waitSeconds,
                              const Cancellation::Token& cancellation = {});

ClipboardContents readClipboard(platform::Pasteboard& pasteboard);
void writeClipboard(platform::Pasteboard& pasteboard, const std::string& text);

}  // namespace tessel::SystemAccess
