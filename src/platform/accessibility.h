#pragma once
// The accessibility client interface as the core relies on it. Backends
// emulate the meanings of the macOS Accessibility API: the scripted desktop
// from its scene, the Linux desktop over AT-SPI2.
//
// Elements are opaque handles with platform equality and hash: two reads of
// the same UI object give equal elements. Attribute values come in the kinds
// the core distinguishes. Single calls answer a failure from the list below;
// reads inside a batch that fail come back as an error-kind value in their
// slot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ax_vocabulary.h"
#include "platform/types.h"

namespace tessel::platform {

// What a single accessibility call can fail with. The numbers the host's
// messages and logs give them are the core's to make (Ax::errorNumber).
enum class AxError : std::uint8_t {
  success,
  failure,
  illegalArgument,
  invalidUIElement,
  invalidUIElementObserver,
  cannotComplete,
  attributeUnsupported,
  actionUnsupported,
  notificationUnsupported,
  notImplemented,
  notificationAlreadyRegistered,
  notificationNotRegistered,
  apiDisabled,
  noValue,
  parameterizedAttributeUnsupported,
  notEnoughPrecision,
};

// The failures by their short names (AxErrors::cannotComplete).
namespace AxErrors {
using enum AxError;
}  // namespace AxErrors

// What a backend puts behind an element handle.
class AxElementImpl {
 public:
  virtual ~AxElementImpl() = default;
  // Same UI object. Only called with impls of the same backend.
  virtual bool equals(const AxElementImpl& other) const = 0;
  virtual std::size_t hash() const = 0;
};

class AxElement {
 public:
  AxElement() = default;
  explicit AxElement(std::shared_ptr<const AxElementImpl> impl) : impl_(std::move(impl)) {}

  bool isNull() const { return impl_ == nullptr; }
  const AxElementImpl* impl() const { return impl_.get(); }
  std::size_t hash() const { return impl_ ? impl_->hash() : 0; }

  friend bool operator==(const AxElement& a, const AxElement& b) {
    if (a.impl_ == b.impl_) return true;
    if (!a.impl_ || !b.impl_) return false;
    return a.impl_->equals(*b.impl_);
  }

 private:
  std::shared_ptr<const AxElementImpl> impl_;
};

struct AxElementHash {
  std::size_t operator()(const AxElement& e) const { return e.hash(); }
};

// A number as the platform holds it: integral or not.
struct AxNumber {
  bool integral = true;
  std::int64_t integer = 0;
  double real = 0;
  static AxNumber ofInteger(std::int64_t v) { return AxNumber{true, v, static_cast<double>(v)}; }
  static AxNumber ofReal(double v) { return AxNumber{false, 0, v}; }
  bool operator==(const AxNumber&) const = default;
};

struct AxPoint {
  double x = 0, y = 0;
  bool operator==(const AxPoint&) const = default;
};
struct AxSize {
  double width = 0, height = 0;
  bool operator==(const AxSize&) const = default;
};
struct AxRange {
  std::int64_t location = 0, length = 0;
  bool operator==(const AxRange&) const = default;
};
struct AxRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const AxRect&) const = default;
};
// The slot of an attribute that failed inside a batched read.
struct AxErrorValue {
  AxError code = AxErrors::failure;
  bool operator==(const AxErrorValue&) const = default;
};

// An attribute value: absent, text, number, Boolean, element, element list,
// point, size, range, rectangle, error or role (the role attribute's).
using AxValue = std::variant<std::monostate, std::string, AxNumber, bool, AxElement, std::vector<AxElement>, AxPoint,
                             AxSize, AxRange, AxRect, AxErrorValue, AxRole>;

// The answer of a single call: a value, or the platform's error code.
template <class T>
class AxResult {
 public:
  AxResult(T value) : value_(std::move(value)), error_(AxErrors::success) {}  // NOLINT
  static AxResult failure(AxError code) { return AxResult(code, 0); }

  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  AxError error() const { return error_; }

 private:
  AxResult(AxError code, int) : error_(code) {}
  std::optional<T> value_;
  AxError error_;
};

// What a subtree read reads of each element.
enum class AxSubtreeFields {
  // Everything a tree read shows (see AxNodeRecord); only elements that
  // answer their role become records.
  full,
  // Which elements are in the subtree, nothing of them: every element
  // reached is a record (with or without a role), and only `element`,
  // `parent` and `depth` are meaningful. A backend that lists a subtree in
  // one step may ignore maxDepth here and give every record parent -1 and
  // depth 0: such counts are compared only with counts taken the same way
  // on the same platform.
  membership,
};

// A bounded read of the subtrees under some roots.
struct AxSubtreeQuery {
  std::vector<AxElement> roots;
  // Levels read, a root being level 1: children are read only of elements
  // above the last level; a full read says how many children those on the
  // last level have (AxNodeRecord::childrenNotRead).
  int maxDepth = 12;
  // Records answered at most. With more elements left the read stops and
  // says `truncated`.
  std::int64_t nodeLimit = 3000;
  AxSubtreeFields fields = AxSubtreeFields::full;
  // Asked between elements (or between batches of elements a backend sends
  // together); true stops the read, which then says `cancelled`. Empty:
  // never cancelled.
  std::function<bool()> cancelled;
};

// The most characters of an element's shown text a record carries.
inline constexpr std::int64_t kMostRecordText = 4000;

// One element of a subtree read: what the tree reader needs of it, every
// value as copyAttributeValue would answer it (a failed attribute is an
// AxErrorValue, one the element lacks is absent).
struct AxNodeRecord {
  AxElement element;
  // The record of the element's parent in the same read; -1 for a root.
  std::int32_t parent = -1;
  std::int32_t depth = 0;  // 0 for a root
  AxRole role;             // every record of a full read has one
  AxValue title, description, value;
  AxValue position, size;  // an AxPoint and an AxSize when the element has a place
  bool enabled = true;
  bool focused = false;
  std::vector<AxAction> actions;  // as copyActionNames answers them
  // The element makes its children on demand (a spreadsheet, a huge
  // table): only the ones on screen are records under it.
  bool managesDescendants = false;
  // Only its children on screen are records under it, and this many others
  // are not: a list with more children than the read takes.
  std::int64_t childrenNotOnScreen = 0;
  // It is on screen. False for what a person cannot see now: the items of
  // a closed menu or combo box, a notebook page not selected, a popover not
  // open, a page in a background tab, content scrolled out of view. A
  // backend that cannot tell answers true.
  bool showing = true;
  // The element that labels it, where the application says so (a field's
  // caption); null when it names none. Backends may ask only elements that
  // have no name of their own.
  AxElement labelledBy;
  // The text it shows through a text interface where its value is not that
  // text (a terminal's screen, a paragraph of a page, a document view):
  // from its start, at most kMostRecordText characters, and in textLength
  // the count of all its characters. Absent where it shows none.
  std::optional<std::string> text;
  std::int64_t textLength = 0;
  // Children of the element the read stopped short of: at the last level
  // (maxDepth) or where the node limit ended the read. How many; -1 when
  // some were left unread without the read knowing how many; 0 when none
  // were (a full read only: a membership read leaves it 0).
  std::int64_t childrenNotRead = 0;
};

// The answer of a subtree read. The records are in walk order: depth-first
// pre-order, roots in the order given, children in the order the element
// lists them, so a record's parent always comes before it.
//
// A read is never answered cut short:
// - an element that does not answer in time (cannotComplete) ends the read
//   with `failure` set to cannotComplete, and the records must not be used;
//   the caller finds out whether the application is still there (it quit:
//   targetNotFound) or stopped answering (timeout, retryable);
// - an element that vanished (invalidUIElement, for itself or its children)
//   is the interface changing under the read: it is left out, the read goes
//   on and says `vanished`, so the caller can tell an application that quit
//   mid-read (everything vanishes) from one that changed;
// - elements whose role read fails for another reason are left out.
struct AxSubtree {
  std::vector<AxNodeRecord> nodes;
  bool truncated = false;  // the node limit stopped the read with elements left
  // Roots the node limit left unread (their parts of the tree are not
  // marked on any record).
  std::int64_t rootsNotRead = 0;
  bool vanished = false;   // some element vanished during the read
  bool cancelled = false;  // query.cancelled stopped it; the records are partial
  AxError failure = AxErrors::success;
};

// An element that takes typed text, as typing reads it: the text it shows,
// read through its text interface (all of it, and the text shown, never a
// number the application commits only later, as a spin button's), where
// the caret or selection is, and what kind of field it is.
struct AxTextState {
  std::string text;
  // The selection, or the caret as a range of length 0, in UTF-16 code
  // units of `text`; absent when the element does not say.
  std::optional<AxRange> selection;
  // Text can be typed into it (an editable text, whether or not its
  // accessibility writes take effect).
  bool editable = false;
  // It holds many lines: a line feed or a tab typed there is text. In a
  // field of one line, and in one paragraph of a document, they are the
  // Return and Tab keys.
  bool multiLine = false;
  // It shows each character as a bullet (a password field): `text` is the
  // bullets.
  bool concealed = false;
  bool operator==(const AxTextState&) const = default;
};

// What an application tells the observers of its elements.
enum class AxNotification : std::uint8_t {
  created,           // an element appeared
  elementDestroyed,  // an element went away
  valueChanged,
  titleChanged,
  layoutChanged,  // elements moved, or were shown or hidden
  windowCreated,
  windowMoved,
  windowResized,
  windowMiniaturized,
  windowDeminiaturized,
  mainWindowChanged,
  focusedWindowChanged,
  focusedElementChanged,
  selectedChildrenChanged,
  selectedRowsChanged,
  rowCountChanged,
  selectedTextChanged,  // the selection or the caret moved
  sheetCreated,         // a dialog attached to a window
  drawerCreated,        // a panel that slides out of a window
  menuOpened,
  menuClosed,
};

// A registration point for notifications of one process.
class AxObserver {
 public:
  virtual ~AxObserver() = default;
  // success when registered; an error (for example an existing pair) else.
  virtual AxError addNotification(const AxElement& element, AxNotification notification) = 0;
  // True when a notification registered on the application element is
  // heard from every element of the application, windows opened later
  // included, so that windows need no registration of their own.
  virtual bool hearsWholeApplication() const { return false; }
};

// The event loop of the accessibility watcher thread, on which observer
// callbacks arrive.
class AxEventLoop {
 public:
  virtual ~AxEventLoop() = default;
  // Runs on the thread that created the loop, for the rest of the process.
  virtual void run() = 0;
  // Any thread: makes run() return (used when the watcher is torn down).
  virtual void quit() = 0;
  // Any thread: from now on (until removed) the observer's callbacks are
  // delivered on the loop's thread.
  virtual void addObserver(const std::shared_ptr<AxObserver>& observer) = 0;
  virtual void removeObserver(const std::shared_ptr<AxObserver>& observer) = 0;
  virtual void wake() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may read and drive other applications. Never shows
  // a prompt and never blocks for long ("status" asks it on the reader thread).
  virtual bool isProcessTrusted() = 0;

  virtual AxElement applicationElement(Pid pid) = 0;
  virtual AxElement systemWideElement() = 0;
  // Calls on the element give up with cannotComplete after this long.
  virtual void setMessagingTimeout(const AxElement& element, double seconds) = 0;

  // The role attribute answers an AxRole; an element that says it has no
  // role answers it absent.
  virtual AxResult<AxValue> copyAttributeValue(const AxElement& element, AxAttribute attribute) = 0;
  // One value per attribute, in order; a failed attribute is an
  // AxErrorValue in its slot. nullopt when the call as a whole fails. A
  // backend may answer fewer values than attributes (callers then trust
  // none of them).
  virtual std::optional<std::vector<AxValue>> copyMultipleAttributeValues(
      const AxElement& element, const std::vector<AxAttribute>& attributes) = 0;
  virtual AxResult<std::vector<AxAction>> copyActionNames(const AxElement& element) = 0;
  virtual AxError performAction(const AxElement& element, const AxAction& action) = 0;
  virtual AxResult<bool> isAttributeSettable(const AxElement& element, AxAttribute attribute) = 0;
  virtual AxError setAttributeValue(const AxElement& element, AxAttribute attribute, const AxValue& value) = 0;
  // The element at a point in global points, asked of the system-wide element.
  virtual AxResult<AxElement> elementAtPosition(const AxElement& systemWide, float x, float y) = 0;
  virtual AxResult<Pid> pidOf(const AxElement& element) = 0;

  // Reads the subtrees under query.roots in one call: see AxSubtreeQuery
  // and AxSubtree for what it reads and how it fails. The default walks
  // with the per-element calls above, in the order the tree reader always
  // made them (an element's batch, its actions, its children); backends
  // that can do better (pipelined calls, a toolkit's one-call listing)
  // override it, answering the same records.
  virtual AxSubtree readSubtree(const AxSubtreeQuery& query);

  // The element's text as typing reads it (AxTextState). Fails with the
  // read's error, or noValue when the element holds no text. The default
  // reads the value (text only), the selected text range, whether the
  // selected text or the value is settable (editable), and the role (a
  // text area holds many lines, a secure text field conceals). Typing also
  // sets the selected text range (a range of length 0 puts the caret
  // there).
  virtual AxResult<AxTextState> copyTextState(const AxElement& element);

  // Asks an application to build its accessibility tree: Chromium and
  // Electron build theirs only for assistive technology they know is on.
  // success when the request was made (the tree may take a moment to
  // appear); attributeUnsupported when the application cannot be asked.
  // Each desktop asks its own way: a switch of the application's, or one
  // of the session's that every application heeds.
  virtual AxError exposeAccessibility(const AxElement& application) = 0;

  // Observers. The callback runs on the thread of the event loop the
  // observer was added to, with the element that posted and the name.
  using ObserverCallback = std::function<void(const AxElement& element, AxNotification notification)>;
  virtual AxResult<std::shared_ptr<AxObserver>> createObserver(Pid pid, ObserverCallback callback) = 0;
  // Creates the event loop for the calling thread (the watcher thread);
  // nullptr when the backend cannot provide one.
  virtual std::unique_ptr<AxEventLoop> makeEventLoop() = 0;
};

}  // namespace tessel::platform
