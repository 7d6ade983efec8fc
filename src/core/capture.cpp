/*
 * Captures one display as an image, leaving out the windows of requested processes and of the
 * helper's own tier. run and grab go through captureDisplay, which checks Screen Recording access,
 * chooses the display and builds the sorted exclusion list, then uses the screenshot service when
 * it is available and the window server's window list otherwise. The service's callbacks are
 * turned into blocking calls by await with a timeout. run then downscales the picture, encodes it
 * as PNG or JPEG in base64, and reports which pids were left out and which could not be.
 */
#include "core/capture.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>

#include "base/log.h"
#include "core/ax.h"
#include "core/context.h"
#include "core/image_codec.h"
#include "core/methods.h"

namespace tessel {

const char* const Capture::kNotGranted =
    "Screen Recording permission has not been granted to the computer-use helper. macOS should have just shown a "
    "prompt; if it did not, add the helper under Privacy & Security > Screen & System Audio Recording. A grant "
    "made while Tessel is running does not reach it \u2014 restart Tessel afterwards.";

const char* const Capture::kNotPossible =
    "The desktop does not let the computer-use helper capture the screen; run `tessel-computer-use-helper doctor` "
    "to see why.";

namespace {

using Clock = std::chrono::steady_clock;

// A completion's result, written by the service's thread and read by the
// waiting one; a completion that arrives after the wait gave up writes into
// a box nobody reads.
template <class T>
struct ResultBox {
  std::mutex lock;
  std::condition_variable done;
  // Set by the completion so a result delivered before the wait starts is still seen by the wait's
  // predicate.
  bool delivered = false;
  std::optional<T> value;
  std::optional<platform::ServiceError> error;
};

// Only the two codes listed map to screenRecordingNotGranted; every other service error becomes
// internalError carrying its domain, code and description.
HelperError mapServiceError(const platform::ServiceError& e, const std::string& description) {
  if (e.code == -3801 || e.code == -3802) {
    return HelperError(ErrorCode::screenRecordingNotGranted, description + " was refused: " + e.localizedDescription);
  }
  return HelperError(ErrorCode::internalError,
                     description + " failed: " + e.domain + " " + std::to_string(e.code) + " " + e.localizedDescription,
                     true);
}

// Blocks until the completion passed to start has run or timeout has passed. An error wins over a
// value, and a completion with neither becomes internalError.
template <class T, class Start>
T await(std::chrono::milliseconds timeout, const std::string& description, Start start) {
  auto box = std::make_shared<ResultBox<T>>();
  start([box](std::optional<T> value, std::optional<platform::ServiceError> error) {
    std::lock_guard<std::mutex> g(box->lock);
    box->value = std::move(value);
    box->error = std::move(error);
    box->delivered = true;
    box->done.notify_all();
  });
  std::unique_lock<std::mutex> g(box->lock);
  if (!box->done.wait_for(g, timeout, [&] { return box->delivered; }))
    throw HelperError(ErrorCode::timeout, "timed out " + description, true);
  if (box->error) throw mapServiceError(*box->error, description);
  if (box->value) return std::move(*box->value);
  throw HelperError(ErrorCode::internalError, description + " returned nothing");
}

// Formats pids as a bracketed list, e.g. {3, 17} as "[3, 17]".
std::string pidList(const std::vector<Pid>& pids) {
  std::string out = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
  return out + "]";
}

}  // namespace

// The permission prompt is requested at most once per Capture, under requestLock_; later callers
// only preflight. After a refused request it polls every pollInterval until permissionPoll has
// passed, and concurrent callers wait on the lock for that polling to end.
bool Capture::ensureAccess() {
  auto& ws = platform_.windowServer();
  if (ws.preflightScreenCaptureAccess()) return true;
  std::lock_guard<std::mutex> g(requestLock_);
  if (didRequestAccess_) return ws.preflightScreenCaptureAccess();
  didRequestAccess_ = true;
  if (ws.requestScreenCaptureAccess()) return true;
  auto deadline = Clock::now() + timing_.permissionPoll;
  for (;;) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(timing_.pollInterval);
    if (ws.preflightScreenCaptureAccess()) return true;
  }
}

// Gives nullopt without accessibility trust, without a focused window or when the focused window
// value is not an element; Ax::rect receives null for a position or size that could not be read.
std::optional<Rect> Capture::frontmostWindowFrame(Pid pid) {
  auto& ax = platform_.accessibility();
  if (!ax.isProcessTrusted()) return std::nullopt;
  platform::AxElement app = Ax::application(ax, pid);
  auto window = ax.copyAttributeValue(app, platform::AxAttribute::focusedWindow);
  if (!window.ok()) return std::nullopt;
  auto* element = std::get_if<platform::AxElement>(&window.value());
  if (!element || element->isNull()) return std::nullopt;
  auto position = ax.copyAttributeValue(*element, platform::AxAttribute::position);
  auto size = ax.copyAttributeValue(*element, platform::AxAttribute::size);
  return Ax::rect(position.ok() ? &position.value() : nullptr, size.ok() ? &size.value() : nullptr);
}

// An explicit id must name an active display or the call throws targetNotFound. Otherwise the
// choice falls through: the only display, the one containing the centre of the frontmost
// application's focused window (x 100, y 50, 800 by 600 gives the point 500, 350), the main
// display, then the first listed.
Geometry::DisplayInfo Capture::chooseDisplay(std::optional<std::uint32_t> requested,
                                             const std::vector<Geometry::DisplayInfo>& displays) {
  if (requested) {
    for (const auto& d : displays)
      if (d.displayId == *requested) return d;
    throw HelperError(ErrorCode::targetNotFound, "no active display with id " + std::to_string(*requested));
  }
  // Every rule below picks the only display there is; asking the frontmost
  // application for its window would only cost its round trips.
  if (displays.size() == 1) return displays.front();
  if (auto front = apps_.frontmost()) {
    if (auto frame = frontmostWindowFrame(front->pid)) {
      if (auto d =
              Geometry::displayContainingPoint(frame->x + frame->width / 2, frame->y + frame->height / 2, displays))
        return *d;
    }
  }
  auto mainId = platform_.windowServer().mainDisplayId();
  for (const auto& d : displays)
    if (d.displayId == mainId) return d;
  return displays.front();
}

// Only pids the service lists as applications are passed on and reported as excluded: asking to
// exclude {10, 20} when it lists {20, 30} excludes {20}. The image is requested at the display's
// native pixel size.
Capture::Captured Capture::withScreenshotService(const Geometry::DisplayInfo& display, int width, int height,
                                                 const std::vector<Pid>& exclude) {
  auto& service = platform_.screenshotService();
  auto content = await<platform::ShareableContent>(timing_.contentTimeout, "enumerating shareable content",
                                                   [&](auto done) { service.shareableContent(done); });
  if (std::find(content.displays.begin(), content.displays.end(), display.displayId) == content.displays.end())
    throw HelperError(ErrorCode::targetNotFound, "display " + std::to_string(display.displayId) + " is not shareable");
  std::vector<Pid> excluded;
  for (Pid p : content.applications)
    if (std::find(exclude.begin(), exclude.end(), p) != exclude.end()) excluded.push_back(p);
  auto image = await<platform::Image>(timing_.imageTimeout, "capturing the screen", [&](auto done) {
    service.captureDisplay(display.displayId, excluded, width, height, done);
  });
  return Captured{std::move(image), excluded, {}};
}

Capture::Captured Capture::withWindowList(const Geometry::DisplayInfo& display, const std::vector<Pid>& exclude) {
  auto& ws = platform_.windowServer();
  const Rect& b = display.pointBounds;
  platform::PointRect rect{b.x, b.y, b.width, b.height};
  // Nothing to exclude: the whole display is captured, and an invalid image is reported as
  // permission possibly revoked.
  if (exclude.empty()) {
    auto image = ws.screenImage(rect);
    if (!image || !image->valid()) {
      throw HelperError(ErrorCode::screenRecordingNotGranted,
                        "the display could not be captured; Screen Recording permission may have been revoked");
    }
    return Captured{std::move(*image), {}, {}};
  }
  auto windows = ws.onScreenWindows();
  if (!windows) throw HelperError(ErrorCode::internalError, "the window list could not be read");
  // Only windows overlapping the display's rectangle count; a window that merely touches its edge
  // does not, and each owner is named once.
  if (!ws.leavesWindowsOut()) {
    // The picture shows every window; those that were to be left out are
    // named as shown, never passed off as left out.
    auto image = ws.screenImage(rect);
    if (!image || !image->valid()) throw HelperError(ErrorCode::internalError, "the display could not be captured");
    std::vector<Pid> shown;
    for (const auto& w : *windows) {
      if (!w.ownerPid || std::find(exclude.begin(), exclude.end(), *w.ownerPid) == exclude.end()) continue;
      if (!w.bounds || w.bounds->x >= rect.x + rect.width || w.bounds->y >= rect.y + rect.height ||
          w.bounds->x + w.bounds->width <= rect.x || w.bounds->y + w.bounds->height <= rect.y)
        continue;
      if (std::find(shown.begin(), shown.end(), *w.ownerPid) == shown.end()) shown.push_back(*w.ownerPid);
    }
    return Captured{std::move(*image), {}, std::move(shown)};
  }
  // Windows with no owner or no number are neither kept nor counted as excluded.
  std::vector<std::uint32_t> keep;
  std::vector<Pid> excludedOwners;
  for (const auto& w : *windows) {
    if (!w.ownerPid || !w.number) continue;
    if (std::find(exclude.begin(), exclude.end(), *w.ownerPid) != exclude.end()) {
      if (std::find(excludedOwners.begin(), excludedOwners.end(), *w.ownerPid) == excludedOwners.end())
        excludedOwners.push_back(*w.ownerPid);
    } else {
      keep.push_back(*w.number);
    }
  }
  auto image = ws.filteredScreenImage(keep, rect);
  if (!image || !image->valid()) {
    // Example: a display of 1440 by 900 points at scale 2 gives an all-zero RGBA picture of 2880
    // by 1800; the max with 1 keeps each side at least one pixel.
    if (!keep.empty()) throw HelperError(ErrorCode::internalError, "the filtered window list could not be composited");
    // Every window on screen was left out and the window server shows
    // nothing without them: the picture is empty, not an error.
    image = platform::Image{};
    image->width = static_cast<int>(std::max<std::int64_t>(1, Geometry::roundHalfAway(b.width * display.scale)));
    image->height = static_cast<int>(std::max<std::int64_t>(1, Geometry::roundHalfAway(b.height * display.scale)));
    image->rgba.assign(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4, 0);
  }
  return Captured{std::move(*image), excludedOwners, {}};
}

// display is filled with the chosen display for the caller to report. Cancellation is checked
// after the access check, which may poll, and again after the capture.
Capture::Captured Capture::captureDisplay(std::optional<std::uint32_t> displayId,
                                          const std::optional<std::vector<Pid>>& alsoExclude,
                                          const Cancellation::Token& cancellation, Geometry::DisplayInfo& display) {
  // macOS's settings are named only where the desktop is the one that has
  // them.
  if (!ensureAccess())
    throw HelperError(ErrorCode::screenRecordingNotGranted,
                      platform_.kind() == platform::DesktopKind::scene ? kNotGranted : kNotPossible);
  cancellation.check();
  auto displays = Geometry::displays(platform_.windowServer());
  if (displays.empty()) throw HelperError(ErrorCode::internalError, "no active displays");
  display = chooseDisplay(displayId, displays);

  // The set drops duplicates between requested and self-tier pids and yields them in ascending
  // order.
  std::set<Pid> excludeSet;
  if (alsoExclude) excludeSet.insert(alsoExclude->begin(), alsoExclude->end());
  for (Pid p : apps_.selfTierPids()) excludeSet.insert(p);
  std::vector<Pid> exclude(excludeSet.begin(), excludeSet.end());

  // Native pixels are points times scale, rounded half away from zero: 1440 points at scale 2 give
  // 2880.
  auto nativeWidth = Geometry::roundHalfAway(display.pointBounds.width * display.scale);
  auto nativeHeight = Geometry::roundHalfAway(display.pointBounds.height * display.scale);
  Captured captured;
  if (platform_.screenshotService().available()) {
    captured = withScreenshotService(display, static_cast<int>(nativeWidth), static_cast<int>(nativeHeight), exclude);
  } else {
    Log::info(platform_.screenshotService().fallbackNotice());
    captured = withWindowList(display, exclude);
  }
  cancellation.check();
  return captured;
}

Capture::Frame Capture::grab(std::optional<std::uint32_t> displayId, const Cancellation::Token& cancellation) {
  Frame frame;
  frame.image = captureDisplay(displayId, std::nullopt, cancellation, frame.display).image;
  return frame;
}

// Without params, the picture is captured on the chosen display, fitted to a long edge of 1080 and
// encoded as PNG.
CaptureResult Capture::run(const std::optional<CaptureParams>& params, const Cancellation::Token& cancellation) {
  Geometry::DisplayInfo display;
  Captured captured = captureDisplay(params ? params->displayId : std::nullopt,
                                     params ? params->excludePids : std::nullopt, cancellation, display);

  const platform::Image& image = captured.image;
  auto size =
      Geometry::downscale(image.width, image.height, params && params->maxLongEdge ? *params->maxLongEdge : 1080);
  std::optional<platform::Image> resized;
  // A resize happens only when downscale asks for a size other than the captured one.
  if (size.width != image.width || size.height != image.height) {
    resized = ImageCodec::resize(image, static_cast<int>(size.width), static_cast<int>(size.height));
    if (!resized) throw HelperError(ErrorCode::internalError, "could not resize the capture");
  }
  const platform::Image& result = resized ? *resized : image;
  // JPEG only on explicit request; absent params or any other format give PNG.
  const bool jpeg = params && params->format == PictureFormat::jpeg;
  std::optional<std::vector<std::uint8_t>> file;
  if (jpeg) {
    file = ImageCodec::encodeJpeg(result, params->jpegQuality.value_or(ImageCodec::kJpegQualityDefault));
    if (!file) throw HelperError(ErrorCode::internalError, "could not encode the capture as JPEG");
  } else {
    file = ImageCodec::encodePng(result);
    if (!file) throw HelperError(ErrorCode::internalError, "could not encode the capture as PNG");
  }
  // The ratio of delivered to captured width: a 2880-wide capture delivered 1080 wide gives 0.375.
  // The max with 1 avoids dividing by zero.
  double scale = static_cast<double>(result.width) / static_cast<double>(std::max(1, image.width));
  if (Log::debugEnabled()) {
    Log::debug("capture display " + std::to_string(display.displayId) + " " + std::to_string(result.width) + "x" +
               std::to_string(result.height) + " scale " + Ax::decimal(scale) + " " + (jpeg ? "jpeg " : "png ") +
               std::to_string(file->size()) + " bytes excluded " + pidList(captured.excluded));
  }
  CaptureResult out;
  out.width = result.width;
  out.height = result.height;
  out.scale = scale;
  out.format = jpeg ? "jpeg" : "png";
  out.dataBase64 = ImageCodec::base64(*file);
  out.excludedPids = captured.excluded;
  // Sorted so the answer lists pids in a stable order whichever capture path ran.
  std::sort(out.excludedPids.begin(), out.excludedPids.end());
  // notExcludedPids stays absent unless some excluded application's windows are in the picture.
  if (!captured.notExcluded.empty()) {
    out.notExcludedPids = captured.notExcluded;
    std::sort(out.notExcludedPids->begin(), out.notExcludedPids->end());
    Log::warn("the window server cannot leave windows out of a capture: the picture shows the windows of " +
              pidList(*out.notExcludedPids));
  }
  out.display = CaptureDisplay{display.displayId, Geometry::physicalBounds(display)};
  return out;
}

namespace methods {

// Method entry point; hands the request to the context's Capture.
CaptureResult capture(Context& ctx, const std::optional<CaptureParams>& params, const Cancellation::Token& token) {
  return ctx.capture.run(params, token);
}

}  // namespace methods

}  // namespace tessel
