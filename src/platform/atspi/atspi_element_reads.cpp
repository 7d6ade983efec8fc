// An element's read, built in phases as its replies arrive, and the reads
// built on it: structures of several elements, the level-by-level walk for
// the focused element, and the machinery of subtree walks.
#include <algorithm>
#include <functional>

#include "platform/atspi/atspi_reads.h"

namespace tessel::atspi {

std::shared_ptr<ElementRead> ReadEngine::newRead(const Element& e, bool full, const Route& route,
                                                 std::shared_ptr<ReadQueue> queue) {
  auto n = std::make_shared<ElementRead>();
  n->bus = e.bus;
  n->path = e.path;
  n->full = full;
  n->connection = route.bus;
  n->channel = route.channel;
  n->oneByOne = route.propertiesOneByOne;
  n->hiddenHaveNoPlace = route.hiddenHaveNoPlace;
  n->saysWhatShows = route.saysWhatShows;
  n->actionsOneByOne = route.actionsOneByOne;
  n->timeoutMs = route.timeoutMs;
  n->queue = std::move(queue);
  return n;
}

Route ReadEngine::routeOf(const ElementRead& n) {
  Route r{n.connection, n.channel, n.oneByOne, n.hiddenHaveNoPlace};
  r.actionsOneByOne = n.actionsOneByOne;
  r.saysWhatShows = n.saysWhatShows;
  r.timeoutMs = n.timeoutMs;
  return r;
}

std::shared_ptr<ElementRead> ReadEngine::walkRead(const std::shared_ptr<TreeWalk>& walk, const Element& e, int depth,
                                                  const Route& route,
                                                  const std::shared_ptr<const SubtreeFacts>& facts) {
  auto n = newRead(e, walk->full, route, walk->queue);
  n->walk = walk;
  n->depth = depth;
  n->wantChildren = depth + 1 < walk->maxDepth;
  n->wantShown = walk->full;
  n->mostListed = walk->full ? walk->nodeLimit : 0;
  n->facts = facts;
  if (!walk->full) {
    n->knownStates = 0;  // a count looks at no state
  } else if (facts) {
    std::string key = e.key();
    if (auto it = facts->interfaces.find(key); it != facts->interfaces.end()) {
      n->knownInterfaces = it->second;
      auto st = facts->states.find(key);
      n->knownStates = st == facts->states.end() ? 0 : st->second;
    }
  }
  return n;
}

// ---- phases of a read ----------------------------------------------------------

bool ReadEngine::ask(Calls& c, int phase, const std::shared_ptr<ElementRead>& n) {
  // Held while the calls go out: one that fails at once must not
  // complete the element under us.
  ++n->pending;
  if (phase == 2) {
    // Leaves (half of a list's elements) need no call for their children.
    // A container that makes its children on demand is never asked for
    // them all: the walk finds the ones on screen.
    if (n->wantChildren && n->childCount() != 0 && !n->childrenOnScreenOnly())
      send(c, n, CallFor::replyOf(kChildren), kAccessible, "GetChildren", nullptr, "(a(so))");
    if (n->has(kComponent) && (!n->hiddenHaveNoPlace || n->state(atspi::State::showing))) {
      send(c, n, CallFor::replyOf(kExtents), kComponent, "GetExtents", g_variant_new("(u)", kCoordScreen), "((iiii))");
    }
    if (n->has(kAction) && n->actionsOneByOne) {
      send(c, n, CallFor::replyOf(kActions), kProperties, "Get", g_variant_new("(ss)", kAction, "NActions"), "(v)");
    } else if (n->has(kAction)) {
      send(c, n, CallFor::replyOf(kActions), kAction, "GetActions", nullptr, "(a(sss))");
    }
    platform::AxRole role = n->role();
    // A cell's value is the text it shows: a spreadsheet's cells also
    // answer a number, 0 for an empty cell or one holding text.
    if ((atspi::isTextRole(role) || role == platform::AxRoles::cell) && n->has(kText)) {
      send(c, n, CallFor::valueCall(), kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    } else if (n->has(kValue) && !atspi::isToggleRole(role)) {
      send(c, n, CallFor::valueCall(), kProperties, "Get", g_variant_new("(ss)", kValue, "CurrentValue"), "(v)");
    }
    // What names a control without a name of its own: one call, for the
    // few elements that are such controls.
    if (n->wantShown && labelledControl(role) && n->nameless())
      send(c, n, CallFor::replyOf(kRelations), kAccessible, "GetRelationSet", nullptr, "(a(ua(so)))");
    // The length of the text it shows; the text follows once it is known.
    if (n->wantsShownText())
      send(c, n, CallFor::replyOf(kCharacterCount), kProperties, "Get", g_variant_new("(ss)", kText, "CharacterCount"),
           "(v)");
  } else if (phase == 3) {
    // Asked by its length and never past it: Firefox answers nothing for
    // an end beyond the text, GTK 4 reads "to the end" (-1) as nothing,
    // and a terminal or a document may hold far more than a record takes.
    if (int count = n->characterCount(); count > 0) {
      auto end = static_cast<gint32>(std::min<std::int64_t>(count, platform::kMostRecordText));
      send(c, n, CallFor::replyOf(kShownText), kText, "GetText", g_variant_new("(ii)", 0, end), "(s)");
    }
    askActionNames(c, n);
  }
  return --n->pending > 0;
}

void ReadEngine::askActionNames(Calls& c, const std::shared_ptr<ElementRead>& n) {
  if (n->actionsOneByOne) {
    // Counted, then each own name by its index: a name that does not
    // arrive stays empty, so the others keep the index DoAction takes.
    n->actionNames.assign(std::min(n->actionCount(), kMostActions), std::string());
    for (std::size_t i = 0; i < n->actionNames.size(); ++i)
      send(c, n, CallFor::nameOfAction(i), kAction, "GetName", g_variant_new("(i)", static_cast<gint32>(i)), "(s)");
  } else {
    // The names the actions are known by in every language; the
    // localized ones stand in for any that do not arrive.
    n->localizedNames = n->localizedActions();
    n->actionNames = n->localizedNames;
    const auto& known = c.ownActionNamesOfBus[n->bus];
    for (std::size_t i = 0; i < n->actionNames.size(); ++i) {
      if (auto it = known.find(n->localizedNames[i]); it != known.end()) {
        n->actionNames[i] = it->second;
      } else {
        send(c, n, CallFor::nameOfAction(i), kAction, "GetName", g_variant_new("(i)", static_cast<gint32>(i)), "(s)");
      }
    }
  }
}

void ReadEngine::start(Calls& c, const std::shared_ptr<ElementRead>& n, const std::shared_ptr<ReadQueue>& queue) {
  n->started = true;
  n->phase = 1;
  n->startedAt = Clock::now();
  n->deadline = n->startedAt;
  n->queue = queue;
  ++queue->inFlight;
  if (!n->connection && !n->channel) {
    n->error.fill(E::cannotComplete);
    finish(c, *n);
    return;
  }
  ++n->pending;  // held while the first calls go out
  if (!n->full) {
    if (n->wantChildren) send(c, n, CallFor::replyOf(kChildren), kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!n->knownStates) send(c, n, CallFor::replyOf(kState), kAccessible, "GetState", nullptr, "(au)");
    if (n->wantRole) send(c, n, CallFor::replyOf(kRole), kAccessible, "GetRoleName", nullptr, "(s)");
  } else {
    if (n->oneByOne) {
      for (auto [which, name] : {std::pair{kName, "Name"}, {kDescription, "Description"}, {kChildCount, "ChildCount"}})
        send(c, n, CallFor::replyOf(which), kProperties, "Get", g_variant_new("(ss)", kAccessible, name), "(v)");
    } else {
      send(c, n, CallFor::replyOf(kProps), kProperties, "GetAll", g_variant_new("(s)", kAccessible), "(a{sv})");
    }
    send(c, n, CallFor::replyOf(kRole), kAccessible, "GetRoleName", nullptr, "(s)");
    if (!n->knownStates) send(c, n, CallFor::replyOf(kState), kAccessible, "GetState", nullptr, "(au)");
    if (!n->knownInterfaces) send(c, n, CallFor::replyOf(kIfaces), kAccessible, "GetInterfaces", nullptr, "(as)");
  }
  answered(c, Pending{n, CallFor::holdReleased(), "", {}}, {}, E::success);
}

void ReadEngine::startWaiting(Calls& c, ReadQueue& q) {
  while (q.inFlight < kInFlightElements && !q.waiting.empty()) {
    auto n = q.waiting.front();
    q.waiting.pop_front();
    if (!n->started) start(c, n, n->queue);
  }
}

void ReadEngine::finish(Calls& c, ElementRead& n) {
  n.complete = true;
  if (n.awaited) readDone_.notify_all();
  if (!n.queue) return;
  --n.queue->inFlight;
  if (n.walk && !n.walk->ended && n.wantChildren && n.error[kRole] == E::success && n.reply[kChildren]) {
    TreeWalk& w = *n.walk;
    for (const auto& child : n.children()) {
      if (w.reads.size() >= w.readAhead) break;
      const Element* e = asElement(child);
      std::string key = e->key();
      if (w.reads.count(key)) continue;
      auto read = walkRead(n.walk, *e, n.depth + 1, routeOf(n), n.facts);
      w.reads.emplace(std::move(key), read);
      w.queue->waiting.push_back(std::move(read));
    }
  }
  startWaiting(c, *n.queue);
}

// ---- reads waited for ----------------------------------------------------------

std::shared_ptr<ElementRead> ReadEngine::fetch(const Element& e, bool full, bool children) {
  auto n = newRead(e, full, bus_.routeFor(e.bus), std::make_shared<ReadQueue>());
  n->wantChildren = !full || children;
  await(n);
  return n;
}

std::vector<std::shared_ptr<ElementRead>> ReadEngine::startStructures(
    const std::vector<Element>& elements, const std::function<const Route&(const Element&)>& routeOf,
    const std::shared_ptr<ReadQueue>& queue, bool role, bool children) {
  std::vector<std::shared_ptr<ElementRead>> reads;
  auto calls = calls_.lock();
  for (const auto& e : elements) {
    auto n = newRead(e, false, routeOf(e), queue);
    n->wantChildren = children;
    n->wantRole = role;
    reads.push_back(n);
    queue->waiting.push_back(std::move(n));
  }
  startWaiting(*calls, *queue);
  return reads;
}

std::vector<std::shared_ptr<ElementRead>> ReadEngine::identities(const std::vector<AxElement>& elements) {
  std::map<std::string, Route> routes;
  std::vector<Element> asked;
  for (const auto& element : elements) {
    const Element* e = asElement(element);
    if (!routes.count(e->bus)) routes[e->bus] = bus_.routeFor(e->bus);
    asked.push_back(*e);
  }
  auto reads = startStructures(
      asked, [&](const Element& e) -> const Route& { return routes[e.bus]; }, std::make_shared<ReadQueue>(), true,
      false);
  for (const auto& n : reads) await(n);
  return reads;
}

std::vector<AxElement> ReadEngine::topLevelsOf(const Element& app, AxError* failure) {
  auto root = fetch(app, false);
  if (root->error[kChildren] != E::success) {
    if (failure) *failure = root->error[kChildren];
    return {};
  }
  return root->children();
}

std::vector<AxElement> ReadEngine::listChildren(const ElementRead& n, AxError* error) {
  auto listing = newRead(Element(n.bus, n.path), false, bus_.routeFor(n.bus), std::make_shared<ReadQueue>());
  listing->knownStates = 0;  // the children only
  listing->expectedChildren = n.childCount();
  await(listing);
  *error = listing->error[kChildren];
  return listing->children();
}

std::optional<Element> ReadEngine::focusedByWalk(const Element& root) {
  // Everything under the root goes out by the root's route.
  const Route route = bus_.routeFor(root.bus);
  auto routeOf = [&](const Element&) -> const Route& { return route; };
  auto queue = std::make_shared<ReadQueue>();
  std::vector<Element> level{root};
  int visited = 0;
  for (int depth = 0; depth < kDeepestHit && !level.empty() && visited < kFocusWalkLimit; ++depth) {
    auto reads = startStructures(level, routeOf, queue, false, true);
    std::vector<Element> next;
    for (const auto& n : reads) {
      await(n);
      ++visited;
      if (depth > 0) {
        if (n->error[kState] != E::success) continue;
        if (n->state(atspi::State::focused)) return Element(n->bus, n->path);
        if (!n->state(atspi::State::showing) && !n->state(atspi::State::visible)) continue;
      }
      for (const auto& child : n->children())
        if (const Element* c = asElement(child)) next.push_back(*c);
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// ---- subtree walks -------------------------------------------------------------

std::shared_ptr<TreeWalk> ReadEngine::beginWalk(int maxDepth, bool full, std::size_t readAhead,
                                                std::int64_t nodeLimit) {
  auto walk = std::make_shared<TreeWalk>();
  walk->maxDepth = maxDepth;
  walk->full = full;
  walk->readAhead = readAhead;
  walk->nodeLimit = nodeLimit;
  return walk;
}

std::vector<std::shared_ptr<ElementRead>> ReadEngine::startRoots(
    const std::shared_ptr<TreeWalk>& walk,
    const std::vector<std::pair<Element, std::shared_ptr<const SubtreeFacts>>>& roots) {
  std::map<std::string, Route> routes;
  for (const auto& [root, facts] : roots)
    if (!routes.count(root.bus)) routes[root.bus] = bus_.routeFor(root.bus);
  std::vector<std::shared_ptr<ElementRead>> reads;
  auto calls = calls_.lock();
  for (const auto& [root, facts] : roots) {
    auto n = walkRead(walk, root, 0, routes[root.bus], facts);
    walk->reads.emplace(root.key(), n);
    reads.push_back(n);
  }
  for (const auto& n : reads) walk->queue->waiting.push_back(n);
  startWaiting(*calls, *walk->queue);
  return reads;
}

std::vector<std::shared_ptr<ElementRead>> ReadEngine::childReads(const std::shared_ptr<TreeWalk>& walk,
                                                                 const ElementRead& parent,
                                                                 const std::vector<AxElement>& kids) {
  std::vector<std::shared_ptr<ElementRead>> out(kids.size());
  auto calls = calls_.lock();
  bool started = false;
  // From the last: those not read ahead go to the front of the queue, the
  // first child foremost.
  for (std::size_t i = kids.size(); i-- > 0;) {
    const Element* e = asElement(kids[i]);
    std::string key = e->key();
    auto found = walk->reads.find(key);
    if (found == walk->reads.end()) {
      // Beyond what was read ahead: read now.
      auto c = walkRead(walk, *e, parent.depth + 1, routeOf(parent), parent.facts);
      found = walk->reads.emplace(std::move(key), c).first;
      walk->queue->waiting.push_front(c);
      started = true;
    }
    out[i] = found->second;
  }
  if (started) startWaiting(*calls, *walk->queue);
  return out;
}

std::size_t ReadEngine::endWalk(const std::shared_ptr<TreeWalk>& walk) {
  // What was read ahead and not visited is not read further.
  auto calls = calls_.lock();
  walk->ended = true;
  walk->queue->waiting.clear();
  return walk->calls;
}

// ---- Collection queries --------------------------------------------------------

bool ReadEngine::offersCollection(const Element& e) {
  auto n = fetch(e);
  return n->first() == E::success && n->has(kCollection);
}

// The arguments of a Collection query: elements with one interface (by the
// short name rules know it by) and one state, each when given, at most
// `most` of them (0: all), in canonical order.
GVariant* ReadEngine::collectionQuery(const char* iface, int state, int most) {
  GVariantBuilder states, attributes, roles, interfaces;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  if (state >= 0) {
    g_variant_builder_add(&states, "i", state < 32 ? static_cast<gint32>(1u << state) : 0);
    g_variant_builder_add(&states, "i", state >= 32 ? static_cast<gint32>(1u << (state - 32)) : 0);
  }
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
  if (iface) g_variant_builder_add(&interfaces, "s", iface);
  constexpr int kMatchAll = 1, kSortCanonical = 1;
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, &attributes, kMatchAll, &roles, kMatchAll,
                                 &interfaces, kMatchAll, FALSE);
  return g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, static_cast<guint32>(kSortCanonical), most, TRUE);
}

// The elements a Collection query's reply lists.
std::vector<Element> ReadEngine::listedIn(const Var& reply, const Element& root) {
  std::vector<Element> out;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(a(so))", &it);
  const gchar *bus, *path;
  while (g_variant_iter_loop(it, "(&s&o)", &bus, &path))
    if (std::string_view(path) != kNullPath) out.emplace_back(*bus ? bus : root.bus.c_str(), path);
  g_variant_iter_free(it);
  return out;
}

std::optional<std::vector<Element>> ReadEngine::collectionMatches(const Element& root, const char* iface, int state,
                                                                  int most, AxError* error) {
  auto reply = call(root, kCollection, "GetMatches", collectionQuery(iface, state, most), "(a(so))", error);
  if (!reply) return std::nullopt;
  return listedIn(reply, root);
}

}  // namespace tessel::atspi
