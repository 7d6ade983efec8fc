#include "platform/wayland/wl_overlay.h"

#include <cairo.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wlr-layer-shell-unstable-v1-client-protocol.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "platform/linux/overlay_marks.h"

namespace tessel::wayland {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kOverlayLayer = 3;  // zwlr_layer_shell_v1.layer.overlay
constexpr std::uint32_t kAllEdges = 1 | 2 | 4 | 8;
constexpr milliseconds kConfigureWait{2000};

void onConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t w, std::uint32_t h) {
  static_cast<WlOverlay*>(data)->configured(layer, serial, w, h);
}
void onClosed(void*, zwlr_layer_surface_v1*) {}
const zwlr_layer_surface_v1_listener kLayerListener{onConfigure, onClosed};

int scaleOf(const Output& o) { return std::max(1, o.logicalWidth > 0 ? o.pixelWidth / o.logicalWidth : o.scale); }

}  // namespace

WlOverlay::~WlOverlay() {
  WlConnection::Lock c(wl_);
  if (c) takeDown(c);
}

double WlOverlay::mainBottom(const std::vector<Output>& outputs) {
  for (const auto& o : outputs)
    if (o.described()) return o.y + o.logicalHeight;
  return 0;
}

std::vector<platform::PointRect> WlOverlay::screenFrames() {
  WlConnection::Lock c(wl_);
  if (!c) return {};
  const auto outputs = c->outputs();
  const double bottom = mainBottom(outputs);
  std::vector<platform::PointRect> out;
  for (const auto& o : outputs) {
    if (!o.described()) continue;
    out.push_back(platform::PointRect{static_cast<double>(o.x), bottom - o.y - o.logicalHeight,
                                      static_cast<double>(o.logicalWidth), static_cast<double>(o.logicalHeight)});
  }
  return out;
}

std::optional<double> WlOverlay::mainScreenBackingScale() {
  WlConnection::Lock c(wl_);
  if (!c) return std::nullopt;
  for (const auto& o : c->outputs())
    if (o.described()) return static_cast<double>(scaleOf(o));
  return std::nullopt;
}

bool WlOverlay::hasPanel() {
  WlConnection::Lock c(wl_);
  return c && created_;
}

bool WlOverlay::createPanel(const platform::PointRect& frame, double) {
  WlConnection::Lock c(wl_);
  if (!c || !c->layerShell() || !c->compositor() || !c->shm()) {
    Log::warn("the compositor offers no wlr-layer-shell: the overlay cannot be shown");
    return false;
  }
  frame_ = frame;
  created_ = true;
  return true;
}

platform::PointRect WlOverlay::panelFrame() {
  WlConnection::Lock c(wl_);
  return frame_;
}

void WlOverlay::setPanelFrame(const platform::PointRect& frame) {
  WlConnection::Lock c(wl_);
  frame_ = frame;
  if (c && visible_ && !hiddenForCapture_) show(c);
}

void WlOverlay::draw(const platform::OverlayMarks& marks) {
  WlConnection::Lock c(wl_);
  marks_ = marks;
  if (c && visible_ && !hiddenForCapture_) show(c);
}

void WlOverlay::bringToFront() {
  WlConnection::Lock c(wl_);
  if (!c || !created_) return;
  visible_ = true;
  if (!hiddenForCapture_) show(c);
}

void WlOverlay::orderOut() {
  WlConnection::Lock c(wl_);
  visible_ = false;
  if (c) takeDown(c);
}

bool WlOverlay::isVisible() {
  WlConnection::Lock c(wl_);
  return visible_;
}

void WlOverlay::hideForCapture(bool hidden) {
  WlConnection::Lock c(wl_);
  if (!c) return;
  hiddenForCapture_ = hidden;
  if (!visible_) return;
  if (hidden) {
    takeDown(c);
    // Taken down once the compositor has handled it: the next frame is
    // drawn without the surfaces.
    c->roundTrip();
  } else {
    show(c);
  }
}

void WlOverlay::configured(zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t width,
                           std::uint32_t height) {
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  for (auto& s : surfaces_) {
    if (s.layer != layer) continue;
    s.width = width;
    s.height = height;
    s.configured = true;
  }
}

void WlOverlay::release(Buffer& b) {
  if (b.buffer) wl_buffer_destroy(b.buffer);
  if (b.data) ::munmap(b.data, b.size);
  b = Buffer{};
}

void WlOverlay::takeDown(const WlConnection::Lock& c) {
  for (auto& s : surfaces_) {
    if (s.layer) zwlr_layer_surface_v1_destroy(s.layer);
    if (s.surface) wl_surface_destroy(s.surface);
    release(s.shown);
    release(s.previous);
  }
  surfaces_.clear();
  wl_display_flush(c->display());
}

void WlOverlay::show(const WlConnection::Lock& c) {
  const auto outputs = c->outputs();
  // Surfaces of outputs that went away are dropped; each output has one.
  std::erase_if(surfaces_, [&](Surface& s) {
    bool gone = std::none_of(outputs.begin(), outputs.end(), [&](const Output& o) { return o.globalName == s.output; });
    if (gone) {
      zwlr_layer_surface_v1_destroy(s.layer);
      wl_surface_destroy(s.surface);
      release(s.shown);
      release(s.previous);
    }
    return gone;
  });
  for (const auto& o : outputs) {
    if (!o.described()) continue;
    if (std::any_of(surfaces_.begin(), surfaces_.end(), [&](const Surface& s) { return s.output == o.globalName; }))
      continue;
    Surface s;
    s.output = o.globalName;
    s.surface = wl_compositor_create_surface(c->compositor());
    // Clicks go through: the surface takes no input anywhere.
    wl_region* none = wl_compositor_create_region(c->compositor());
    wl_surface_set_input_region(s.surface, none);
    wl_region_destroy(none);
    s.layer =
        zwlr_layer_shell_v1_get_layer_surface(c->layerShell(), s.surface, o.output, kOverlayLayer, "tessel-overlay");
    zwlr_layer_surface_v1_add_listener(s.layer, &kLayerListener, this);
    zwlr_layer_surface_v1_set_anchor(s.layer, kAllEdges);
    zwlr_layer_surface_v1_set_exclusive_zone(s.layer, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(s.layer, 0);
    wl_surface_commit(s.surface);
    surfaces_.push_back(s);
  }
  if (!c->pumpUntil(
          [&] {
            return std::all_of(surfaces_.begin(), surfaces_.end(), [](const Surface& s) { return s.configured; });
          },
          kConfigureWait)) {
    Log::warn("the compositor did not place the overlay's surfaces in time");
  }
  for (auto& s : surfaces_) {
    auto o = std::find_if(outputs.begin(), outputs.end(), [&](const Output& x) { return x.globalName == s.output; });
    if (s.configured && o != outputs.end()) paint(c, s, *o);
  }
  wl_display_flush(c->display());
}

void WlOverlay::paint(const WlConnection::Lock& c, Surface& s, const Output& o) {
  const int scale = scaleOf(o);
  const int w = static_cast<int>(s.width) * scale, h = static_cast<int>(s.height) * scale;
  if (w <= 0 || h <= 0) return;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
  Buffer b;
  b.size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(h);
  int fd = ::memfd_create("tessel-overlay", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(b.size)) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  b.data = ::mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (b.data == MAP_FAILED) {
    b.data = nullptr;
    ::close(fd);
    return;
  }
  wl_shm_pool* pool = wl_shm_create_pool(c->shm(), fd, static_cast<std::int32_t>(b.size));
  b.buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  cairo_surface_t* image =
      cairo_image_surface_create_for_data(static_cast<unsigned char*>(b.data), CAIRO_FORMAT_ARGB32, w, h, stride);
  cairo_t* cr = cairo_create(image);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (marks_) {
    // The panel's top left in layout points, relative to this output.
    const double top = mainBottom(c->outputs()) - frame_.y - frame_.height;
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, frame_.x - o.x, top - o.y);
    linuxdesk::paintMarks(cr, *marks_, frame_.height, false);
  }
  cairo_destroy(cr);
  cairo_surface_flush(image);
  cairo_surface_destroy(image);
  wl_surface_set_buffer_scale(s.surface, scale);
  wl_surface_attach(s.surface, b.buffer, 0, 0);
  wl_surface_damage(s.surface, 0, 0, static_cast<std::int32_t>(s.width), static_cast<std::int32_t>(s.height));
  wl_surface_commit(s.surface);
  release(s.previous);
  s.previous = s.shown;
  s.shown = b;
}

}  // namespace tessel::wayland
