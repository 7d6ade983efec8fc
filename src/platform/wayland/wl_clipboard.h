#pragma once
// The clipboard on a wlroots compositor, through wlr-data-control: read
// and set without a window or the keyboard focus. Reading asks the holder
// for its text through a pipe, with a timeout, and answers our own text
// directly while we hold the selection. Setting offers the text as the
// usual text types; each paste is written on a thread of its own, so a
// slow reader never holds the connection.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"
#include "platform/wayland/wl_connection.h"

struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace tessel::wayland {

class WlClipboard final : public platform::Pasteboard {
 public:
  explicit WlClipboard(WlConnection& wl) : wl_(wl) {}
  ~WlClipboard() override;

  std::optional<std::string> string() override;
  std::vector<std::string> types() override;
  void clearContents() override;
  bool setString(const std::string& text) override;

  // Event handlers (run with the connection's lock held).
  struct Offer {
    zwlr_data_control_offer_v1* offer = nullptr;
    std::vector<std::string> mimeTypes;
  };
  void offered(zwlr_data_control_offer_v1* offer);
  void offerHas(zwlr_data_control_offer_v1* offer, const char* mime);
  void selected(zwlr_data_control_offer_v1* offer);
  void sourceCancelled(zwlr_data_control_source_v1* source);
  void sendOwn(const char* mime, int fd);
  void deviceFinished();

 private:
  // The device, made once; false without one (no protocol, no seat).
  bool ready(const WlConnection::Lock& c);

  WlConnection& wl_;
  bool tried_ = false;
  zwlr_data_control_device_v1* device_ = nullptr;
  // Offers introduced and not yet selected or dropped; the selection's.
  std::vector<Offer> pending_;
  std::optional<Offer> selection_;
  // The source we set and its text, while it holds the selection.
  zwlr_data_control_source_v1* source_ = nullptr;
  std::shared_ptr<const std::string> owned_;
};

}  // namespace tessel::wayland
