#pragma once
// One element's read: the calls that went out together for it, their
// replies, and what a subtree read in flight and its Collection queries
// know of it. Guarded by the read engine's call lock (atspi_reads.h).

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/atspi/atspi_channel.h"
#include "platform/atspi/atspi_element.h"
#include "platform/atspi/atspi_names.h"
#include "platform/atspi/dbus_wire.h"

namespace tessel::atspi {

// The interfaces a subtree read learns from Collection queries, as bits,
// with the names Collection rules know them by.
inline constexpr std::array<std::pair<const char*, const char*>, 4> kFactInterfaces = {{
    {"org.a11y.atspi.Component", "component"},
    {"org.a11y.atspi.Action", "action"},
    {"org.a11y.atspi.Text", "text"},
    {"org.a11y.atspi.Value", "value"},
}};
inline std::uint32_t interfaceBit(std::string_view iface) {
  for (std::size_t i = 0; i < kFactInterfaces.size(); ++i)
    if (iface == kFactInterfaces[i].first) return 1u << i;
  return 0;
}
// The states a subtree read looks at, learned the same way.
inline constexpr std::array<int, 8> kFactStates = {atspi::State::enabled,
                                                   atspi::State::sensitive,
                                                   atspi::State::focused,
                                                   atspi::State::checked,
                                                   atspi::State::selectable,
                                                   atspi::State::showing,
                                                   atspi::State::managesDescendants,
                                                   atspi::State::selected};

// What one element read brings back: the replies of the calls that went out
// together, and the value call that depends on the element's role.
// (kName, kDescription and kChildCount stand in for kProps where the
// properties are asked one by one.) A subtree read also asks, where they
// apply, for the relations of a control without a name (kRelations), and
// for the text a text interface shows: its length (kCharacterCount), then
// the text itself (kShownText).
enum Reply {
  kProps,
  kRole,
  kState,
  kIfaces,
  kExtents,
  kActions,
  kChildren,
  kName,
  kDescription,
  kChildCount,
  kRelations,
  kCharacterCount,
  kShownText,
  kReplyCount
};

// AT-SPI's relation type of an element labelled by others (LABELLED_BY).
inline constexpr std::int64_t kRelationLabelledBy = 2;

// Controls whose caption, when they have no name of their own, is the
// element the application says labels them.
inline bool labelledControl(const platform::AxRole& role) {
  using K = platform::AxRoleKind;
  switch (role.kind) {
    case K::textField:
    case K::textArea:
    case K::comboBox:
    case K::popUpButton:
    case K::slider:
    case K::incrementor:
    case K::list:
    case K::table:
    case K::outline:
    case K::progressIndicator:
    case K::levelIndicator:
    case K::dateEditor:
    case K::scrollBar:
    case K::checkBox:
    case K::switchButton:
      return true;
    default:
      return false;
  }
}

struct ElementRead {
  std::string bus, path;
  std::array<wire::Value, kReplyCount> reply;
  std::array<AxError, kReplyCount> error{};
  wire::Value value;
  AxError valueError = E::noValue;
  // A one-off call's reply as GDBus gives it (call() answers GVariants).
  bool oneOff = false;
  Var raw;
  // The actions' own names (GetActions answers localized ones), by index;
  // "" for one whose name did not arrive.
  std::vector<std::string> actionNames;
  std::vector<std::string> localizedNames;  // as GetActions listed them
  bool oneByOne = false;                    // its properties are asked one at a time (Route)
  bool hiddenHaveNoPlace = false;           // (Route)
  bool saysWhatShows = true;                // (Route)
  // Its actions are counted (NActions) and named one by one, never listed
  // with GetActions (Route).
  bool actionsOneByOne = false;
  int timeoutMs = kDefaultTimeoutMs;  // its application's messaging timeout (Route)
  int pending = 0;
  bool started = false;
  bool complete = false;
  // A full read, or only the children and the state: structure counts and
  // the walk for the focused element ask for nothing else (a full read
  // costs up to eight calls).
  bool full = true;
  // Whether its children are asked for (a subtree read does not ask at its
  // last level).
  bool wantChildren = true;
  // A read of the structure that also asks the role (which windows an
  // application has).
  bool wantRole = false;
  // A full read that also asks what an outline shows of the element and
  // its properties do not say: the element labelling a control without a
  // name, and the text it shows where its value is not that text. Only
  // subtree reads ask (a read for an action has no use for them).
  bool wantShown = false;
  // Children beyond which a full read lists only those on screen: the
  // nodes its subtree read takes at most (0: no bound). More could not be
  // records anyway, and GTK 3 hands out each child of a long list by
  // listing them all, so listing thousands costs the application seconds.
  std::int64_t mostListed = 0;
  // Children a listing of its own (see childrenInView) expects, for its
  // deadline: its read asked no ChildCount.
  std::int64_t expectedChildren = 0;
  // What the application's Collection queries already said of it for the
  // whole subtree: then its interfaces (bits of kFactInterfaces) and the
  // states a read looks at are not asked one element at a time.
  std::optional<std::uint32_t> knownInterfaces;
  std::optional<std::uint64_t> knownStates;
  // The subtree read it belongs to, which reads its children as soon as it
  // is read; null for a read of its own.
  std::shared_ptr<struct TreeWalk> walk;
  std::shared_ptr<const struct SubtreeFacts> facts;
  int depth = 0;
  int phase = 0;  // 1: identity and structure; 2: what the interfaces offer; 3: action names
  Clock::time_point startedAt;
  Clock::time_point deadline;              // of the latest call sent
  bool awaited = false;                    // a thread waits for it: wake it when complete
  Connection connection;                   // the one its calls went out on
  std::shared_ptr<DirectChannel> channel;  // when set, the calls go out here
  std::shared_ptr<struct ReadQueue> queue;
  // Its place found through its window, once asked (its position and its
  // size are asked apart; the one call serves both).
  mutable std::optional<std::optional<std::array<int, 4>>> placedByWindow;

  AxError first() const {
    // A vanished object or a hung application shows in every reply; the
    // role's is the one that decides.
    return error[kRole];
  }
  // Each reply is a structure of its arguments; these read the first.
  const wire::Value& answer(int which) const { return reply[static_cast<std::size_t>(which)][0]; }
  std::string roleName() const { return answer(kRole).text; }
  platform::AxRole role() const { return atspi::roleFor(answer(kRole).text); }
  bool state(int bit) const {
    if (knownStates) return bit < 64 && ((*knownStates >> bit) & 1u);
    const auto& words = answer(kState).items;
    auto word = static_cast<std::size_t>(bit / 32);
    return word < words.size() && (static_cast<std::uint64_t>(words[word].integer) >> (bit % 32)) & 1u;
  }
  bool has(const char* iface) const {
    if (knownInterfaces) return (*knownInterfaces & interfaceBit(iface)) != 0;
    for (const auto& name : answer(kIfaces).items)
      if (name.text == iface) return true;
    return false;
  }
  // One property asked on its own: its value inside the reply's variant.
  const wire::Value& single(int which) const { return answer(which).unboxed(); }
  AxError propertiesError() const { return oneByOne ? error[kName] : error[kProps]; }
  std::optional<std::string> property(const char* name) const {
    const wire::Value& v =
        oneByOne ? single(std::string_view(name) == "Name" ? kName : kDescription) : answer(kProps).lookup(name);
    if (v.type != 's') return std::nullopt;
    return v.text;
  }
  // The ChildCount property; -1 when it was not read.
  int childCount() const {
    const wire::Value& v = oneByOne ? single(kChildCount) : answer(kProps).lookup("ChildCount");
    return v.type == 'i' ? static_cast<int>(v.integer) : -1;
  }
  // Its children are made on demand and too many to list: only those on
  // screen are read.
  bool childrenOnDemand() const {
    return state(atspi::State::managesDescendants) && childCount() > kMostListedChildren;
  }
  // More children than its read takes: those on screen are found by their
  // order instead of listing them all.
  bool tooManyToList() const { return full && mostListed > 0 && childCount() > mostListed; }
  // Its children are not listed with GetChildren: only those on screen are.
  bool childrenOnScreenOnly() const { return childrenOnDemand() || tooManyToList(); }
  std::vector<AxElement> children() const {
    std::vector<AxElement> out;
    const auto& list = answer(kChildren).items;
    out.reserve(list.size());
    for (const auto& child : list) {
      const std::string& childPath = child[1].text;
      if (childPath.empty() || childPath == kNullPath) continue;
      out.push_back(makeElement(child[0].text, childPath));
    }
    return out;
  }
  std::optional<std::array<int, 4>> extents() const {
    const wire::Value& box = answer(kExtents);
    if (box.items.size() != 4) return std::nullopt;
    std::array<int, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) r[i] = static_cast<int>(box[i].integer);
    return r;
  }
  std::vector<std::string> localizedActions() const {
    std::vector<std::string> out;
    for (const auto& action : answer(kActions).items) out.push_back(action[0].text);
    return out;
  }
  // Whether it says it is on screen, where its toolkit says so at all.
  bool saysShowing() const { return !saysWhatShows || state(atspi::State::showing); }
  // It has no name of its own (its properties answered, with none).
  bool nameless() const {
    if (propertiesError() != E::success) return false;
    auto name = property("Name");
    return !name || name->empty();
  }
  // Whether the text its text interface shows is read for an outline: its
  // value is not already that text (a text field's, a label's and a cell's
  // is, and a spin button shows its number), and it shows. A terminal is
  // named after what it is ("Terminal"), not after what it shows; any
  // other element with a name is read by it (a heading's or a link's name
  // is its text).
  bool wantsShownText() const {
    platform::AxRole r = role();
    if (!wantShown || !has(kText) || atspi::isTextRole(r) || r == platform::AxRoles::cell || has(kValue) ||
        !saysShowing())
      return false;
    return nameless() || roleName() == "terminal";
  }
  // The element its relations say labels it, the first of them; null when
  // none was asked for or named.
  AxElement labelledBy() const;
  // Its text interface's CharacterCount; -1 when it was not read.
  int characterCount() const {
    if (error[kCharacterCount] != E::success) return -1;
    const wire::Value& v = single(kCharacterCount);
    return v.type == 'i' ? static_cast<int>(v.integer) : -1;
  }
  // What its text interface shows, as far as it was read; nullopt when
  // none was read.
  std::optional<std::string> shownText() const {
    if (error[kShownText] != E::success || answer(kShownText).type != 's') return std::nullopt;
    return answer(kShownText).text;
  }
  // How many actions NActions counted, where the actions are read one by
  // one; 0 when it did not answer.
  std::size_t actionCount() const {
    const wire::Value& v = single(kActions);
    return v.type == 'i' && v.integer > 0 ? static_cast<std::size_t>(v.integer) : 0;
  }
};

// The first element a relation set (GetRelationSet's answer, a(ua(so)))
// says labels its element; null when it names none. `bus` stands for a
// target's bus left empty.
inline AxElement labelIn(const wire::Value& relations, const std::string& bus) {
  for (const auto& relation : relations.items) {
    if (relation[0].integer != kRelationLabelledBy) continue;
    for (const auto& target : relation[1].items) {
      const std::string& path = target[1].text;
      if (path.empty() || path == kNullPath) continue;
      return makeElement(target[0].text.empty() ? bus : target[0].text, path);
    }
  }
  return {};
}

inline AxElement ElementRead::labelledBy() const {
  if (error[kRelations] != E::success) return {};
  return labelIn(answer(kRelations), bus);
}

// The action an element offers under one of its AT-SPI action names. A
// text field's "activate" is what Return does in it, and a list row's or a
// table cell's "activate" is what a double click does (GTK activates the
// row): neither is what a click does, so neither is a press.
inline platform::AxAction actionOf(const ElementRead& n, std::string_view name) {
  if (name == "activate" && (atspi::isTextRole(n.role()) || n.state(atspi::State::selectable)))
    return platform::AxActions::confirm;
  return atspi::actionFor(name);
}

inline std::vector<platform::AxAction> actionsOf(const ElementRead& n) {
  std::vector<platform::AxAction> out;
  auto add = [&](platform::AxAction action) {
    if (std::find(out.begin(), out.end(), action) == out.end()) out.push_back(std::move(action));
  };
  for (const auto& a : n.actionNames)
    if (!a.empty()) add(actionOf(n, a));
  if (n.has(kValue)) {
    add(platform::AxActions::increment);
    add(platform::AxActions::decrement);
  }
  return out;
}

// Reads waiting for their turn, so that one walk keeps a bounded number of
// elements in flight.
struct ReadQueue {
  std::deque<std::shared_ptr<ElementRead>> waiting;
  int inFlight = 0;
};

// What one root's Collection queries say of every element under it, by
// element: the interfaces a read asks about and the states it looks at.
// An element listed in neither (the root itself, or one the application
// made since) is asked one call at a time.
struct SubtreeFacts {
  std::unordered_map<std::string, std::uint32_t> interfaces;
  std::unordered_map<std::string, std::uint64_t> states;
};

// A subtree read in flight: its element reads by element. Each element's
// children are read as soon as it is read (within the read's depth, and at
// most `readAhead` reads in all), so the walk, which visits in pre-order,
// finds the next ones ready; it reads any it still lacks itself. Guarded by
// the call lock, like the reads.
struct TreeWalk {
  std::shared_ptr<ReadQueue> queue = std::make_shared<ReadQueue>();
  std::unordered_map<std::string, std::shared_ptr<ElementRead>> reads;
  int maxDepth = 12;
  bool full = true;
  std::size_t readAhead = 0;
  std::int64_t nodeLimit = 0;  // the records it takes at most
  bool ended = false;          // nothing more is started for it
  std::size_t calls = 0;       // sent for its element reads
};

// What a call of an element's read answers: one of its replies, its value,
// the name of one of its actions; or no call at all, the release of the
// hold its read keeps while it sends several.
struct CallFor {
  enum Kind { reply, value, actionName, release } kind = release;
  int index = 0;  // the Reply, or the action's position
  static CallFor replyOf(Reply r) { return {reply, r}; }
  static CallFor valueCall() { return {value, 0}; }
  static CallFor nameOfAction(std::size_t i) { return {actionName, static_cast<int>(i)}; }
  static CallFor holdReleased() { return {release, 0}; }
};

// A call whose reply has not come: which element and which of its replies.
struct Pending {
  std::shared_ptr<ElementRead> read;
  CallFor what;
  const char* replyType;  // nullptr: the call answers nothing
  Clock::time_point deadline;
};

}  // namespace tessel::atspi
