/*
 * Turns Accessibility reads into plain answers, where a failed read or a value of another type
 * becomes an empty value, and builds searches on them. window looks for a title among the
 * application's windows, find walks down from an element for a role and name, and control joins
 * them, starting from the window mainWindowOf waits for. Each search answers a default AxElement
 * when nothing matches, so callers test isNull() rather than handle errors.
 */
#include "seam_reads.h"

#include <cmath>
#include <utility>

namespace tessel::contract {

using platform::AxAttribute;
using platform::AxElement;
using platform::AxValue;

std::optional<AxValue> attribute(platform::Accessibility& ax, const AxElement& e, AxAttribute name) {
  auto r = ax.copyAttributeValue(e, name);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

// Only a string value is returned; a number or any other type gives "", the same as a failed read.
std::string textOf(platform::Accessibility& ax, const AxElement& e, AxAttribute name) {
  auto v = attribute(ax, e, name);
  if (!v) return "";
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return "";
}

std::optional<platform::AxRole> roleOf(platform::Accessibility& ax, const AxElement& e) {
  auto v = attribute(ax, e, AxAttribute::role);
  if (!v) return std::nullopt;
  if (auto* r = std::get_if<platform::AxRole>(&*v)) return *r;
  return std::nullopt;
}

std::vector<AxElement> elements(platform::Accessibility& ax, const AxElement& e, AxAttribute name) {
  auto v = attribute(ax, e, name);
  if (!v) return {};
  if (auto* list = std::get_if<std::vector<AxElement>>(&*v)) return *list;
  return {};
}

// The first non-empty of title and description wins, and value is read only when both are empty,
// so a static text showing "ready" is named "ready".
std::string nameOf(platform::Accessibility& ax, const AxElement& e) {
  for (AxAttribute a : {AxAttribute::title, AxAttribute::description})
    if (auto t = textOf(ax, e, a); !t.empty()) return t;
  return textOf(ax, e, AxAttribute::value);
}

std::optional<platform::PointRect> frameOf(platform::Accessibility& ax, const AxElement& e) {
  auto position = attribute(ax, e, AxAttribute::position);
  auto size = attribute(ax, e, AxAttribute::size);
  if (!position || !size) return std::nullopt;
  auto* p = std::get_if<platform::AxPoint>(&*position);
  auto* s = std::get_if<platform::AxSize>(&*size);
  // Both attributes must be read and be of the point and size types; either missing gives nullopt.
  if (!p || !s) return std::nullopt;
  return platform::PointRect{p->x, p->y, s->width, s->height};
}

AxElement window(platform::Accessibility& ax, Pid pid, const std::string& title) {
  for (const auto& w : elements(ax, ax.applicationElement(pid), AxAttribute::windows))
    if (textOf(ax, w, AxAttribute::title) == title) return w;
  return {};
}

AxElement find(platform::Accessibility& ax, const AxElement& root, const platform::AxRole& role,
               const std::string& name) {
  // Each entry keeps its depth below root; children are pushed in reverse, so [a, b, c] is pushed
  // c, b, a and a is looked at next, keeping tree order.
  std::vector<std::pair<AxElement, int>> stack{{root, 0}};
  int visited = 0;
  // The walk stops after 2000 elements and does not descend past depth 12; an element at depth 12
  // is still matched, only its children are skipped, and either limit ends in a null answer.
  while (!stack.empty() && visited++ < 2000) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (roleOf(ax, e) == role && nameOf(ax, e) == name) return e;
    if (depth >= 12) continue;
    auto kids = elements(ax, e, AxAttribute::children);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return {};
}

AxElement mainWindowOf(SeamWorld& w) {
  auto& ax = w.platform().accessibility();
  AxElement found;
  // The assignment inside the condition keeps each read's result in found; the wait's own result
  // is ignored, so after a timeout found holds the last read, a null element.
  eventually([&] { return !(found = window(ax, w.app(), "Fixture App")).isNull(); });
  return found;
}

AxElement control(SeamWorld& w, const platform::AxRole& role, const std::string& name) {
  auto main = mainWindowOf(w);
  return main.isNull() ? AxElement() : find(w.platform().accessibility(), main, role, name);
}

platform::PointF centreOf(const platform::PointRect& r) {
  // Each coordinate is rounded, so {10, 20, 81, 30} gives (51, 35).
  return {std::round(r.x + r.width / 2), std::round(r.y + r.height / 2)};
}

}  // namespace tessel::contract
