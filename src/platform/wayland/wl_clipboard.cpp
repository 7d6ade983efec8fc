/*
 * Implements the clipboard over wlr-data-control. The device is made lazily by ready() on first
 * use, and made again after the compositor finishes it. Compositor events reach this object
 * through C listeners that pass it as user data. These events build a list of pending offers with
 * their MIME types, and a selection event moves one offer into selection_ and destroys the rest.
 * string() picks the best text type, has the holder write into a pipe, and reads that pipe after
 * releasing the connection lock. setString creates a source offering every text type and keeps the
 * text in owned_, which sendOwn writes out on a detached thread for each request.
 */
#include "platform/wayland/wl_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"

namespace tessel::wayland {
namespace {

using std::chrono::milliseconds;

// The text types offered and asked for, best first.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
// How long a holder is given to write its text.
constexpr milliseconds kReadWait{2000};
// A clipboard larger than this is not read whole.
constexpr std::size_t kMostText = 64u << 20;

// rfind from position 0 tests a prefix, so any text/plain variant (with any charset) counts, as do
// the three X11 atom names.
bool isText(const std::string& mime) {
  return mime.rfind("text/plain", 0) == 0 || mime == "UTF8_STRING" || mime == "TEXT" || mime == "STRING";
}

WlClipboard* self(void* data) { return static_cast<WlClipboard*>(data); }

// Every listener casts its user data back to the WlClipboard that registered it.
void onOffer(void* data, zwlr_data_control_offer_v1* offer, const char* mime) { self(data)->offerHas(offer, mime); }
const zwlr_data_control_offer_v1_listener kOfferListener{onOffer};

void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  self(data)->offered(offer);
}
void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  self(data)->selected(offer);
}
void onFinished(void* data, zwlr_data_control_device_v1*) { self(data)->deviceFinished(); }
void onPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  // The primary selection is not the clipboard: its offer is dropped.
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
// The order must follow the protocol's event order: data_offer, selection, finished,
// primary_selection.
const zwlr_data_control_device_v1_listener kDeviceListener{onDataOffer, onSelection, onFinished, onPrimary};

void onSend(void* data, zwlr_data_control_source_v1*, const char* mime, std::int32_t fd) {
  self(data)->sendOwn(mime, fd);
}
void onCancelled(void* data, zwlr_data_control_source_v1* source) { self(data)->sourceCancelled(source); }
const zwlr_data_control_source_v1_listener kSourceListener{onSend, onCancelled};

// Everything from the pipe until the writer closes it, or nullopt after the
// time allowed.
std::optional<std::string> readAll(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kReadWait;
  char buf[65536];
  for (;;) {
    // The time left is recomputed on each pass, so kReadWait bounds the whole read, not each
    // chunk.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    // A signal restarts the poll with whatever time is still left.
    if (ready < 0 && errno == EINTR) continue;
    // A timeout (0) or a poll error discards what was read so far.
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    // End of file means the writer closed its end and the text is complete, possibly empty.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Past kMostText (64 MiB) the read is abandoned and nothing is returned.
    if (out.size() > kMostText) return std::nullopt;
  }
}

}  // namespace

// Destroys every protocol object still held and flushes so the compositor sees the requests; all
// of it is skipped when no connection is available.
WlClipboard::~WlClipboard() {
  WlConnection::Lock c(wl_);
  if (!c) return;
  for (auto& o : pending_) zwlr_data_control_offer_v1_destroy(o.offer);
  if (selection_ && selection_->offer) zwlr_data_control_offer_v1_destroy(selection_->offer);
  if (source_) zwlr_data_control_source_v1_destroy(source_);
  if (device_) zwlr_data_control_device_v1_destroy(device_);
  wl_display_flush(c->display());
}

bool WlClipboard::ready(const WlConnection::Lock& c) {
  if (!c) return false;
  // Only the first call tries; later calls just report whether a device exists, until
  // deviceFinished clears tried_.
  if (tried_) return device_ != nullptr;
  tried_ = true;
  // tried_ is already set, so this warning is logged once rather than on every call.
  if (!c->dataControl() || !c->seat()) {
    Log::warn("the compositor offers no wlr-data-control: the clipboard cannot be read or set");
    return false;
  }
  device_ = zwlr_data_control_manager_v1_get_data_device(c->dataControl(), c->seat());
  zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
  // The first selection event comes with the device.
  c->roundTrip();
  return true;
}

void WlClipboard::offered(zwlr_data_control_offer_v1* offer) {
  // The offer's MIME types arrive as later events, collected by offerHas before the selection
  // event that names the offer.
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, this);
  pending_.push_back(Offer{offer, {}});
}

void WlClipboard::offerHas(zwlr_data_control_offer_v1* offer, const char* mime) {
  // Matching is by pointer; a type for an offer that is no longer pending is ignored.
  for (auto& o : pending_)
    if (o.offer == offer && mime) o.mimeTypes.emplace_back(mime);
}

void WlClipboard::selected(zwlr_data_control_offer_v1* offer) {
  if (selection_ && selection_->offer && selection_->offer != offer)
    zwlr_data_control_offer_v1_destroy(selection_->offer);
  selection_.reset();
  // A null offer (clipboard cleared) matches nothing here, so selection_ stays empty.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->offer != offer) continue;
    selection_ = std::move(*it);
    pending_.erase(it);
    break;
  }
  // Offers never selected are dropped with the next selection.
  for (auto& o : pending_) zwlr_data_control_offer_v1_destroy(o.offer);
  pending_.clear();
}

void WlClipboard::sourceCancelled(zwlr_data_control_source_v1* source) {
  zwlr_data_control_source_v1_destroy(source);
  // source_ and owned_ are cleared only when the cancelled source is still the current one.
  if (source == source_) {
    source_ = nullptr;
    owned_.reset();
  }
}

void WlClipboard::sendOwn(const char*, int fd) {
  // A shared copy keeps the text alive for the writer thread even if setString or a cancel
  // replaces owned_ meanwhile.
  auto text = owned_;
  if (!text) {
    ::close(fd);
    return;
  }
  // A reader that takes its time must not hold the connection.
  bool started = startDetachedThread(label(".computerUse.paste"), 256u << 10, [text, fd] {
    std::size_t done = 0;
    while (done < text->size()) {
      ssize_t n = ::write(fd, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // An error or a zero-length write ends the copy; the reader then sees a shortened text.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // Without a thread the descriptor is closed here, so the reader is not left waiting.
  if (!started) ::close(fd);
}

void WlClipboard::deviceFinished() {
  // The compositor has ended the device; once tried_ is cleared, the next ready() asks for a new
  // one.
  zwlr_data_control_device_v1_destroy(device_);
  device_ = nullptr;
  tried_ = false;  // made again when next used
}

std::optional<std::string> WlClipboard::string() {
  int fds[2] = {-1, -1};
  {
    WlConnection::Lock c(wl_);
    if (!ready(c)) return std::nullopt;
    // While our source holds the selection, the text comes straight from owned_ without a pipe.
    if (source_ && owned_) return *owned_;
    if (!selection_ || !selection_->offer) return std::nullopt;
    std::string mime;
    // Types are tried in kTextTypes order; e.g. an offer listing "STRING" and "UTF8_STRING" yields
    // "UTF8_STRING", which is listed earlier.
    for (const char* wanted : kTextTypes)
      if (std::find(selection_->mimeTypes.begin(), selection_->mimeTypes.end(), wanted) !=
          selection_->mimeTypes.end()) {
        mime = wanted;
        break;
      }
    if (mime.empty()) {
      // If none of the listed types is offered, the first other text type in the offer's order is
      // taken.
      auto any = std::find_if(selection_->mimeTypes.begin(), selection_->mimeTypes.end(), isText);
      if (any == selection_->mimeTypes.end()) return std::nullopt;
      mime = *any;
    }
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // The flush sends the request with the write end; closing our copy then leaves the holder's
    // close as the pipe's only end of file.
    zwlr_data_control_offer_v1_receive(selection_->offer, mime.c_str(), fds[1]);
    wl_display_flush(c->display());
    ::close(fds[1]);
  }
  // Read without the connection: the holder may be this process's own
  // source, served by the connection's reader.
  auto text = readAll(fds[0]);
  ::close(fds[0]);
  return text;
}

std::vector<std::string> WlClipboard::types() {
  WlConnection::Lock c(wl_);
  if (!ready(c)) return {};
  if (source_ && owned_) return {platform::PasteboardTypes::string};
  if (!selection_) return {};
  const auto& mimes = selection_->mimeTypes;
  // Text first, under the one name text has on every desktop.
  std::vector<std::string> out;
  // However many text types are offered, they collapse into one entry, placed before the non-text
  // types.
  if (std::any_of(mimes.begin(), mimes.end(), isText)) out.emplace_back(platform::PasteboardTypes::string);
  for (const auto& m : mimes)
    if (!isText(m)) out.push_back(m);
  return out;
}

void WlClipboard::clearContents() {
  WlConnection::Lock c(wl_);
  if (!ready(c)) return;
  // A null selection clears the clipboard; our source is destroyed and its text dropped so later
  // reads do not answer it.
  zwlr_data_control_device_v1_set_selection(device_, nullptr);
  if (source_) {
    zwlr_data_control_source_v1_destroy(source_);
    source_ = nullptr;
  }
  owned_.reset();
  // Waits until the compositor has processed the clear before returning.
  c->roundTrip();
}

bool WlClipboard::setString(const std::string& text) {
  WlConnection::Lock c(wl_);
  if (!ready(c)) return false;
  auto* source = zwlr_data_control_manager_v1_create_data_source(c->dataControl());
  zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
  // Each text type is offered, so any reader that asks for one of them is served.
  for (const char* mime : kTextTypes) zwlr_data_control_source_v1_offer(source, mime);
  // The old source is destroyed only once the new one is made; its text is replaced by the next
  // line.
  if (source_) zwlr_data_control_source_v1_destroy(source_);
  source_ = source;
  owned_ = std::make_shared<const std::string>(text);
  // If the compositor cancels the new source during the round trip below, sourceCancelled clears
  // source_ and the result is false.
  zwlr_data_control_device_v1_set_selection(device_, source);
  // The compositor has taken the selection once it answers.
  return c->roundTrip() && source_ == source;
}

}  // namespace tessel::wayland
