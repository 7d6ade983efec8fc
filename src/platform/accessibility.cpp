#include "platform/accessibility.h"

namespace tessel::platform {
namespace {

// What a full record is made of, in one batched read.
const std::vector<AxAttribute>& recordAttributes() {
  using A = AxAttribute;
  // A desktop that cannot tell what shows lacks `showing`: the element
  // then counts as showing.
  static const std::vector<AxAttribute> names = {A::role,           A::title,   A::description, A::value,
                                                 A::enabled,        A::focused, A::position,    A::size,
                                                 A::titleUIElement, A::showing};
  return names;
}

// The platform's code for a read that failed, if the value is one.
std::optional<AxError> errorIn(const AxResult<AxValue>& r) {
  if (!r.ok()) return r.error();
  if (const auto* e = std::get_if<AxErrorValue>(&r.value())) return e->code;
  return std::nullopt;
}

bool booleanOr(const AxValue& value, bool fallback) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  return fallback;
}

// The walk the default read makes: one element at a time, each with the
// per-element calls.
class ElementWalk {
 public:
  ElementWalk(Accessibility& ax, const AxSubtreeQuery& query) : ax_(ax), query_(query) {}

  AxSubtree run() {
    for (std::size_t i = 0; i < query_.roots.size(); ++i) {
      if (stopped()) break;
      if (limitReached()) {
        out_.rootsNotRead = static_cast<std::int64_t>(query_.roots.size() - i);
        break;
      }
      visit(query_.roots[i], -1, 0);
    }
    return std::move(out_);
  }

 private:
  bool stopped() {
    if (out_.cancelled || out_.failure != AxErrors::success) return true;
    if (query_.cancelled && query_.cancelled()) out_.cancelled = true;
    return out_.cancelled;
  }

  // A failed read: a vanished element is left out, one that did not answer
  // in time ends the read.
  void note(std::optional<AxError> error) {
    if (error == AxErrors::invalidUIElement) out_.vanished = true;
    if (error == AxErrors::cannotComplete) out_.failure = AxErrors::cannotComplete;
  }

  bool limitReached() {
    if (static_cast<std::int64_t>(out_.nodes.size()) < query_.nodeLimit) return false;
    out_.truncated = true;
    return true;
  }

  void visit(const AxElement& element, std::int32_t parent, std::int32_t depth) {
    if (stopped()) return;
    AxNodeRecord record;
    record.element = element;
    record.parent = parent;
    record.depth = depth;
    if (query_.fields == AxSubtreeFields::full && !readFull(record)) return;
    auto index = static_cast<std::int32_t>(out_.nodes.size());
    out_.nodes.push_back(std::move(record));
    const bool full = query_.fields == AxSubtreeFields::full;
    const bool lastLevel = depth + 1 >= query_.maxDepth;
    // A count needs nothing of the last level; a full read says what it
    // left below it, which costs the children's listing there too.
    if (lastLevel && !full) return;
    auto kids = ax_.copyAttributeValue(element, AxAttribute::children);
    const auto* list = kids.ok() ? std::get_if<std::vector<AxElement>>(&kids.value()) : nullptr;
    if (!list) {
      if (full && !lastLevel) note(errorIn(kids));
      return;
    }
    if (lastLevel) {
      out_.nodes[static_cast<std::size_t>(index)].childrenNotRead = static_cast<std::int64_t>(list->size());
      return;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (out_.failure != AxErrors::success || out_.cancelled) return;
      if (limitReached()) {
        if (full)
          out_.nodes[static_cast<std::size_t>(index)].childrenNotRead = static_cast<std::int64_t>(list->size() - i);
        return;
      }
      visit((*list)[i], index, depth + 1);
    }
  }

  // The element's batch and its actions; false when it has no role.
  bool readFull(AxNodeRecord& record) {
    const auto& names = recordAttributes();
    auto values = ax_.copyMultipleAttributeValues(record.element, names);
    if (!values || values->size() != names.size()) {
      // The batch as a whole failed: the role alone says why.
      note(errorIn(ax_.copyAttributeValue(record.element, AxAttribute::role)));
      return false;
    }
    auto& v = *values;
    auto* role = std::get_if<AxRole>(&v[0]);
    if (!role) {
      note(errorIn(AxResult<AxValue>(v[0])));
      return false;
    }
    record.role = std::move(*role);
    record.title = std::move(v[1]);
    record.description = std::move(v[2]);
    record.value = std::move(v[3]);
    record.enabled = booleanOr(v[4], true);
    record.focused = booleanOr(v[5], false);
    record.position = std::move(v[6]);
    record.size = std::move(v[7]);
    if (auto* label = std::get_if<AxElement>(&v[8])) record.labelledBy = *label;
    record.showing = booleanOr(v[9], true);
    auto actions = ax_.copyActionNames(record.element);
    if (actions.ok()) record.actions = std::move(actions.value());
    return true;
  }

  Accessibility& ax_;
  const AxSubtreeQuery& query_;
  AxSubtree out_;
};

}  // namespace

AxSubtree Accessibility::readSubtree(const AxSubtreeQuery& query) { return ElementWalk(*this, query).run(); }

AxResult<AxTextState> Accessibility::copyTextState(const AxElement& element) {
  auto value = copyAttributeValue(element, AxAttribute::value);
  if (!value.ok()) return AxResult<AxTextState>::failure(value.error());
  const auto* text = std::get_if<std::string>(&value.value());
  if (!text) return AxResult<AxTextState>::failure(AxErrors::noValue);
  AxTextState state;
  state.text = *text;
  auto range = copyAttributeValue(element, AxAttribute::selectedTextRange);
  if (const auto* r = range.ok() ? std::get_if<AxRange>(&range.value()) : nullptr) state.selection = *r;
  auto settable = [&](AxAttribute attribute) {
    auto s = isAttributeSettable(element, attribute);
    return s.ok() && s.value();
  };
  state.editable = settable(AxAttribute::selectedText) || settable(AxAttribute::value);
  auto role = copyAttributeValue(element, AxAttribute::role);
  const auto* r = role.ok() ? std::get_if<AxRole>(&role.value()) : nullptr;
  state.multiLine = r && *r == AxRoleKind::textArea;
  state.concealed = r && *r == AxRoleKind::secureTextField;
  return state;
}

}  // namespace tessel::platform
