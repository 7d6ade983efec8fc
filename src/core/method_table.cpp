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
template <class P>
struct Unwrapped {
  using type = P;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

template <class T>
std::optional<T> decodeOptional(const wire::Json& request) {
  try {
    return wire::decodeParams<T>(request);
  } catch (const wire::DecodeError& e) {
    throw HelperError(ErrorCode::internalError, std::string("malformed params: ") + e.what());
  }
}

template <class Params, ParamsRule Rule>
std::any decodeAs(const wire::Json& request, std::string_view method) {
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

template <class F>
struct Signature;
template <class R, class P>
struct Signature<R (*)(Context&, const P&, const Cancellation::Token&)> {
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

template <auto Handler, bool NeedsDisplay>
void startAs(Context& ctx, const std::any& params, const Cancellation::Token& token, MethodRow::Done done) {
  using S = Signature<decltype(Handler)>;
  const auto& p = std::any_cast<const typename S::Params&>(params);
  if constexpr (NeedsDisplay) {
    static_assert(!S::answersLater, "a row that needs the display answers before start returns");
    // Before the handler's own checks: without the display, a permission
    // probe answers as if the permission were refused, a read as if there
    // were nothing to read.
    ctx.requireDisplay();
    typename S::Result result;
    try {
      result = Handler(ctx, p, token);
    } catch (const HelperError& e) {
      // A failure met because the display went away midway is that loss.
      if (e.code != ErrorCode::cancelled) ctx.requireDisplay();
      throw;
    }
    // So is a success: what was read from a connection that broke is Xlib's
    // placeholder, and input sent down it reached nothing.
    ctx.requireDisplay();
    done(std::any(std::move(result)));
  } else if constexpr (S::answersLater) {
    Handler(ctx, p, token, [done = std::move(done)](const typename S::Result& result) { done(std::any(result)); });
  } else {
    done(std::any(Handler(ctx, p, token)));
  }
}

template <class Result>
void encodeAs(wire::JsonOut& out, const std::any& result) {
  wire::encode(out, std::any_cast<const Result&>(result));
}

// Whether a row needs the display.
enum class Needs { nothing, display };

template <auto Handler, ParamsRule Rule, Needs Uses>
constexpr MethodRow row(std::string_view name, Lane lane) {
  using S = Signature<decltype(Handler)>;
  constexpr bool display = Uses == Needs::display;
  return MethodRow{name,
                   lane,
                   Rule,
                   display,
                   S::answersLater,
                   &decodeAs<typename S::Params, Rule>,
                   &startAs<Handler, display>,
                   &encodeAs<typename S::Result>};
}

using L = Lane;
using R = ParamsRule;
constexpr Needs kNothing = Needs::nothing;
// Beyond pixels, input, the pointer and the clipboard: applications are
// found by their windows, element frames are placed on the screen through
// them, and a launch waits for its window to come to the front. Forcing
// accessibility speaks to the application over the accessibility bus alone.
constexpr Needs kDisplay = Needs::display;

// The host's five immediate methods first, then the queued ones.
const std::array kMethods = {
    row<methods::cancel, R::none, kNothing>("cancel", L::immediate),
    row<methods::ping, R::none, kNothing>("ping", L::immediate),
    // Says itself when the display is lost (core/status_probe.cpp).
    row<methods::status, R::none, kNothing>("status", L::immediate),
    row<methods::observeStop, R::lenient, kNothing>("observeStop", L::immediate),
    row<methods::observeStatus, R::none, kNothing>("observeStatus", L::immediate),
    row<methods::capture, R::optional, kDisplay>("capture", L::queued),
    row<methods::click, R::required, kDisplay>("click", L::queued),
    row<methods::type, R::required, kDisplay>("type", L::queued),
    row<methods::key, R::required, kDisplay>("key", L::queued),
    row<methods::scroll, R::required, kDisplay>("scroll", L::queued),
    row<methods::drag, R::required, kDisplay>("drag", L::queued),
    row<methods::mouseMove, R::required, kDisplay>("mouseMove", L::queued),
    row<methods::clipboardRead, R::none, kDisplay>("clipboardRead", L::queued),
    row<methods::clipboardWrite, R::required, kDisplay>("clipboardWrite", L::queued),
    row<methods::openApplication, R::required, kDisplay>("openApplication", L::queued),
    row<methods::cursorPosition, R::none, kDisplay>("cursorPosition", L::queued),
    row<methods::frontmostApp, R::none, kDisplay>("frontmostApp", L::queued),
    row<methods::listApps, R::none, kDisplay>("listApps", L::queued),
    row<methods::axTree, R::optional, kDisplay>("axTree", L::queued),
    row<methods::axTreeDiff, R::required, kDisplay>("axTreeDiff", L::queued),
    row<methods::settle, R::optional, kDisplay>("settle", L::queued),
    row<methods::forceElectronAccessibility, R::required, kNothing>("forceElectronAccessibility", L::queued),
    row<methods::observeStart, R::required, kDisplay>("observeStart", L::queued),
};

}  // namespace

std::span<const MethodRow> methodTable() { return kMethods; }

const MethodRow* findMethod(std::string_view name) {
  for (const auto& r : kMethods)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace tessel
