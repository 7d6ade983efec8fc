#pragma once
// The system screenshot service: shareable content and a one-display
// capture that leaves out given applications, both through completions
// that run on threads of the service's choosing.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/types.h"
#include "platform/window_server.h"

namespace tessel::platform {

struct ServiceError {
  std::string domain;
  long code = 0;  // -3801 user declined, -3802 failed to start
  std::string localizedDescription;
};

struct ShareableContent {
  std::vector<DisplayId> displays;
  std::vector<Pid> applications;  // in the service's order
};

class ScreenshotService {
 public:
  virtual ~ScreenshotService() = default;

  // Whether the service exists on this system.
  virtual bool available() = 0;
  // What a capture logs (at info) when the service is unavailable and the
  // window server's images serve instead: the route taken, in the
  // platform's own terms.
  virtual std::string fallbackNotice() const = 0;

  using ContentCompletion = std::function<void(std::optional<ShareableContent>, std::optional<ServiceError>)>;
  // On-screen content, desktop windows included.
  virtual void shareableContent(ContentCompletion completion) = 0;

  using ImageCompletion = std::function<void(std::optional<Image>, std::optional<ServiceError>)>;
  // The display at the given pixel size, best resolution, cursor shown,
  // without the windows of the excluded applications.
  virtual void captureDisplay(DisplayId display, const std::vector<Pid>& excludedApplications, int width, int height,
                              ImageCompletion completion) = 0;
};

}  // namespace tessel::platform
