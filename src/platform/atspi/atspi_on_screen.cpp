// The children on screen of containers too long to list: by what lies at
// points across a container that makes its children on demand, and by
// their order down a list longer than a read takes.
#include <algorithm>
#include <unordered_set>

#include "platform/atspi/atspi_subtree.h"

#include "base/log.h"

namespace tessel::atspi {

std::vector<AxElement> SubtreeReader::visibleChildrenOf(const ElementRead& n) {
  std::vector<AxElement> out;
  auto box = n.extents();
  if (!box || n.childCount() == 0) return out;
  const Element container(n.bus, n.path);
  // Bounded whatever the container claims: the part of it a screen shows.
  const int left = (*box)[0], top = (*box)[1];
  const int right = left + std::clamp((*box)[2], 0, kWidestScan), bottom = top + std::clamp((*box)[3], 0, kWidestScan);
  int calls = 0;
  const auto deadline = Clock::now() + kScanBudget;
  bool stalled = false;
  auto at = [&](int x, int y) { return g_variant_new("(iiu)", x, y, kCoordScreen); };
  auto childIn = [&](const Var& reply) -> std::optional<Element> {
    if (!reply) return std::nullopt;
    const gchar *bus, *path;
    g_variant_get(reply.get(), "((&s&o))", &bus, &path);
    if (std::string_view(path) == kNullPath || std::string_view(path) == n.path) return std::nullopt;
    return Element(*bus ? bus : n.bus.c_str(), path);
  };
  // The child at a point with its extents: two calls.
  auto probe = [&](int x, int y) -> std::optional<std::array<int, 4>> {
    AxError error = E::success;
    calls += 2;
    auto child = childIn(reads_.call(container, kComponent, "GetAccessibleAtPoint", at(x, y), "((so))", &error));
    // An application slow to answer is not asked on and on.
    stalled = stalled || error == E::cannotComplete || Clock::now() > deadline;
    if (!child) return std::nullopt;
    auto ext = reads_.call(*child, kComponent, "GetExtents", g_variant_new("(u)", kCoordScreen), "((iiii))", &error);
    if (!ext) return std::nullopt;
    std::array<int, 4> e{};
    g_variant_get(ext.get(), "((iiii))", &e[0], &e[1], &e[2], &e[3]);
    if (e[2] <= 0 || e[3] <= 0) return std::nullopt;
    return e;
  };
  // Where the columns are, along the top, and the rows, down the left
  // side: each step goes past the child just found.
  auto lanes = [&](bool across) {
    std::vector<int> centres;
    int from = across ? left : top, to = across ? right : bottom;
    for (int p = from + 1; p < to && !stalled && calls < kMostScanCalls && centres.size() < kMostVisibleChildren;) {
      auto e = across ? probe(p, top + 1) : probe(left + 1, p);
      if (!e) {
        p += kScanStep;
        continue;
      }
      int start = across ? (*e)[0] : (*e)[1], size = across ? (*e)[2] : (*e)[3];
      int end = std::min(start + size, to);
      centres.push_back((std::max(start, from) + end) / 2);
      p = std::max(p + 1, end);
    }
    return centres;
  };
  auto columns = lanes(true);
  auto rows = lanes(false);
  // Then every cell of that grid at once, in reading order; a child that
  // spans several (merged cells, full-width rows) is listed once.
  std::vector<GVariant*> asks;
  if (stalled) rows.clear();
  for (int y : rows)
    for (int x : columns) {
      if (asks.size() >= kMostVisibleChildren) break;
      asks.push_back(at(x, y));
    }
  calls += static_cast<int>(asks.size());
  AxError error = E::success;
  auto replies = asks.empty()
                     ? std::vector<Var>{}
                     : reads_.callTogether(container, kComponent, "GetAccessibleAtPoint", asks, "((so))", &error);
  std::unordered_set<std::string> seen;
  for (const auto& r : replies)
    if (auto child = childIn(r); child && seen.insert(child->key()).second)
      out.push_back(makeElement(child->bus, child->path));
  if (Log::debugEnabled())
    Log::debug("atspi: " + std::to_string(out.size()) +
               " children on screen of a container that makes them on demand (" + std::to_string(columns.size()) +
               " columns, " + std::to_string(rows.size()) + " rows, " + std::to_string(calls) + " calls)");
  return out;
}

std::optional<double> SubtreeReader::scrolledDown(const Element& scroller) {
  auto holder = reads_.fetch(scroller, false);
  if (holder->error[kChildren] != E::success) return std::nullopt;
  for (const auto& child : holder->children()) {
    const Element* bar = asElement(child);
    AxError error = E::success;
    auto role = reads_.call(*bar, kAccessible, "GetRoleName", nullptr, "(s)", &error);
    const gchar* name = nullptr;
    if (role) g_variant_get(role.get(), "(&s)", &name);
    if (!name || std::string_view(name) != "scroll bar") continue;
    auto state = reads_.call(*bar, kAccessible, "GetState", nullptr, "(au)", &error);
    if (!state) continue;
    GVariantIter* words = nullptr;
    guint32 word = 0, first = 0;
    g_variant_get(state.get(), "(au)", &words);
    if (g_variant_iter_next(words, "u", &word)) first = word;
    g_variant_iter_free(words);
    if (!((first >> atspi::State::vertical) & 1u)) continue;
    auto value =
        unboxed(reads_.call(*bar, kProperties, "Get", g_variant_new("(ss)", kValue, "CurrentValue"), "(v)", &error));
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value.get());
  }
  return std::nullopt;
}

std::optional<std::vector<AxElement>> SubtreeReader::childrenInView(const ElementRead& n,
                                                                    const std::optional<std::array<int, 4>>& view,
                                                                    const std::optional<Element>& scroller) {
  std::vector<AxElement> out;
  const std::int64_t count = n.childCount();
  if (!view) return std::nullopt;  // where it lies is not known
  // Nothing of the list is on screen: none of its children is either.
  if ((*view)[2] <= 0 || (*view)[3] <= 0 || count <= 0) return out;
  const Element container(n.bus, n.path);
  const int top = (*view)[1], bottom = top + (*view)[3];
  const auto deadline = Clock::now() + kScanBudget;
  bool stalled = false;
  struct Child {
    std::optional<Element> element;
    // Where it is, when it has a place: GTK 3 places the rows outside
    // the view nowhere (at the most negative coordinates).
    std::optional<std::array<int, 4>> box;
  };
  auto inView = [&](const Child& c) { return c.box && (*c.box)[1] < bottom && (*c.box)[1] + (*c.box)[3] > top; };
  // Children by index with their extents: two batches of calls.
  auto childrenAt = [&](std::int64_t from, std::int64_t to) {
    from = std::clamp<std::int64_t>(from, 0, count);
    to = std::clamp<std::int64_t>(to, from, count);
    std::vector<Child> found(static_cast<std::size_t>(to - from));
    if (found.empty() || stalled) return found;
    std::vector<GVariant*> asks;
    for (auto i = from; i < to; ++i) asks.push_back(g_variant_new("(i)", static_cast<gint32>(i)));
    AxError error = E::success;
    auto refs = reads_.callTogether(container, kAccessible, "GetChildAtIndex", asks, "((so))", &error);
    std::vector<std::pair<Element, GVariant*>> places;
    std::vector<std::size_t> placed;
    for (std::size_t i = 0; i < refs.size() && i < found.size(); ++i) {
      if (!refs[i]) continue;
      const gchar *bus, *path;
      g_variant_get(refs[i].get(), "((&s&o))", &bus, &path);
      if (std::string_view(path) == kNullPath) continue;
      found[i].element = Element(*bus ? bus : n.bus.c_str(), path);
      places.emplace_back(*found[i].element, g_variant_new("(u)", kCoordScreen));
      placed.push_back(i);
    }
    auto boxes = reads_.callTogether(places, kComponent, "GetExtents", "((iiii))", &error);
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      if (!boxes[k]) continue;
      std::array<int, 4> e{};
      g_variant_get(boxes[k].get(), "((iiii))", &e[0], &e[1], &e[2], &e[3]);
      if (e[2] <= 0 || e[3] <= 0 || e[0] <= kNowhere || e[1] <= kNowhere) continue;
      found[placed[k]].box = unwrapped(e);
    }
    stalled = stalled || error == E::cannotComplete || Clock::now() > deadline;
    return found;
  };
  // Where the view's first row should be when the rows are alike: the
  // list's own extents cover all of them (GTK 3, Qt).
  std::int64_t guess = 0;
  double rowHeight = 0;
  if (auto box = n.extents(); box && (*box)[3] > (*view)[3] && (*box)[1] > kNowhere) {
    rowHeight = static_cast<double>((*box)[3]) / static_cast<double>(count);
    guess = static_cast<std::int64_t>(static_cast<double>(top - (*box)[1]) / rowHeight);
  }
  bool askedScroller = false;
  // From the guess to a child in the view: each look moves by what the
  // rows it saw say of the distance, at most a few looks.
  std::optional<std::int64_t> anchor;
  for (int look = 0; look < kMostLooks && !anchor && !stalled; ++look) {
    guess = std::clamp<std::int64_t>(guess, 0, count - 1);
    const std::int64_t from = std::max<std::int64_t>(guess - kRowsPerBatch / 2, 0);
    auto seen = childrenAt(from, from + kRowsPerBatch);
    std::optional<std::int64_t> lastAbove, firstBelow;
    for (std::size_t i = 0; i < seen.size() && !anchor; ++i) {
      const auto index = from + static_cast<std::int64_t>(i);
      if (inView(seen[i]))
        anchor = index;
      else if (seen[i].box && (*seen[i].box)[1] + (*seen[i].box)[3] <= top)
        lastAbove = index;
      else if (seen[i].box && !firstBelow)
        firstBelow = index;
    }
    if (anchor) break;
    std::int64_t next = guess;
    if (lastAbove) {
      const auto& box = *seen[static_cast<std::size_t>(*lastAbove - from)].box;
      next = *lastAbove + 1 + (top - (box[1] + box[3])) / std::max(box[3], 1);
      if (*lastAbove == count - 1) return out;  // the list ends above the view
    } else if (firstBelow) {
      const auto& box = *seen[static_cast<std::size_t>(*firstBelow - from)].box;
      next = *firstBelow - 1 - (box[1] - bottom) / std::max(box[3], 1);
      if (*firstBelow == 0) return out;  // the list starts below the view
    } else if (!askedScroller && scroller && rowHeight > 0) {
      // No child placed here: the scroll bar says where the view is.
      askedScroller = true;
      auto offset = scrolledDown(*scroller);
      if (!offset) break;
      next = static_cast<std::int64_t>(*offset / rowHeight);
    } else {
      break;  // nothing says which way to look
    }
    if (next == guess) break;
    guess = next;
  }
  if (!anchor) return stalled ? std::optional(out) : std::nullopt;
  // Then the children in the view on either side of it, a batch at a time,
  // up to the first one that is not (rows are in order down the list).
  std::vector<std::int64_t> indices{*anchor};
  std::vector<Element> elements;
  {
    auto first = childrenAt(*anchor, *anchor + 1);
    if (!first.empty() && first.front().element) elements.push_back(*first.front().element);
  }
  if (elements.empty()) return std::nullopt;
  std::vector<Element> before;
  for (std::int64_t to = *anchor; to > 0 && !stalled && before.size() + elements.size() < kMostRowsInView;) {
    const std::int64_t from = std::max<std::int64_t>(to - kRowsPerBatch, 0);
    auto seen = childrenAt(from, to);
    bool ended = false;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (!inView(*it)) {
        ended = true;
        break;
      }
      before.push_back(*it->element);
    }
    if (ended) break;
    to = from;
  }
  for (std::int64_t from = *anchor + 1; from < count && !stalled && before.size() + elements.size() < kMostRowsInView;
       from += kRowsPerBatch) {
    auto seen = childrenAt(from, from + kRowsPerBatch);
    bool ended = false;
    for (const auto& child : seen) {
      if (!inView(child)) {
        ended = true;
        break;
      }
      elements.push_back(*child.element);
    }
    if (ended) break;
  }
  for (auto it = before.rbegin(); it != before.rend(); ++it) out.push_back(makeElement(it->bus, it->path));
  for (const auto& e : elements) out.push_back(makeElement(e.bus, e.path));
  if (Log::debugEnabled())
    Log::debug("atspi: " + std::to_string(out.size()) + " children on screen of a list of " + std::to_string(count) +
               (stalled ? " (the application was slow: the search stopped short)" : ""));
  return out;
}

}  // namespace tessel::atspi
