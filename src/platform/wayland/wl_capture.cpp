// Images on a wlroots compositor: each output's part of the rectangle
// copied by wlr-screencopy into shared memory, at the output's scale, and
// put together at the highest scale among them.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wlr-screencopy-unstable-v1-client-protocol.h>
#include "base/log.h"
#include "platform/wayland/wl_window_server.h"

namespace tessel::wayland {
namespace {

using std::chrono::milliseconds;

// A frame waits for the output's next repaint; a compositor that does not
// answer in this time gives no image.
constexpr milliseconds kFrameWait{3000};

struct Frame {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool shmOffered = false;
  bool described = false;  // every buffer type said (or the first, before version 3)
  bool yInvert = false;
  bool ready = false, failed = false;
};

void onBuffer(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format, std::uint32_t w, std::uint32_t h,
              std::uint32_t stride) {
  auto* f = static_cast<Frame*>(data);
  // XRGB and ARGB are what the helper reads.
  if (format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888 || !f->shmOffered) {
    f->format = format, f->width = w, f->height = h, f->stride = stride;
    f->shmOffered = true;
  }
  if (zwlr_screencopy_frame_v1_get_version(frame) < 3) f->described = true;
}
void onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<Frame*>(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<Frame*>(data)->ready = true;
}
void onFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; }
void onDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->described = true; }
const zwlr_screencopy_frame_v1_listener kFrameListener{onBuffer, onFlags,  onReady,     onFailed,
                                                       onDamage, onDmabuf, onBufferDone};

// Shared memory a frame is copied into, unmapped and closed when done.
struct ShmBuffer {
  int fd = -1;
  void* data = MAP_FAILED;
  std::size_t size = 0;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  ~ShmBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pool) wl_shm_pool_destroy(pool);
    if (data != MAP_FAILED) ::munmap(data, size);
    if (fd >= 0) ::close(fd);
  }
  bool make(wl_shm* shm, const Frame& f) {
    size = static_cast<std::size_t>(f.stride) * f.height;
    fd = ::memfd_create("tessel-capture", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
    data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return false;
    pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(f.width), static_cast<std::int32_t>(f.height),
                                       static_cast<std::int32_t>(f.stride), f.format);
    return buffer != nullptr;
  }
};

// One output's region (output-local points) as RGBA at the output's scale.
std::optional<platform::Image> copyRegion(WlConnection& wl, const Output& o, int x, int y, int w, int h) {
  Frame f;
  auto* frame = zwlr_screencopy_manager_v1_capture_output_region(wl.screencopy(), 0, o.output, x, y, w, h);
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &f);
  struct Destroy {
    zwlr_screencopy_frame_v1* f;
    ~Destroy() { zwlr_screencopy_frame_v1_destroy(f); }
  } destroy{frame};
  if (!wl.pumpUntil([&] { return f.described || f.failed; }, kFrameWait) || f.failed || !f.shmOffered)
    return std::nullopt;
  if (f.format != WL_SHM_FORMAT_XRGB8888 && f.format != WL_SHM_FORMAT_ARGB8888) {
    Log::warn("the compositor offers captures only in a format the helper does not read (" + std::to_string(f.format) +
              ")");
    return std::nullopt;
  }
  ShmBuffer shm;
  if (!shm.make(wl.shm(), f)) return std::nullopt;
  zwlr_screencopy_frame_v1_copy(frame, shm.buffer);
  if (!wl.pumpUntil([&] { return f.ready || f.failed; }, kFrameWait) || !f.ready) return std::nullopt;
  platform::Image img;
  img.width = static_cast<int>(f.width);
  img.height = static_cast<int>(f.height);
  img.rgba.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  const auto* src = static_cast<const std::uint8_t*>(shm.data);
  for (int row = 0; row < img.height; ++row) {
    const int from = f.yInvert ? img.height - 1 - row : row;
    const std::uint8_t* s = src + static_cast<std::size_t>(from) * f.stride;
    std::uint8_t* d = img.rgba.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(img.width) * 4;
    // Little-endian XRGB: B, G, R, X in memory.
    for (int col = 0; col < img.width; ++col, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  return img;
}

}  // namespace

bool WlWindowServer::preflightScreenCaptureAccess() {
  WlConnection::Lock c(wl_);
  return c && c->screencopy() && c->shm();
}

std::optional<platform::Image> WlWindowServer::screenImage(const platform::PointRect& rect) {
  if (!(rect.width > 0) || !(rect.height > 0) || !std::isfinite(rect.x) || !std::isfinite(rect.y)) return std::nullopt;
  WlConnection::Lock c(wl_);
  if (!c || !c->screencopy() || !c->shm()) return std::nullopt;
  const auto outputs = c->outputs();
  // The parts of the rectangle each output shows.
  struct Part {
    const Output* output;
    int x, y, w, h;  // layout points
  };
  std::vector<Part> parts;
  int scale = 1;
  const double rx1 = rect.x + rect.width, ry1 = rect.y + rect.height;
  for (const auto& o : outputs) {
    if (!o.described()) continue;
    const double x0 = std::max<double>(rect.x, o.x), y0 = std::max<double>(rect.y, o.y);
    const double x1 = std::min<double>(rx1, o.x + o.logicalWidth), y1 = std::min<double>(ry1, o.y + o.logicalHeight);
    if (x1 <= x0 || y1 <= y0) continue;
    const int ix = static_cast<int>(std::floor(x0)), iy = static_cast<int>(std::floor(y0));
    parts.push_back(Part{&o, ix, iy, static_cast<int>(std::ceil(x1)) - ix, static_cast<int>(std::ceil(y1)) - iy});
    scale = std::max(scale, o.pixelWidth / std::max(1, o.logicalWidth));
  }
  if (parts.empty()) return std::nullopt;
  struct Guard {
    const std::function<void(bool)>& guard;
    explicit Guard(const std::function<void(bool)>& g) : guard(g) {
      if (guard) guard(true);
    }
    ~Guard() {
      if (guard) guard(false);
    }
  } guard(captureGuard_);
  platform::Image out;
  out.width = static_cast<int>(std::lround(rect.width * scale));
  out.height = static_cast<int>(std::lround(rect.height * scale));
  for (const auto& p : parts) {
    auto img = copyRegion(*c.operator->(), *p.output, p.x - p.output->x, p.y - p.output->y, p.w, p.h);
    if (!img || !img->valid()) return std::nullopt;
    // One output showing the whole rectangle at the picture's size (a
    // display's capture, unless its scale is fractional): the copy is the
    // picture, and placing it pixel by pixel would only copy it again.
    if (parts.size() == 1 && p.x == rect.x && p.y == rect.y && p.w == rect.width && p.h == rect.height &&
        img->width == out.width && img->height == out.height)
      return img;
    if (out.rgba.empty())
      out.rgba.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4, 0);
    // The part's pixels per point, and where its top left falls in the image.
    const double sx = static_cast<double>(img->width) / p.w, sy = static_cast<double>(img->height) / p.h;
    for (int row = 0; row < out.height; ++row) {
      const double py = rect.y + (row + 0.5) / scale;  // the point this row shows
      if (py < p.y || py >= p.y + p.h) continue;
      const int srow = std::min(img->height - 1, static_cast<int>((py - p.y) * sy));
      for (int col = 0; col < out.width; ++col) {
        const double px = rect.x + (col + 0.5) / scale;
        if (px < p.x || px >= p.x + p.w) continue;
        const int scol = std::min(img->width - 1, static_cast<int>((px - p.x) * sx));
        const auto at = [](int r, int w, int x) {
          return (static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
        };
        std::memcpy(&out.rgba[at(row, out.width, col)], &img->rgba[at(srow, img->width, scol)], 4);
      }
    }
  }
  return out;
}

}  // namespace tessel::wayland
