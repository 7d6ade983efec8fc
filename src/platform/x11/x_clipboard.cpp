/*
 * Implements the pasteboard on the X CLIPBOARD selection, using a private Xlib connection, an
 * off-screen 1×1 window and an event loop on a detached thread. Each public method takes mutex_
 * and calls ensureLocked first. That call opens the connection, interns the atoms and starts
 * run(), or drops a connection whose server was lost and opens a new one. The loop answers
 * requests through serve, sends INCR chunks through continueTransfer, and queues notifications in
 * incoming_ for convert, which waits on changed_ under the same mutex. A write keeps its text in
 * owned_ only once the server confirms ownership, and reads answer from owned_ while owner_ holds.
 */
#include "platform/x11/x_clipboard.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/threads.h"
#include "base/version.h"

namespace tessel::x11 {
namespace {

using Clock = std::chrono::steady_clock;
// Each wait in convert gets this long; during an INCR read the deadline restarts for every chunk,
// so a large transfer can take longer than one second in total.
constexpr auto kReadTimeout = std::chrono::milliseconds(1000);
// Texts larger than 64 KiB go out by INCR in pieces of this size: 150000 bytes become 65536, 65536
// and 18928 bytes, then one zero-length chunk.
constexpr std::size_t kChunk = 64 * 1024;
// Stack size requested for the event-loop thread, 8 MiB.
constexpr std::size_t kLoopStack = 8u << 20;

}  // namespace

XClipboard::~XClipboard() {
  // Setting stopping_ first lets run leave its loop within one 100 ms poll; waiting on loopEnded_
  // keeps the thread from using display_ once it is closed. A lost connection is left unclosed.
  stopping_ = true;
  if (loopEnded_.valid()) loopEnded_.wait();
  if (display_ && !broken_) XCloseDisplay(display_);
}

bool XClipboard::ensureLocked(std::unique_lock<std::mutex>& lock) {
  if (display_ && broken_) {
    // The X server went away, and our selection with it: the event loop
    // ends (it takes the lock to notice) and a new connection serves.
    stopping_ = true;
    // The loop may be blocked taking mutex_ to drain events, so waiting for it with the lock held
    // would never end.
    lock.unlock();
    if (loopEnded_.valid()) loopEnded_.wait();
    lock.lock();
    stopping_ = false;
    // The old Display is dropped without closing it; ownership, queued replies and transfers all
    // belonged to that connection, so they are reset too.
    display_ = nullptr;
    window_ = 0;
    owner_ = false;
    owned_.reset();
    incoming_.clear();
    transfers_.clear();
    broken_ = false;
  }
  if (display_) return true;
  display_ = XOpenDisplay(nullptr);
  if (!display_) return false;
  // broken_ is set when Xlib reports this connection lost; both run and the next ensureLocked
  // check it.
  surviveServerLoss(display_, broken_);
  // The never-mapped window is both our selection owner and the requestor for reads;
  // PropertyChangeMask lets run see new values of our property during INCR reads.
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display_, window_, PropertyChangeMask);
  auto a = [&](const char* n) { return XInternAtom(display_, n, False); };
  atoms_ = Atoms{a("CLIPBOARD"), a("TARGETS"),          a("UTF8_STRING"), a("TEXT"),     a("text/plain;charset=utf-8"),
                 a("INCR"),      a("TESSEL_CLIPBOARD"), a("TIMESTAMP"),   a("MULTIPLE"), a("SAVE_TARGETS")};
  XFlush(display_);
  // The promise is shared with the detached thread so it outlives this call; loopEnded_ becomes
  // ready only after run has returned.
  auto ended = std::make_shared<std::promise<void>>();
  loopEnded_ = ended->get_future();
  if (!startDetachedThread(label(".computerUse.clipboard"), kLoopStack, [this, ended] {
        run();
        ended->set_value();
      })) {
    // Making the future ready keeps later waits from blocking when no thread was started.
    ended->set_value();
    XCloseDisplay(display_);
    display_ = nullptr;
    return false;
  }
  return true;
}

// The event loop: serves requests for our selection and hands replies to
// waiting readers. Xlib calls on this connection happen under mutex_.
void XClipboard::run() {
  int fd = ConnectionNumber(display_);
  while (!stopping_ && !broken_) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    std::lock_guard<std::mutex> g(mutex_);
    while (!broken_ && XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      switch (e.type) {
        case SelectionRequest:
          serve(e.xselectionrequest);
          break;
        case SelectionClear:
          // A clear followed by a write gives the selection up and takes
          // it again; the server's notice of the first arrives after the
          // second. Only a loss that still holds counts.
          if (XGetSelectionOwner(display_, atoms_.clipboard) == window_) break;
          owner_ = false;
          owned_.reset();
          break;
        case PropertyNotify:
          // Property changes on other windows come from requestors taking INCR chunks from us;
          // those on our window are for a reader waiting in convert.
          if (e.xproperty.window != window_) {
            continueTransfer(e.xproperty);
            break;
          }
          incoming_.push_back(e);
          changed_.notify_all();
          break;
        case SelectionNotify:
          incoming_.push_back(e);
          changed_.notify_all();
          break;
        default:
          break;
      }
    }
  }
}

// Every request gets a SelectionNotify. Its property stays None, which means refusal, unless we
// own content and the target is one of the five we offer.
void XClipboard::serve(const XSelectionRequestEvent& r) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = r.display;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = None;
  Atom property = r.property == None ? r.target : r.property;  // obsolete clients
  if (owner_ && owned_) {
    if (r.target == atoms_.targets) {
      // Format-32 data is passed to Xlib as an array of longs.
      Atom targets[] = {atoms_.targets, atoms_.utf8, atoms_.plain, XA_STRING, atoms_.text};
      XChangeProperty(display_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(targets), 5);
      reply.property = property;
    } else if (r.target == atoms_.utf8 || r.target == atoms_.plain || r.target == XA_STRING ||
               r.target == atoms_.text) {
      // TEXT is answered as UTF8_STRING; STRING receives the same UTF-8 bytes, labelled STRING.
      Atom type = r.target == atoms_.text ? atoms_.utf8 : r.target;
      const std::string& text = *owned_;
      if (text.size() > kChunk) {
        // Too large for one request: announce INCR and send chunks as the
        // requestor deletes the property.
        long size = static_cast<long>(text.size());
        // Selecting property events on the requestor's window is what lets run see its deletions.
        XSelectInput(display_, r.requestor, PropertyChangeMask);
        XChangeProperty(display_, r.requestor, property, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        // The transfer keeps its own copy of the text, so a later write or clear leaves it
        // unchanged. Offset starts at 0, and the first chunk goes out on the requestor's first
        // deletion.
        transfers_.push_back(Transfer{r.requestor, property, type, text, 0});
      } else {
        XChangeProperty(display_, r.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      }
      reply.property = property;
    }
  }
  XSendEvent(display_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
}

// Each deletion of a property we are serving sends the next chunk. Erasing invalidates the
// iterator, hence the return right after it.
void XClipboard::continueTransfer(const XPropertyEvent& e) {
  if (e.state != PropertyDelete) return;
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    if (it->requestor != e.window || it->property != e.atom) continue;
    // For 150000 bytes, offsets 0, 65536 and 131072 give 65536, 65536 and 18928 bytes; at 150000,
    // n is 0.
    std::size_t n = std::min(kChunk, it->data.size() - it->offset);
    XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
    it->offset += n;
    XFlush(display_);
    if (n == 0) transfers_.erase(it);  // the zero-length chunk ends it
    return;
  }
}

std::optional<std::pair<Atom, std::string>> XClipboard::convert(Atom target) {
  std::unique_lock<std::mutex> g(mutex_);
  if (!ensureLocked(g)) return std::nullopt;
  // Dropping stale events and deleting our property before asking keeps an earlier reply from
  // being taken for this one.
  incoming_.clear();
  XDeleteProperty(display_, window_, atoms_.property);
  XConvertSelection(display_, atoms_.clipboard, target, atoms_.property, window_, CurrentTime);
  XFlush(display_);
  auto deadline = Clock::now() + kReadTimeout;
  // next takes the first queued event of the type, counting only new values for PropertyNotify.
  // Otherwise it waits on changed_, which releases mutex_ so run can queue, until the deadline.
  auto next = [&](int type) -> std::optional<XEvent> {
    for (;;) {
      for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
        if (it->type == type && (type != PropertyNotify || it->xproperty.state == PropertyNewValue)) {
          XEvent e = *it;
          incoming_.erase(it);
          return e;
        }
      }
      if (changed_.wait_until(g, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  };
  auto reply = next(SelectionNotify);
  // A None property means the owner refused the target, or no client owns the selection.
  if (!reply || reply->xselection.property == None) return std::nullopt;
  auto read = [&](Atom& type) -> std::optional<std::string> {
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Reads the whole value and deletes it (True); for INCR, that deletion is what asks the owner
    // for the next chunk.
    if (XGetWindowProperty(display_, window_, atoms_.property, 0, 0x7fffffff, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
      return std::nullopt;
    std::string bytes;
    if (data) {
      // Format-32 items arrive as longs, so three atoms take 3 × sizeof(long) bytes: 24 with an
      // 8-byte long.
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      bytes.assign(reinterpret_cast<char*>(data), count * unit);
      XFree(data);
    }
    XFlush(display_);
    return bytes;
  };
  Atom type = None;
  auto first = read(type);
  if (!first) return std::nullopt;
  // An INCR type means the first value only announced a size, which is not used; chunks are then
  // appended until an empty one arrives.
  if (type != atoms_.incr) return std::make_pair(type, *first);
  // INCR: each new value is a chunk; a zero-length one ends the transfer.
  std::string all;
  for (;;) {
    deadline = Clock::now() + kReadTimeout;
    if (!next(PropertyNotify)) return std::nullopt;
    Atom chunkType = None;
    auto chunk = read(chunkType);
    if (!chunk) return std::nullopt;
    // The type of the final empty chunk is returned along with the assembled text.
    if (chunk->empty()) return std::make_pair(chunkType, all);
    all += *chunk;
  }
}

std::optional<std::string> XClipboard::string() {
  {
    std::unique_lock<std::mutex> g(mutex_);
    if (!ensureLocked(g)) return std::nullopt;
    // Our own text is answered without a round trip through the server.
    if (owner_ && owned_) return owned_;
  }
  // Ask for text only when the owner offers it: some owners answer any
  // target with whatever they hold (an image's bytes as "text").
  auto targets = convert(atoms_.targets);
  if (!targets) {
    // An owner that does not answer TARGETS still gets one direct UTF8_STRING request.
    if (auto utf8 = convert(atoms_.utf8)) return utf8->second;
    return std::nullopt;
  }
  bool utf8 = false, plain = false, latin = false;
  // Decodes the TARGETS reply in longs, the way read stored it; a trailing partial item is
  // ignored.
  for (std::size_t i = 0; i + sizeof(long) <= targets->second.size(); i += sizeof(long)) {
    long value;
    std::memcpy(&value, targets->second.data() + i, sizeof(long));
    Atom a = static_cast<Atom>(value);
    utf8 = utf8 || a == atoms_.utf8;
    plain = plain || a == atoms_.plain;
    latin = latin || a == XA_STRING || a == atoms_.text;
  }
  // Preference order: UTF8_STRING, then text/plain;charset=utf-8, then STRING, which is also
  // chosen when only TEXT is offered.
  Atom target = utf8 ? atoms_.utf8 : plain ? atoms_.plain : latin ? XA_STRING : None;
  if (target == None) return std::nullopt;
  if (auto text = convert(target)) return text->second;
  return std::nullopt;
}

std::vector<std::string> XClipboard::types() {
  {
    std::unique_lock<std::mutex> g(mutex_);
    if (!ensureLocked(g)) return {};
    // Our own content is only ever text.
    if (owner_ && owned_) return {platform::PasteboardTypes::string};
  }
  auto targets = convert(atoms_.targets);
  std::vector<std::string> out;
  if (!targets) return out;
  std::vector<Atom> atoms(targets->second.size() / sizeof(long));
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    long value;
    std::memcpy(&value, targets->second.data() + i * sizeof(long), sizeof(long));
    atoms[i] = static_cast<Atom>(value);
  }
  // XGetAtomName is a call on this connection, so like the loop's calls it runs under mutex_.
  std::lock_guard<std::mutex> g(mutex_);
  bool text = false;
  for (Atom a : atoms) {
    // Meta targets describe the selection, not data, and are left out.
    if (a == atoms_.targets || a == atoms_.timestamp || a == atoms_.multiple || a == atoms_.saveTargets) continue;
    if (a == atoms_.utf8 || a == atoms_.plain || a == XA_STRING || a == atoms_.text) {
      text = true;
      continue;
    }
    char* name = XGetAtomName(display_, a);
    if (name) {
      std::string n = name;
      XFree(name);
      // Other text/plain variants and COMPOUND_TEXT count as text and are not listed by name.
      if (n.rfind("text/plain", 0) == 0 || n == "COMPOUND_TEXT")
        text = true;
      else
        out.push_back(n);
    }
  }
  // The string type appears once, first, however many text targets were offered.
  if (text) out.insert(out.begin(), platform::PasteboardTypes::string);
  return out;
}

void XClipboard::clearContents() {
  std::unique_lock<std::mutex> g(mutex_);
  if (!ensureLocked(g)) return;
  // owned_ is dropped in every case; ownership is given up only if we hold it.
  owned_.reset();
  if (owner_) {
    XSetSelectionOwner(display_, atoms_.clipboard, None, CurrentTime);
    owner_ = false;
    XFlush(display_);
  }
}

bool XClipboard::setString(const std::string& text) {
  std::unique_lock<std::mutex> g(mutex_);
  if (!ensureLocked(g)) return false;
  XSetSelectionOwner(display_, atoms_.clipboard, window_, CurrentTime);
  XSync(display_, False);
  // Ownership is read back after XSync because the request may not be granted; the text is kept,
  // and true returned, only if it was.
  owner_ = XGetSelectionOwner(display_, atoms_.clipboard) == window_;
  if (owner_) owned_ = text;
  return owner_;
}

}  // namespace tessel::x11
