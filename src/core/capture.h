#pragma once
// "capture": one display as a PNG (base64; a JPEG when the MCP screenshot
// asks for one, which the wire cannot), shrunk so its longer edge does
// not exceed a limit, with the host product's own windows (and any the
// request names) left out. Two routes: the system screenshot service when
// it exists, else the window server's images. Screen Recording is asked
// for once per process.

#include <chrono>
#include <mutex>
#include <optional>

#include "core/apps.h"
#include "core/cancellation.h"
#include "core/geometry.h"
#include "core/protocol.h"
#include "platform/platform.h"

namespace tessel {

class Capture {
 public:
  // The waits of a capture. Tests shorten them.
  struct Timing {
    std::chrono::milliseconds permissionPoll{12000};
    std::chrono::milliseconds pollInterval{250};
    std::chrono::milliseconds contentTimeout{5000};
    std::chrono::milliseconds imageTimeout{10000};
  };

  Capture(platform::Platform& platform, Apps& apps) : Capture(platform, apps, Timing{}) {}
  Capture(platform::Platform& platform, Apps& apps, Timing timing)
      : platform_(platform), apps_(apps), timing_(timing) {}

  CaptureResult run(const std::optional<CaptureParams>& params, const Cancellation::Token& cancellation);

  // One display's pixels at full size, before any scaling or encoding, with
  // the host's windows left out as `run` leaves them out. For records kept
  // beside the calls (session traces); throws as `run` does.
  struct Frame {
    platform::Image image;
    Geometry::DisplayInfo display;
  };
  Frame grab(std::optional<std::uint32_t> displayId, const Cancellation::Token& cancellation);

  // The message of a capture without Screen Recording.
  static const char* const kNotGranted;   // the scripted desktop's (macOS's wording)
  static const char* const kNotPossible;  // every other desktop's

 private:
  struct Captured {
    platform::Image image;
    std::vector<Pid> excluded;
    std::vector<Pid> notExcluded;  // asked to be left out, but shown
  };
  // The steps `run` and `grab` share: access, the display, the exclusions,
  // the pixels.
  Captured captureDisplay(std::optional<std::uint32_t> displayId, const std::optional<std::vector<Pid>>& alsoExclude,
                          const Cancellation::Token& cancellation, Geometry::DisplayInfo& display);
  bool ensureAccess();
  Geometry::DisplayInfo chooseDisplay(std::optional<std::uint32_t> requested,
                                      const std::vector<Geometry::DisplayInfo>& displays);
  std::optional<Rect> frontmostWindowFrame(Pid pid);
  Captured withScreenshotService(const Geometry::DisplayInfo& display, int width, int height,
                                 const std::vector<Pid>& exclude);
  Captured withWindowList(const Geometry::DisplayInfo& display, const std::vector<Pid>& exclude);

  platform::Platform& platform_;
  Apps& apps_;
  Timing timing_;
  std::mutex requestLock_;
  bool didRequestAccess_ = false;  // the prompt is shown at most once per process
};

}  // namespace tessel
