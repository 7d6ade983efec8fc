#pragma once
// Element reads as pipelined calls, and the machinery of subtree walks.
//
// Replies are taken off the connection by a filter on GDBus's own thread
// (and off an application's channel by whichever waiting thread pumps it):
// the element's next calls go out from there at once, and the thread that
// reads wakes only when the element it waits for is complete. (A reply
// handed to the reading thread's main context for every call cost more
// than the call itself.)
//
// One leaf lock, the call lock, guards the calls in flight and every
// element read in flight (each ElementRead and TreeWalk it reaches): the
// operations that need it held take its guarded Calls as their first
// argument. It is let go while a thread waits for replies, and never held
// across a call of the bus (atspi_bus.h) or a one-off call.
//
// atspi_calls.cpp sends calls (an element read's and one-off ones), takes
// their replies and waits for them; atspi_element_reads.cpp builds an
// element's read in phases, the reads built on it, walks and Collection
// queries.

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "platform/atspi/atspi_bus.h"
#include "platform/atspi/atspi_element.h"
#include "platform/atspi/atspi_element_read.h"

namespace tessel::atspi {

class ReadEngine {
 public:
  explicit ReadEngine(AtspiBus& bus) : bus_(bus) {}
  // Takes its filters off the connections it watched.
  ~ReadEngine();
  ReadEngine(const ReadEngine&) = delete;
  ReadEngine& operator=(const ReadEngine&) = delete;

  // Takes the replies to our calls off a new bus connection.
  void watch(GDBusConnection* connection);
  // Of these channels, the names of those whose application has gone: their
  // sockets are let go and the calls waiting on them fail as vanished.
  std::vector<std::string> dropGone(const AtspiBus::Channels& channels, const std::string& keep);

  // ---- one-off calls -------------------------------------------------------------

  // One call to the element's application, waited for like an element's
  // read; null on failure, with `error` set.
  Var call(const Element& e, const char* iface, const char* method, GVariant* args, const char* replyType,
           AxError* error);
  // Calls of one method on one element with different arguments, out
  // together where the application has a socket of its own; a failed one
  // is null and sets `error`.
  std::vector<Var> callTogether(const Element& e, const char* iface, const char* method,
                                const std::vector<GVariant*>& args, const char* replyType, AxError* error);
  // Calls of one method on several elements, each with its arguments.
  std::vector<Var> callTogether(const std::vector<std::pair<Element, GVariant*>>& calls, const char* iface,
                                const char* method, const char* replyType, AxError* error);
  // Whether the element answers its state with this one on (one call).
  bool hasState(const Element& e, int state);

  // ---- element reads -------------------------------------------------------------

  // The element's read, made now and waited for: a full one (with its
  // children listed only when `children`: GTK 3 takes seconds to list a
  // long list's), or only its children and state.
  std::shared_ptr<ElementRead> fetch(const Element& e, bool full = true, bool children = false);
  // The roles and states of several elements, their calls out together.
  std::vector<std::shared_ptr<ElementRead>> identities(const std::vector<AxElement>& elements);
  // The application's top-level elements, read afresh. `failure` (when
  // given) is set to why the application's children could not be listed;
  // left alone when they were.
  std::vector<AxElement> topLevelsOf(const Element& app, AxError* failure = nullptr);
  // Every child of a long list, listed in a call of its own (the fallback
  // when the children on screen cannot be told apart).
  std::vector<AxElement> listChildren(const ElementRead& n, AxError* error);
  // The focused element, found by walking down from the root a level at a
  // time, reading only states and children, into what is shown; for
  // applications without Collection queries (GTK 4, Qt).
  std::optional<Element> focusedByWalk(const Element& root);

  // ---- Collection queries ------------------------------------------------------

  // Whether the object answers Collection queries. Asked first, because
  // Qt answers a call on an interface it lacks as if the object were gone.
  bool offersCollection(const Element& e);
  // The elements under root (not root itself) a Collection rule matches,
  // in canonical order: those with one interface (by the short name rules
  // know it by) and one state, each when given, at most `most` of them (0:
  // all). Nullopt when the query failed; `error` says why.
  std::optional<std::vector<Element>> collectionMatches(const Element& root, const char* iface, int state, int most,
                                                        AxError* error);
  // The query's arguments and its reply's elements, for queries sent
  // together (callTogether).
  static GVariant* collectionQuery(const char* iface, int state, int most);
  static std::vector<Element> listedIn(const Var& reply, const Element& root);

  // ---- subtree walks -------------------------------------------------------------

  // A walk in flight reads each element's children as soon as the element
  // is read (within its depth, and at most `readAhead` reads in all), so
  // the caller, which visits in pre-order, finds the next ones ready.
  std::shared_ptr<TreeWalk> beginWalk(int maxDepth, bool full, std::size_t readAhead, std::int64_t nodeLimit);
  // The roots' reads, started: each with the route of its application and
  // what its Collection queries said of its subtree (null: nothing).
  std::vector<std::shared_ptr<ElementRead>> startRoots(
      const std::shared_ptr<TreeWalk>& walk,
      const std::vector<std::pair<Element, std::shared_ptr<const SubtreeFacts>>>& roots);
  // The reads of a visited element's children, in order: those read ahead,
  // and any beyond them started now, ahead of the rest.
  std::vector<std::shared_ptr<ElementRead>> childReads(const std::shared_ptr<TreeWalk>& walk, const ElementRead& parent,
                                                       const std::vector<AxElement>& kids);
  // Starts the read if it has not started, and waits until it is complete
  // (every call is bounded by the messaging timeout).
  void await(const std::shared_ptr<ElementRead>& n);
  // Nothing more is read for the walk; answers the calls its reads sent.
  std::size_t endWalk(const std::shared_ptr<TreeWalk>& walk);

 private:
  // What the call lock guards (beside the element reads in flight).
  struct Calls {
    std::map<std::pair<const void*, guint32>, Pending> pending;
    // Per application, the deadline of the last long call sent to it (a
    // listing of many children): an application answers in order, so the
    // calls sent after it wait behind it and are given as long.
    std::map<std::string, Clock::time_point> longCallDeadlineOfBus;
    bool pumping = false;  // a thread is moving a channel's bytes
    // ATK lists an element's actions by their localized names ("Click");
    // the names the helper maps are the actions' own ("click"), which
    // GetName gives one call per action. A toolkit translates each own
    // name to one localized name, so what GetName answered once for a
    // localized name serves every later element of the application that
    // lists it: after the first read of an application its action names
    // cost nothing. (An application whose actions are read one by one
    // lists no localized names: each element's own names are asked.)
    std::map<std::string, std::map<std::string, std::string>> ownActionNamesOfBus;
  };
  using Locked = Guarded<Calls>::Locked;

  // A read of one element, not started, going out by `route`.
  static std::shared_ptr<ElementRead> newRead(const Element& e, bool full, const Route& route,
                                              std::shared_ptr<ReadQueue> queue);
  // The route a read went out by, its application's traits included: the
  // way its children are read too.
  static Route routeOf(const ElementRead& n);
  // A read of an element at `depth` of a walk, not started, with what the
  // root's Collection queries know of it.
  static std::shared_ptr<ElementRead> walkRead(const std::shared_ptr<TreeWalk>& walk, const Element& e, int depth,
                                               const Route& route, const std::shared_ptr<const SubtreeFacts>& facts);

  // One call over the channel of an application's route, waited for like
  // an element's read.
  Var callOnChannel(const Element& e, const Route& route, const char* iface, const char* method, GVariant* args,
                    const char* replyType, AxError* error);
  // A one-off call sent (the read waited for answers it).
  void sendOneOff(Calls& c, const std::shared_ptr<ElementRead>& n, const char* iface, const char* method,
                  GVariant* args, const char* replyType);

  static GDBusMessage* onMessage(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data);
  // The call a reply on `route` (a connection or a channel) answers, taken
  // out of the table; nullopt when it is not ours.
  static std::optional<Pending> claim(Calls& c, const void* route, guint32 replySerial);
  // A reply that GDBus took (calls over the bus) is recorded; false for
  // any other message.
  bool takeReply(Calls& c, const void* route, GDBusMessage* message);
  // A reply read off an application's channel. The body is decoded
  // straight into plain values; one-off calls get GDBus's form, which is
  // what call() answers.
  void takeReply(Calls& c, const DirectChannel* route, const wire::Message& message);
  // A release is no call: it ends the hold start() keeps while the first
  // calls go out.
  void answered(Calls& c, const Pending& p, wire::Value body, AxError error, Var raw = {});
  void finish(Calls& c, ElementRead& n);
  // When a call of the element's sent now gives up: after the timeout,
  // later for a listing of many children and for the calls sent behind
  // one.
  Clock::time_point deadlineFor(Calls& c, const ElementRead& n, const char* method);
  // One call of an element's read. The caller holds a count on the element
  // while it sends several, so a reply that comes at once cannot complete
  // the element early.
  void send(Calls& c, const std::shared_ptr<ElementRead>& n, CallFor what, const char* iface, const char* method,
            GVariant* args, const char* replyType);
  // The calls made on a connection that closed.
  void fail(Calls& c, const void* connection);
  // Calls whose time is up are answered as timed out.
  void expire(Calls& c);
  // What an element offers is asked for only once its interfaces are
  // known: applications complain about calls on interfaces they lack. The
  // value depends on what the element is: its text, its number, or its
  // checked state (which GetState already brought).
  bool ask(Calls& c, int phase, const std::shared_ptr<ElementRead>& n);
  // The calls for the names of an element's actions (the last phase of its
  // read).
  void askActionNames(Calls& c, const std::shared_ptr<ElementRead>& n);
  void start(Calls& c, const std::shared_ptr<ElementRead>& n, const std::shared_ptr<ReadQueue>& queue);
  void startWaiting(Calls& c, ReadQueue& q);
  // The reads of several elements' structure (their role when `role`,
  // their children when `children`, and their state), out together on one
  // queue, each by the route `routeOf` gives it.
  std::vector<std::shared_ptr<ElementRead>> startStructures(const std::vector<Element>& elements,
                                                            const std::function<const Route&(const Element&)>& routeOf,
                                                            const std::shared_ptr<ReadQueue>& queue, bool role,
                                                            bool children);

  AtspiBus& bus_;
  // The connections whose replies the filter takes, with its id on each.
  Guarded<std::vector<std::pair<Connection, guint>>> watched_;
  Guarded<Calls> calls_;
  std::condition_variable readDone_;
};

}  // namespace tessel::atspi
