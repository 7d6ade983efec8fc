#include "seam_reads.h"

#include <cmath>
#include <utility>

namespace tessel::contract {

using platform::AxElement;
using platform::AxValue;

std::optional<AxValue> attribute(platform::Accessibility& ax, const AxElement& e, const std::string& name) {
  auto r = ax.copyAttributeValue(e, name);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::string textOf(platform::Accessibility& ax, const AxElement& e, const std::string& name) {
  auto v = attribute(ax, e, name);
  if (!v) return "";
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return "";
}

std::vector<AxElement> elements(platform::Accessibility& ax, const AxElement& e, const std::string& name) {
  auto v = attribute(ax, e, name);
  if (!v) return {};
  if (auto* list = std::get_if<std::vector<AxElement>>(&*v)) return *list;
  return {};
}

std::string nameOf(platform::Accessibility& ax, const AxElement& e) {
  for (const char* a : {"AXTitle", "AXDescription"})
    if (auto t = textOf(ax, e, a); !t.empty()) return t;
  return textOf(ax, e, "AXValue");
}

std::optional<platform::PointRect> frameOf(platform::Accessibility& ax, const AxElement& e) {
  auto position = attribute(ax, e, "AXPosition");
  auto size = attribute(ax, e, "AXSize");
  if (!position || !size) return std::nullopt;
  auto* p = std::get_if<platform::AxPoint>(&*position);
  auto* s = std::get_if<platform::AxSize>(&*size);
  if (!p || !s) return std::nullopt;
  return platform::PointRect{p->x, p->y, s->width, s->height};
}

AxElement window(platform::Accessibility& ax, Pid pid, const std::string& title) {
  for (const auto& w : elements(ax, ax.applicationElement(pid), "AXWindows"))
    if (textOf(ax, w, "AXTitle") == title) return w;
  return {};
}

AxElement find(platform::Accessibility& ax, const AxElement& root, const std::string& role, const std::string& name) {
  std::vector<std::pair<AxElement, int>> stack{{root, 0}};
  int visited = 0;
  while (!stack.empty() && visited++ < 2000) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (textOf(ax, e, "AXRole") == role && nameOf(ax, e) == name) return e;
    if (depth >= 12) continue;
    auto kids = elements(ax, e, "AXChildren");
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return {};
}

AxElement mainWindowOf(SeamWorld& w) {
  auto& ax = w.platform().accessibility();
  AxElement found;
  eventually([&] { return !(found = window(ax, w.app(), "Fixture App")).isNull(); });
  return found;
}

AxElement control(SeamWorld& w, const std::string& role, const std::string& name) {
  auto main = mainWindowOf(w);
  return main.isNull() ? AxElement() : find(w.platform().accessibility(), main, role, name);
}

platform::PointF centreOf(const platform::PointRect& r) {
  return {std::round(r.x + r.width / 2), std::round(r.y + r.height / 2)};
}

}  // namespace tessel::contract
