#include "core/method_table.h"

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/json_decode.h"
#include "core/json_encode.h"
#include "core/methods.h"

namespace tessel {
namespace {

// ---- reading params, by rule ----

// The wire type a handler's Params stands for: T for T and std::optional<T>.
template <class P> struct Unwrapped {
  using type = P;
};
template <class T> struct Unwrapped<std::optional<T>> {
  using type = T;
};

template <class T> std::optional<T> decodeOptional(const wire::Json& request) {
  try {
    return wire::decodeParams<T>(request);
  } catch (const wire::DecodeError& e) {
    throw HelperError(ErrorCode::internalError, std::string("malformed params: ") + e.what());
  }
}

template <class Params, ParamsRule Rule> std::any decodeAs(const wire::Json& request, std::string_view method) {
  using Wire = typename Unwrapped<Params>::type;
  if constexpr (Rule == ParamsRule::none) {
    static_assert(std::is_same_v<Params, NoParams>, "a method without params takes NoParams");
    (void)request;
    (void)method;
    return NoParams{};
  } else if constexpr (Rule == ParamsRule::optional) {
    static_assert(std::is_same_v<Params, std::optional<Wire>>, "optional params arrive as std::optional");
    (void)method;
    return decodeOptional<Wire>(request);
  } else if constexpr (Rule == ParamsRule::lenient) {
    static_assert(std::is_same_v<Params, std::optional<Wire>>, "lenient params arrive as std::optional");
    (void)method;
    try {
      return wire::decodeParams<Wire>(request);
    } catch (const wire::DecodeError&) {
      return Params{};
    }
  } else {
    static_assert(std::is_same_v<Params, Wire>, "required params arrive as they are");
    auto p = decodeOptional<Wire>(request);
    if (!p) throw HelperError(ErrorCode::internalError, "'" + std::string(method) + "' requires params");
    return std::move(*p);
  }
}

// ---- running and encoding, by handler ----

template <class F> struct Signature;
template <class R, class P> struct Signature<R (*)(Context&, const P&, const Cancellation::Token&)> {
  using Params = P;
  using Result = R;
  static constexpr bool answersLater = false;
};
// A handler that answers later (see methods::status).
template <class R, class P>
struct Signature<void (*)(Context&, const P&, const Cancellation::Token&, std::function<void(const R&)>)> {
  using Params = P;
  using Result = R;
  static constexpr bool answersLater = true;
};

template <auto Handler>
void startAs(Context& ctx, const std::any& params, const Cancellation::Token& token, MethodRow::Done done) {
  using S = Signature<decltype(Handler)>;
  const auto& p = std::any_cast<const typename S::Params&>(params);
  if constexpr (S::answersLater) {
    Handler(ctx, p, token, [done = std::move(done)](const typename S::Result& result) { done(std::any(result)); });
  } else {
    done(std::any(Handler(ctx, p, token)));
  }
}

template <class Result> void encodeAs(wire::JsonOut& out, const std::any& result) {
  wire::encode(out, std::any_cast<const Result&>(result));
}

template <auto Handler, ParamsRule Rule> constexpr MethodRow row(std::string_view name, Lane lane) {
  using S = Signature<decltype(Handler)>;
  return MethodRow{name, lane, Rule, &decodeAs<typename S::Params, Rule>, &startAs<Handler>,
                   &encodeAs<typename S::Result>};
}

using L = Lane;
using R = ParamsRule;

// The host's five immediate methods first, then the queued ones.
const std::array kMethods = {
    row<methods::cancel, R::none>("cancel", L::immediate),
    row<methods::ping, R::none>("ping", L::immediate),
    row<methods::status, R::none>("status", L::immediate),
    row<methods::observeStop, R::lenient>("observeStop", L::immediate),
    row<methods::observeStatus, R::none>("observeStatus", L::immediate),
    row<methods::capture, R::optional>("capture", L::queued),
    row<methods::click, R::required>("click", L::queued),
    row<methods::type, R::required>("type", L::queued),
    row<methods::key, R::required>("key", L::queued),
    row<methods::scroll, R::required>("scroll", L::queued),
    row<methods::drag, R::required>("drag", L::queued),
    row<methods::mouseMove, R::required>("mouseMove", L::queued),
    row<methods::clipboardRead, R::none>("clipboardRead", L::queued),
    row<methods::clipboardWrite, R::required>("clipboardWrite", L::queued),
    row<methods::openApplication, R::required>("openApplication", L::queued),
    row<methods::cursorPosition, R::none>("cursorPosition", L::queued),
    row<methods::frontmostApp, R::none>("frontmostApp", L::queued),
    row<methods::listApps, R::none>("listApps", L::queued),
    row<methods::axTree, R::optional>("axTree", L::queued),
    row<methods::axTreeDiff, R::required>("axTreeDiff", L::queued),
    row<methods::settle, R::optional>("settle", L::queued),
    row<methods::forceElectronAccessibility, R::required>("forceElectronAccessibility", L::queued),
    row<methods::observeStart, R::required>("observeStart", L::queued),
};

}  // namespace

std::span<const MethodRow> methodTable() { return kMethods; }

const MethodRow* findMethod(std::string_view name) {
  for (const auto& r : kMethods)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace tessel
