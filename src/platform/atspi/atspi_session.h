#pragma once
// What the AT-SPI backend knows and does for the life of the process, one
// concern per file:
//   atspi_bus.cpp         the accessibility bus, the routes to applications
//                         (their private sockets) and each application's
//                         toolkit traits (atspi_toolkit.h)
//   atspi_reads.cpp       element reads as pipelined calls, and subtree reads
//                         as an explicit walk
//   atspi_places.cpp      where extents go on screen (anchors, surfaces,
//                         scales; the arithmetic is in atspi_placement.h)
//   atspi_attributes.cpp  attribute values, selection and the focused element
// The interface (atspi_accessibility.cpp) and notifications
// (atspi_events.cpp) use it.
//
// Two leaf locks: `mutex` guards what is known of the bus and the
// applications, `callMutex` the calls in flight and every read; neither is
// held across a call that waits.

#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/atspi/atspi_channel.h"
#include "platform/atspi/atspi_element.h"
#include "platform/atspi/atspi_element_read.h"
#include "platform/atspi/atspi_focus.h"
#include "platform/atspi/atspi_placement.h"
#include "platform/atspi/atspi_toolkit.h"

namespace tessel::atspi {

class AtspiSession {
 public:
  using Desktop = AtspiAccessibility::Desktop;
  explicit AtspiSession(Desktop d) : desktop(std::move(d)) {}
  AtspiSession(const AtspiSession&) = delete;
  AtspiSession& operator=(const AtspiSession&) = delete;
  Desktop desktop;

  std::mutex mutex;  // guards what follows
  Connection a11y;
  std::string a11yAddress;
  // Our own connection to the accessibility bus, for calls to applications
  // that offer no socket of their own; null when none could be made (GDBus
  // carries them then), tried again after a while.
  std::shared_ptr<DirectChannel> busChannelShared;
  Clock::time_point busChannelFailedAt{};
  std::map<std::string, Pid> pidOfBus;
  std::map<std::string, int> timeoutOfBus;
  int defaultTimeout = kDefaultTimeoutMs;
  Clock::time_point trustedAt{};
  bool eventsRegistered = false;
  // What the focus events say is focused (a lock of its own).
  FocusRecords focus;

  // ---- the bus -------------------------------------------------------------

  // The session bus address without D-Bus autolaunch: a helper started
  // outside a desktop session must not spawn a bus daemon of its own.
  static std::string sessionBusAddress();

  static Connection connectTo(const std::string& address);

  static Var callOn(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                    GVariant* args, const char* replyType, int timeoutMs, AxError* error = nullptr);

  // The accessibility bus, connected on first use and again after it closed.
  Connection bus();

  // The channel to the accessibility bus; null when there is none.
  std::shared_ptr<DirectChannel> busChannel();

  int timeoutFor(const std::string& busName);
  // With callMutex held: when a call of the element's sent now gives up:
  // after the timeout, later for a listing of many children and for the
  // calls sent behind one.
  Clock::time_point deadlineFor(const ElementRead& n, const char* method);

  Var call(const Element& e, const char* iface, const char* method, GVariant* args, const char* replyType,
           AxError* error);

  // Calls go straight to the application over the private socket it offers
  // (GetApplicationBusAddress), when it offers one: the bus daemon then
  // neither relays nor pays for them, which halves the cost of a walk.
  // Otherwise the accessibility bus carries them.
  struct Route {
    Connection bus;                          // when there is no channel
    std::shared_ptr<DirectChannel> channel;  // straight to the application
    // As the application's toolkit traits say (atspi_toolkit.h).
    bool propertiesOneByOne = false;
    bool hiddenHaveNoPlace = false;
    bool actionsOneByOne = false;
    bool saysWhatShows = true;
  };
  std::map<std::string, std::shared_ptr<DirectChannel>> channelOf;  // guarded by mutex; null: none offered
  std::map<std::string, std::string> toolkitOfBus;                  // guarded by mutex; the ToolkitName
  std::map<std::string, Clock::time_point> toolkitUnansweredAt;     // guarded by mutex

  // The application's ToolkitName ("gtk" for GTK 3, "GTK" for GTK 4, "Qt",
  // "Chromium", ...); nullopt while it has not answered.
  std::optional<std::string> toolkitOf(const std::string& busName);

  // A read of one element, not started, going out by `route`.
  static std::shared_ptr<ElementRead> newRead(const Element& e, bool full, const Route& route,
                                              std::shared_ptr<ReadQueue> queue);
  // The route a read went out by, its application's traits included: the
  // way its children are read too.
  static Route routeOf(const ElementRead& n);

  Clock::time_point lastSweep{};  // guarded by mutex

  // The application's ToolkitName; "" when it has none; nullopt when it
  // did not answer (it is asked again next time).
  static std::optional<std::string> probeToolkit(GDBusConnection* c, const std::string& busName);

  Route routeFor(const std::string& busName);

  // One call over an application's channel, waited for like an element's
  // read.
  Var callOnChannel(const Element& e, const std::shared_ptr<DirectChannel>& channel, const char* iface,
                    const char* method, GVariant* args, const char* replyType, AxError* error);

  // ---- applications ----------------------------------------------------------

  std::optional<Pid> pidOfName(const std::string& name);

  // The registry's applications as (bus name, root path).
  std::vector<std::pair<std::string, std::string>> applications();

  // An application element made before its process registered on the bus
  // stands for its root once it has.
  const Element* resolve(const Element* e, Element& storage);

  std::optional<std::string> busOf(Pid pid);
  // Processes seen on the accessibility bus; kept when the bus restarts.
  std::set<Pid> onBusBefore;  // guarded by mutex
  bool wasOnBus(Pid pid);

  // ---- element reads -----------------------------------------------------------

  // Replies are taken off the connection by a filter on GDBus's own
  // thread: the element's next calls go out from there at once, and the
  // thread that reads wakes only when the element it waits for is
  // complete. (A reply handed to the reading thread's main context for
  // every call cost more than the call itself.) callMutex guards the
  // pending calls and every element read in flight.
  std::mutex callMutex;
  std::condition_variable readDone;
  std::map<std::pair<const void*, guint32>, Pending> pending;
  // Per application, the deadline of the last long call sent to it (a
  // listing of many children): an application answers in order, so the
  // calls sent after it wait behind it and are given as long.
  std::map<std::string, Clock::time_point> longCallDeadlineOfBus;
  bool pumping = false;  // a thread is moving a channel's bytes

  static GDBusMessage* onMessage(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data);

  // With callMutex held: the call a reply on `route` (a connection or a
  // channel) answers, taken out of the table; nullopt when it is not ours.
  std::optional<Pending> claim(const void* route, guint32 replySerial);

  // With callMutex held: a reply that GDBus took (calls over the bus) is
  // recorded; false for any other message.
  bool takeReply(const void* route, GDBusMessage* message);

  // With callMutex held: a reply read off an application's channel. The
  // body is decoded straight into plain values; one-off calls get GDBus's
  // form, which is what call() answers.
  void takeReply(const DirectChannel* route, const wire::Message& message);

  // With callMutex held. A release is no call: it ends the hold start()
  // keeps while the first calls go out.
  void answered(const Pending& p, wire::Value body, AxError error, Var raw = {});

  // ATK lists an element's actions by their localized names ("Click");
  // the names the helper maps are the actions' own ("click"), which
  // GetName gives one call per action. A toolkit translates each own name
  // to one localized name, so what GetName answered once for a localized
  // name serves every later element of the application that lists it:
  // after the first read of an application its action names cost nothing.
  // (An application whose actions are read one by one lists no localized
  // names: each element's own names are asked.)
  // Guarded by callMutex.
  std::map<std::string, std::map<std::string, std::string>> ownActionNamesOfBus;

  // With callMutex held.
  void finish(ElementRead& n);

  // With callMutex held: one call of an element's read. The caller holds a
  // count on the element while it sends several, so a reply that comes at
  // once cannot complete the element early.
  void send(const std::shared_ptr<ElementRead>& n, CallFor what, const char* iface, const char* method, GVariant* args,
            const char* replyType);

  // With callMutex held: the calls made on a connection that closed.
  void fail(const void* connection);

  // With callMutex held: calls whose time is up are answered as timed out.
  void expire();

  // What an element offers is asked for only once its interfaces are
  // known: applications complain about calls on interfaces they lack. The
  // value depends on what the element is: its text, its number, or its
  // checked state (which GetState already brought).
  // With callMutex held.
  bool ask(int phase, const std::shared_ptr<ElementRead>& n);
  // With callMutex held: the calls for the names of an element's actions
  // (the last phase of its read).
  void askActionNames(const std::shared_ptr<ElementRead>& n);

  // With callMutex held.
  void start(const std::shared_ptr<ElementRead>& n, const std::shared_ptr<ReadQueue>& queue);

  // With callMutex held.
  void startWaiting(ReadQueue& q);

  // Starts the element's read if it has not started, and waits until it is
  // complete (every call is bounded by the messaging timeout).
  void await(const std::shared_ptr<ElementRead>& n);

  // The element's read, made now and waited for: a full one (with its
  // children listed only when `children`: GTK 3 takes seconds to list a
  // long list's), or only its children and state.
  std::shared_ptr<ElementRead> fetch(const Element& e, bool full = true, bool children = false);

  // ---- subtree reads -------------------------------------------------------------

  // With callMutex held: a read of an element at `depth` of a subtree read,
  // not started, with what the root's Collection queries know of it.
  static std::shared_ptr<ElementRead> walkRead(const std::shared_ptr<TreeWalk>& walk, const Element& e, int depth,
                                        const Route& route, const std::shared_ptr<const SubtreeFacts>& facts);

  // The elements under root (not root itself) a Collection rule matches,
  // in canonical order: those with one interface (by the short name rules
  // know it by) and one state, each when given, at most `most` of them (0:
  // all). Nullopt when the query failed; `error` says why.
  std::optional<std::vector<Element>> collectionMatches(const Element& root, const char* iface, int state, int most,
                                                        AxError* error);

  // Calls of one method on one element with different arguments, out
  // together where the application has a socket of its own; a failed one
  // is null and sets `error`.
  std::vector<Var> callTogether(const Element& e, const char* iface, const char* method,
                                const std::vector<GVariant*>& args, const char* replyType, AxError* error);
  // Calls of one method on several elements, each with its arguments.
  std::vector<Var> callTogether(const std::vector<std::pair<Element, GVariant*>>& calls, const char* iface,
                                const char* method, const char* replyType, AxError* error);

  // What the application's Collection queries say of the subtree under
  // root: a few calls for the whole subtree instead of two per element.
  // Null when it offers none or one of them failed (then every element is
  // asked on its own).
  // Every query is bounded by `most` elements; a subtree with more is
  // walked instead.
  std::shared_ptr<const SubtreeFacts> factsUnder(const Element& root, std::size_t most);

  platform::AxSubtree readSubtree(const std::vector<Element>& roots, const platform::AxSubtreeQuery& q);

  // Whether an element of a subtree read is on screen: it says so (where
  // its toolkit says what shows), its toolkit does not place it with no
  // size, and what it lies in is on screen.
  bool showing(const ElementRead& n, const platform::AxNodeRecord& record, bool parentShowing);

  // The children on screen of a container that makes its children on
  // demand, found by asking what lies at points across its visible part,
  // row by row: bounded by the screen, not by the children it claims.
  std::vector<AxElement> visibleChildrenOf(const ElementRead& n);

  // The children on screen of a list with more children than its read
  // takes, found by their order: a binary search by index for the first
  // child reaching into `view` (the part of the list its holders leave
  // visible, in screen coordinates), then the children after it until one
  // starts below it. A few dozen lookups instead of listing them all.
  // Nullopt where the children do not lie in order down the list (the
  // search met children without a place): then the caller lists them.
  // Stops short, with what it found, when the application is slow.
  // `scroller`, the scroll area holding the list, tells how far it is
  // scrolled where the list's own place does not (GTK 3 on X11 places a
  // list scrolled past 32,767 pixels at a coordinate that wrapped).
  std::optional<std::vector<AxElement>> childrenInView(const ElementRead& n,
                                                       const std::optional<std::array<int, 4>>& view,
                                                       const std::optional<Element>& scroller);
  // How far a scroll area is scrolled down: the value of its vertical
  // scroll bar (pixels, for GTK 3); nullopt when it has none that says.
  std::optional<double> scrolledDown(const Element& scroller);
  // Every child of a long list, listed in a call of its own (the fallback
  // when childrenInView cannot tell which are on screen).
  std::vector<AxElement> listChildren(const ElementRead& n, AxError* error);

  // Whether an application's Collection queries pay for themselves. Each
  // query walks the whole subtree inside the application, and some
  // toolkits walk some containers slowly (GTK 3 finds each child of a long
  // list by listing them all): such an application answers the two calls
  // per element sooner than the queries. Learned from each read that made
  // them, against the time the read's own calls took; one found not worth
  // it is asked one element at a time for a while.
  struct FactsVerdict {
    bool worth = true;
    Clock::time_point at;
    // What one call of the application's cost its last walk.
    Clock::duration perCall{};
  };
  std::map<std::string, FactsVerdict> factsVerdictOfBus;  // guarded by mutex
  void judgeFacts(const std::string& busName, Clock::duration factsTime, std::size_t covered, Clock::duration walkTime,
                  std::size_t walkCalls);

  // ---- where an application's coordinates start -----------------------------

  // GTK 4 gives every extent relative to the element's top-level window,
  // whatever coordinate type is asked for: it does not know where the
  // window manager put the window. Such an application's elements are put
  // on screen through the client window their top-level element stands for.
  std::unordered_map<std::string, Element> parentOf;  // guarded by mutex; only such applications' elements
  // Where an anchor's extents go on screen: root = origin + scale × extent.
  // Toolkits that draw at a scale of their own (GDK_SCALE, QT_SCALE_FACTOR,
  // a settings daemon's scaling) answer extents in their own logical
  // pixels; every frame, hit test and synthesized event is in root pixels.
  struct Origin {
    std::optional<Placement> at;  // nullopt: the anchor's surface is not on screen
    Clock::time_point takenAt;
  };
  std::map<std::string, Origin> originOfTop;  // guarded by mutex; by top-level element
  // An application's scale, learned from its windows against their
  // accessible top-levels; learned again after a while, since windows come,
  // go and move between screens.
  struct Scale {
    double factor = 1;
    Clock::time_point takenAt;
  };
  std::map<std::string, Scale> scaleOfBus;  // guarded by mutex

  // The major version of a GTK application's toolkit, asked once over the
  // bus (not through routeFor, which asks this); 0 when unknown. One that
  // did not answer is asked again after a while, not on every call.
  std::map<std::string, int> gtkMajorOfBus;                        // guarded by mutex
  std::map<std::string, Clock::time_point> versionUnansweredAt;  // guarded by mutex

  int gtkMajor(const std::string& busName, const Connection& c);

  // The GTK major version of an application whose toolkit is GTK; 0 for
  // any other.
  int gtkMajorIfGtk(const std::string& busName, const std::string& toolkit, const Connection& c);

  // What the application's toolkit makes of AT-SPI.
  ToolkitTraits traitsOf(const std::string& busName);

  bool windowRelative(const std::string& busName) { return traitsOf(busName).windowRelativeExtents; }

  // A walk lists children before it asks where they are: remembering whose
  // children they are spares a call per element to find their window.
  void noteChildren(const Element& parent, const std::vector<AxElement>& kids);

  // The element's parent, remembered or asked for; nullopt for the root or
  // when the application does not say.
  std::optional<Element> parentOfElement(const Element& e);

  // The element that places the element on screen: the nearest popup
  // (a popover or a menu, a surface of its own) it lies in, else its
  // top-level window (the child of the application's root). Nullopt for
  // the root itself or when the way up breaks. Known from the role alone,
  // so it is remembered.
  struct Anchor {
    Element element;
    bool popup = false;
  };
  std::unordered_map<std::string, Anchor> anchorOf;  // guarded by mutex; cleared with parentOf

  std::optional<Anchor> anchorFor(const Element& e, const std::string* roleName = nullptr);

  // Where the anchor's content is on screen, from the application's
  // surfaces at the application's scale: a popup by its size among the
  // popups, a top-level window by the surface its size fits best (a title
  // match first). Nullopt when none fits: it is not on screen.
  std::optional<Placement> placeOf(const Anchor& anchor, const std::vector<ClientSurface>& surfaces, double scale);

  double scaleOf(const std::string& busName);

  // Where the element's extents go on screen. Applications that give
  // screen coordinates at scale one need nothing; scaled ones are placed
  // through the surface of their top-level (a toolkit scales each screen
  // from its own corner), else from the screen's origin. Applications that
  // give window coordinates are placed through the surface the element is
  // drawn on; nullopt when that surface is not on screen.
  std::optional<Placement> originOf(const Element& e, const std::string* roleName = nullptr);

  // The element's extents on screen; nullopt when unknown.
  std::optional<std::array<int, 4>> screenExtents(const ElementRead& n);

  // An element that gives no place in screen coordinates placed by its
  // place in its window (GetExtents in window coordinates) and where that
  // window is: one call for the element, and for its anchor (remembered
  // as long as other origins) its place in window and screen coordinates,
  // else the surface that fits it.
  std::optional<std::array<int, 4>> placedByWindow(const ElementRead& n);
  std::optional<std::array<int, 4>> windowPlaceOf(const ElementRead& n);
  std::optional<Placement> windowOriginOf(const Anchor& anchor);

  // ---- selection -----------------------------------------------------------------

  // Selects (or deselects) an element through its container, as a click
  // or a ctrl-click on it would: the container's selection by the
  // element's index, else the row of a table's cell; then the element
  // takes the focus, as under a pointer. Success only when the element
  // then reads as selected (or not): toolkits answer true for selections
  // they did not make.
  AxError select(const Element& e, bool on);

  // An item of a combo box's list: the combo box, the element that holds
  // the item (the combo box, or the menu or list it pops up), the item's
  // index there and its name, and what holds the combo box's choice as its
  // selection: the combo box itself (GTK 3), the list it pops up
  // (Firefox's <select>), or nothing (Qt: a combo box whose name is its
  // choice).
  struct ComboItem {
    Element combo, holder;
    gint32 index = -1;
    std::optional<Element> chooser;
    std::string itemName;
  };
  // Nullopt for an element that is no combo box's item. About seven calls.
  std::optional<ComboItem> comboItemOf(const Element& item);
  // Whether the combo box has the item as its choice: by the selection
  // that holds it, else by its name.
  bool chosen(const ComboItem& c);
  // Waits, briefly, for the combo box to have the item as its choice.
  bool becomesChosen(const ComboItem& c);
  // Makes the item the combo box's choice through what chooses; success
  // only once the combo box has it.
  AxError choose(const ComboItem& c);
  // The container's selection set to the items (children of it, or of the
  // menu or list a combo box pops up): success once it holds them.
  AxError selectChildren(const Element& container, const std::vector<AxElement>& items);
  std::optional<gint32> indexInParent(const Element& e, AxError* error);
  bool childSelected(const Element& container, gint32 index);
  // Its name, in one call; nullopt when it does not answer one.
  std::optional<std::string> nameOf(const Element& e);
  // How many children the container's selection holds; nullopt when it
  // does not say.
  std::optional<gint32> selectedCount(const Element& container, AxError* error);

  // ---- attributes --------------------------------------------------------------

  static AxValue errorValue(AxError code) { return platform::AxErrorValue{code}; }

  AxValue valueOf(const ElementRead& n, std::string_view name);

  // The application's top-level elements, read afresh.
  // failure (when given) is set to why the application's children could
  // not be listed; left alone when they were.
  std::vector<AxElement> topLevelsOf(const Element& app, AxError* failure = nullptr);

  // The roles and states of several elements, their calls out together.
  std::vector<std::shared_ptr<ElementRead>> identities(const std::vector<AxElement>& elements);

  // Whether a top-level of a role other than a window's is on screen: it
  // says it is showing or visible, and it has a place of some size on
  // screen (for a toolkit that places by window, a surface that shows it).
  bool onScreen(const ElementRead& top);

  // The application's windows (its top-levels with a window's role, and
  // those of any other role that are on screen), each with the read of its
  // role and state.
  std::vector<std::pair<AxElement, std::shared_ptr<ElementRead>>> windowReadsOf(const Element& app,
                                                                                 AxError* failure = nullptr);

  // The application's windows; a listing cut short (the application quit
  // or stopped answering during it) fails rather than answer fewer.
  platform::AxResult<std::vector<AxElement>> windowsOf(const Element& app);

  std::optional<AxElement> activeWindowOf(const Element& app);

  // Whether the object answers Collection queries. Asked first, because
  // Qt answers a call on an interface it lacks as if the object were gone.
  bool offersCollection(const Element& e);

  // The focused element under an application's root, found by the
  // application itself (one Collection query instead of a walk).
  // The focused element, found by walking down from the root a level at a
  // time, reading only states and children, into what is shown; for
  // applications without Collection queries (GTK 4, Qt).
  std::optional<Element> focusedByWalk(const Element& root);

  // Whether the element answers its state with this one on (one call).
  bool hasState(const Element& e, int state);
  // The focused element: the one the focus events name when its state
  // agrees, else found by the application (and then remembered).
  platform::AxResult<AxValue> focusedUnder(const Element& root);

  std::optional<std::vector<AxElement>> membersOf(const AxElement& root, std::int64_t limit);

  Connection sessionConnection();

  platform::AxResult<AxValue> selectedText(const Element& e);

  // The element the application says labels e (its first LABELLED_BY
  // relation); noValue when it names none.
  platform::AxResult<AxValue> labelOf(const Element& e);

  // The children its selection holds (a combo box's choice, a list's
  // chosen rows), at most kMostSelectedChildren; noValue without a
  // selection.
  platform::AxResult<AxValue> selectedChildrenOf(const Element& e);

  // Attributes that are not a property of one element's read.
  std::optional<platform::AxResult<AxValue>> special(const Element& e, const std::string& name);
};

}  // namespace tessel::atspi
