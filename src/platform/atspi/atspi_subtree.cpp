// Subtree reads as node records, and the Collection queries that spare
// them calls.
#include "platform/atspi/atspi_subtree.h"

#include <algorithm>
#include <string_view>

#include "base/log.h"

namespace tessel::atspi {
namespace {

// Characters (code points) in UTF-8 text.
std::int64_t characters(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool SubtreeReader::queriesShunned(const std::string& busName) {
  return verdicts_.with([&](Verdicts& v) {
    auto it = v.find(busName);
    return it != v.end() && !it->second.worth && Clock::now() - it->second.at < kFactsVerdictLifetime;
  });
}

std::shared_ptr<const SubtreeFacts> SubtreeReader::factsUnder(const Element& root, std::size_t most) {
  if (queriesShunned(root.bus) || !reads_.offersCollection(root)) return nullptr;
  // Every element under root first: what that one query cost tells whether
  // the others (each walks the subtree as long) cost less than the two
  // calls per element they spare, at what a call of this application cost
  // before (or a modest guess).
  const Clock::duration perCall = verdicts_.with([&](Verdicts& v) {
    auto it = v.find(root.bus);
    return it != v.end() && it->second.perCall.count() > 0 ? it->second.perCall : kGuessedCallCost;
  });
  AxError error = E::success;
  const auto rest = kFactInterfaces.size() + kFactStates.size();
  // Never a query for everything: an application walks its whole tree for
  // one (a spreadsheet every cell of its sheet, for seconds), and GTK 3
  // pays for each of a long list's children with a walk of the list. A
  // small query first tells what the application's walk costs: if a whole
  // read's worth at that rate would cost more than the calls it spares,
  // the subtree is walked instead and the application is not asked again
  // for a while.
  most = std::min<std::size_t>(most, 1u << 20);
  auto notWorth = [&](const char* why) {
    verdicts_.with([&](Verdicts& v) { v[root.bus] = FactsVerdict{false, Clock::now(), perCall}; });
    if (Log::debugEnabled())
      Log::debug(std::string("atspi: Collection queries of ") + root.bus + " " + why + "; asking each element");
    return nullptr;
  };
  // Whether queries of this cost for this many elements cost more than the
  // two calls an element they spare.
  auto costsMore = [&](Clock::duration query, std::size_t elements) {
    return query * static_cast<std::int64_t>(rest) >
           perCall * 2 * kQueryAdvantage * static_cast<std::int64_t>(elements);
  };
  auto asked = Clock::now();
  auto every = reads_.collectionMatches(root, nullptr, -1, static_cast<int>(std::min(most, kFactsProbe)), &error);
  auto oneQuery = Clock::now() - asked;
  if (!every || every->empty()) return nullptr;
  if (every->size() >= kFactsProbe && kFactsProbe < most) {
    if (costsMore(oneQuery * static_cast<std::int64_t>(most) / static_cast<std::int64_t>(kFactsProbe), most))
      return notWorth("cost more than they would spare");
    asked = Clock::now();
    every = reads_.collectionMatches(root, nullptr, -1, static_cast<int>(most), &error);
    oneQuery = Clock::now() - asked;
    if (!every || every->empty()) return nullptr;
  }
  // More elements than a read takes: the other queries would walk as far
  // again and say nothing of the elements the read visits beyond the count.
  if (every->size() >= most) return notWorth("would cover more elements than a read takes");
  if (Log::debugEnabled())
    Log::debug("atspi: a Collection query of " + std::to_string(every->size()) + " elements took " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(oneQuery).count()) +
               " us; a call costs " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(perCall).count()) + " us");
  if (costsMore(oneQuery, every->size())) return notWorth("cost more than they spare");
  // Those with each interface, then those in each state: out together.
  std::vector<GVariant*> queries;
  // Each finds at most the elements the first one listed.
  const auto found = static_cast<int>(every->size());
  for (const auto& [name, shortName] : kFactInterfaces)
    queries.push_back(ReadEngine::collectionQuery(shortName, -1, found));
  for (int state : kFactStates) queries.push_back(ReadEngine::collectionQuery(nullptr, state, found));
  auto replies = reads_.callTogether(root, kCollection, "GetMatches", queries, "(a(so))", &error);
  for (const auto& r : replies)
    if (!r) return nullptr;
  auto facts = std::make_shared<SubtreeFacts>();
  for (const auto& e : *every) facts->interfaces.emplace(e.key(), 0);
  for (std::size_t i = 0; i < kFactInterfaces.size(); ++i)
    for (const auto& e : ReadEngine::listedIn(replies[i], root))
      if (auto it = facts->interfaces.find(e.key()); it != facts->interfaces.end()) it->second |= 1u << i;
  for (std::size_t i = 0; i < kFactStates.size(); ++i)
    for (const auto& e : ReadEngine::listedIn(replies[kFactInterfaces.size() + i], root))
      if (auto key = e.key(); facts->interfaces.count(key)) facts->states[key] |= std::uint64_t{1} << kFactStates[i];
  return facts;
}

void SubtreeReader::judgeFacts(const std::string& busName, Clock::duration factsTime, std::size_t covered,
                               Clock::duration walkTime, std::size_t walkCalls) {
  if (walkCalls == 0 || covered == 0) return;
  // Two calls saved per element listed, at what a call cost the walk.
  auto saved = walkTime * 2 * static_cast<std::int64_t>(covered) / static_cast<std::int64_t>(walkCalls);
  bool worth = factsTime <= saved * kQueryAdvantage;
  if (Log::debugEnabled() && !worth)
    Log::debug("atspi: Collection queries cost more than they save for " + busName + "; asking each element");
  verdicts_.with([&](Verdicts& v) {
    v[busName] = FactsVerdict{worth, Clock::now(), walkTime / static_cast<std::int64_t>(walkCalls)};
  });
}

std::optional<std::vector<AxElement>> SubtreeReader::membersOf(const AxElement& root, std::int64_t limit) {
  const Element* e = asElement(root);
  Element resolved("", "");
  e = bus_.resolve(e, resolved);
  if (!e || e->systemWide || e->bus.empty() || limit <= 0 || !reads_.offersCollection(*e)) return std::nullopt;
  // An application whose queries were found to cost more than the calls
  // they spare is walked for counts too.
  if (queriesShunned(e->bus)) return std::nullopt;
  // Every descendant matches a rule with nothing in it; the application
  // walks its own tree (in canonical order) and stops at the count.
  auto most = static_cast<gint32>(std::min<std::int64_t>(limit - 1, 1 << 20));
  if (most <= 0) return std::vector<AxElement>{root};
  AxError error = E::success;
  auto found = reads_.collectionMatches(*e, nullptr, -1, most, &error);
  // Without the interface the caller walks; an application that does not
  // answer would not answer the walk either.
  if (!found) return error == E::attributeUnsupported ? std::nullopt : std::optional(std::vector<AxElement>{root});
  std::vector<AxElement> out{root};
  for (const auto& m : *found) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(makeElement(m.bus, m.path));
  }
  return out;
}

bool SubtreeReader::showing(const ElementRead& n, const platform::AxNodeRecord& record, bool parentShowing) {
  // What lies inside something that does not show does not show either,
  // whatever it says (LibreOffice's toolbars say so of the insides of
  // their hidden controls). The application itself is no thing on screen
  // (GTK says it is not showing): its windows are.
  if (!parentShowing) return false;
  if (record.role == platform::AxRoles::application) return true;
  if (!n.saysShowing() && !(n.roleName() == "viewport" && bus_.traitsOf(n.bus).viewportJudgesItself)) return false;
  if (const auto* size = std::get_if<platform::AxSize>(&record.size);
      size && size->width == 0 && size->height == 0 && bus_.traitsOf(n.bus).emptyPlaceHides)
    return false;
  return true;
}

platform::AxSubtree SubtreeReader::read(const std::vector<Element>& roots, const platform::AxSubtreeQuery& q) {
  // The walk's own fields are the read engine's (its call lock): what this
  // loop needs of them is kept here.
  const bool full = q.fields == platform::AxSubtreeFields::full;
  const std::size_t readAhead = static_cast<std::size_t>(std::max<std::int64_t>(q.nodeLimit, 0)) + kInFlightElements;
  auto walk = reads_.beginWalk(q.maxDepth, full, readAhead, std::max<std::int64_t>(q.nodeLimit, 0));
  platform::AxSubtree out;
  std::size_t covered = 0;
  Clock::duration factsTime{};
  auto walkStart = Clock::now();
  // The element reads the walk visits, in pre-order, with their parent's
  // record.
  std::vector<std::pair<std::shared_ptr<ElementRead>, std::int32_t>> stack;
  {
    std::vector<std::pair<Element, std::shared_ptr<const SubtreeFacts>>> rooted;
    auto before = Clock::now();
    for (const auto& root : roots) {
      rooted.emplace_back(root, full ? factsUnder(root, readAhead) : nullptr);
      if (rooted.back().second) covered += rooted.back().second->interfaces.size();
    }
    factsTime = Clock::now() - before;
    auto started = reads_.startRoots(walk, rooted);
    for (auto it = started.rbegin(); it != started.rend(); ++it) stack.emplace_back(*it, -1);
  }
  // The part of each record's element its holders leave visible (screen
  // coordinates; nullopt while nothing above it has a place): a long
  // list's children are looked for there.
  std::vector<std::optional<std::array<int, 4>>> areas;
  auto areaOf = [&](const ElementRead& n, std::int32_t parent) -> std::optional<std::array<int, 4>> {
    auto outer = parent < 0 ? std::nullopt : areas[static_cast<std::size_t>(parent)];
    auto box = n.extents();
    if (!box || (*box)[2] <= 0 || (*box)[3] <= 0) return outer;
    if (!outer) return box;
    const auto& a = *outer;
    const auto& b = *box;
    int x0 = std::max(a[0], b[0]), y0 = std::max(a[1], b[1]);
    int x1 = std::min(a[0] + a[2], b[0] + b[2]), y1 = std::min(a[1] + a[3], b[1] + b[3]);
    return std::array<int, 4>{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
  };
  auto note = [&](AxError error) {
    if (error == E::invalidUIElement) out.vanished = true;
    if (error == E::cannotComplete) out.failure = E::cannotComplete;
  };
  while (!stack.empty() && out.failure == E::success) {
    if (q.cancelled && q.cancelled()) {
      out.cancelled = true;
      break;
    }
    if (static_cast<std::int64_t>(out.nodes.size()) >= q.nodeLimit) {
      out.truncated = true;
      // What is left on the stack is what the limit left unread: each
      // entry a child of the record it names (or a root).
      for (const auto& [left, parent] : stack) {
        if (parent < 0)
          ++out.rootsNotRead;
        else if (full)
          ++out.nodes[static_cast<std::size_t>(parent)].childrenNotRead;
      }
      break;
    }
    auto [n, parent] = std::move(stack.back());
    stack.pop_back();
    reads_.await(n);
    if (full && n->first() != E::success) {
      note(n->first());
      continue;
    }
    platform::AxNodeRecord record;
    record.element = makeElement(n->bus, n->path);
    record.parent = parent;
    record.depth = n->depth;
    if (full) {
      using A = platform::AxAttribute;
      record.role = n->role();
      record.title = attributes_.valueOf(*n, A::title);
      record.description = attributes_.valueOf(*n, A::description);
      record.value = attributes_.valueOf(*n, A::value);
      record.enabled = n->state(atspi::State::enabled) || n->state(atspi::State::sensitive);
      record.focused = n->state(atspi::State::focused);
      record.position = attributes_.valueOf(*n, A::position);
      record.size = attributes_.valueOf(*n, A::size);
      record.actions = actionsOf(*n);
      record.managesDescendants = n->childrenOnDemand();
      record.showing = showing(*n, record, parent < 0 || out.nodes[static_cast<std::size_t>(parent)].showing);
      record.labelledBy = n->labelledBy();
      if (auto text = n->shownText(); text && !text->empty()) {
        // The whole text's length; where all of it was read, counted in
        // its characters (Qt counts its own UTF-16 units).
        std::int64_t count = n->characterCount();
        record.textLength = count > platform::kMostRecordText ? count : characters(*text);
        record.text = std::move(*text);
      }
    }
    auto index = static_cast<std::int32_t>(out.nodes.size());
    out.nodes.push_back(std::move(record));
    areas.push_back(full ? areaOf(*n, parent) : std::nullopt);
    if (!n->wantChildren) {
      // The last level: its children are counted (ChildCount came with
      // its properties), not listed.
      if (full && n->childCount() > 0) out.nodes.back().childrenNotRead = n->childCount();
      continue;
    }
    if (n->error[kChildren] != E::success) {
      if (full) note(n->error[kChildren]);
      continue;
    }
    std::vector<AxElement> kids;
    if (full && n->childrenOnDemand()) {
      kids = visibleChildrenOf(*n);
    } else if (full && n->tooManyToList()) {
      // The scroll area holding it, near above it.
      std::optional<Element> scroller;
      for (std::int32_t up = out.nodes.back().parent, steps = 0; up >= 0 && steps < 3;
           up = out.nodes[static_cast<std::size_t>(up)].parent, ++steps) {
        if (out.nodes[static_cast<std::size_t>(up)].role != platform::AxRoles::scrollArea) continue;
        scroller = *asElement(out.nodes[static_cast<std::size_t>(up)].element);
        break;
      }
      // Where it shows; a list whose own place misses its holder's
      // visible part (GTK 3's place of a list scrolled far, wrapped on
      // X11) is looked for in the holder's.
      auto view = areas[static_cast<std::size_t>(index)];
      if (parent >= 0 && view && ((*view)[2] <= 0 || (*view)[3] <= 0)) view = areas[static_cast<std::size_t>(parent)];
      auto inView = childrenInView(*n, view, scroller);
      AxError error = E::success;
      kids = inView ? std::move(*inView) : reads_.listChildren(*n, &error);
      if (error != E::success) {
        note(error);
        continue;
      }
      if (inView)
        out.nodes.back().childrenNotOnScreen =
            std::max<std::int64_t>(n->childCount() - static_cast<std::int64_t>(kids.size()), 0);
    } else {
      kids = n->children();
    }
    if (full) places_.noteChildren(Element(n->bus, n->path), kids);
    auto childReads = reads_.childReads(walk, *n, kids);
    for (auto it = childReads.rbegin(); it != childReads.rend(); ++it) stack.emplace_back(*it, index);
  }
  std::size_t calls = reads_.endWalk(walk);
  if (covered > 0 && out.failure == E::success && !out.cancelled)
    judgeFacts(roots.front().bus, factsTime, covered, Clock::now() - walkStart - factsTime, calls);
  return out;
}

}  // namespace tessel::atspi
