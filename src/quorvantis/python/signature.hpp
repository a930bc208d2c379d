#pragma once
// One declaration per callable: its name and its typed parameters (positional-only, keyword-only,
// defaults) drive both the argument parsing and the text signature in its doc string, so no name or
// default is written twice.
//
//   static constexpr auto kRun = signature("run", arg<std::string>("prompt").positional_only(),
//                                          arg<std::optional<std::string>>("model", none),
//                                          arg<bool>("stream", false).keyword_only());
//   text: run($self, prompt, /, model=None, *, stream=False)
//
// The same declaration writes the callable's line of the module's stub, with the Python type each
// parameter's conversion takes (annotation.hpp) and the result `returns` names:
//   stub: def run(self, prompt: str, /, model: str | None = None, *, stream: bool = False) -> Any
//
// A left-out argument takes its default; None means "unset" only where the default is None
// (an `std::optional` gives nothing, a `Ref` gives None).

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quorvantis/python/annotation.hpp"
#include "quorvantis/python/args.hpp"

namespace quorvantis::python {

struct Required {};
struct NoneDefault {};
inline constexpr NoneDefault none{};

template <typename T, typename D = Required>
struct Arg {
  using type = T;
  const char* name;
  D fallback{};
  ParamKind kind = ParamKind::positional_or_keyword;

  constexpr Arg positional_only() const { return {name, fallback, ParamKind::positional_only}; }
  constexpr Arg keyword_only() const { return {name, fallback, ParamKind::keyword_only}; }
  static constexpr bool required = std::same_as<D, Required>;
};

template <typename T>
constexpr Arg<T> arg(const char* name) {
  return {name};
}

template <typename T, typename D>
constexpr Arg<T, D> arg(const char* name, D fallback) {
  static_assert(std::same_as<D, NoneDefault> || std::is_arithmetic_v<D> || std::same_as<D, const char*>,
                "a default is None, a number, a bool or a string literal");
  return {name, fallback};
}

namespace detail {

// The default as Python writes it in a signature.
std::string default_text(NoneDefault);
std::string default_text(bool value);
std::string default_text(double value);
std::string default_text(const char* value);
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string default_text(T value) {
  return fmt::format("{}", value);
}

template <typename T, typename D>
void assign_default(T& out, const D& fallback) {
  if constexpr (std::same_as<D, NoneDefault>) {
    if constexpr (std::same_as<T, Ref>) {
      out = Ref::borrow(Py_None);
    } else {
      static_assert(requires { out = std::nullopt; }, "a None default needs an optional or an object");
      out = std::nullopt;
    }
  } else {
    out = T(fallback);
  }
}

// "a, /, b=None, *, c=0", preceded by `first` ("$self") when given. With `annotations` (one per
// parameter) the stub's form: "a: str, /, b: int | None = None".
std::string parameter_list(std::span<const ParamInfo> params, std::span<const std::string> defaults,
                           std::string_view first, std::span<const std::string> annotations = {});

}  // namespace detail

template <typename... P>
struct Signature {
  const char* name;
  std::tuple<P...> params;
  ArgumentErrors errors = ArgumentErrors::prefix;
  // The Python type of the result, as the stub writes it.
  const char* result = "Any";

  using Values = std::tuple<typename P::type...>;
  static constexpr std::size_t kSize = sizeof...(P);

  // Conversion failures keep their own exception and message and name the parameter in a note.
  constexpr Signature noting_failures() const { return {name, params, ArgumentErrors::note, result}; }

  // The result's Python type for the stub ("RunResult", "asyncio.Future[RunResult]").
  constexpr Signature returns(const char* type) const { return {name, params, errors, type}; }

  constexpr std::array<ParamInfo, kSize> infos() const {
    return std::apply([](const auto&... p) { return std::array<ParamInfo, kSize>{ParamInfo{p.name, p.required, p.kind}...}; },
                      params);
  }

  // "name(a, b=None)"; a method's list starts with "$self".
  std::string text(std::string_view first = {}) const {
    std::array<std::string, kSize> defaults;
    std::size_t i = 0;
    std::apply([&](const auto&... p) { ((defaults[i++] = text_of(p)), ...); }, params);
    auto list = infos();
    return fmt::format("{}({})", name, detail::parameter_list(list, defaults, first));
  }

  // "self, a: str, b: int | None = None", the stub's form of the list; `first` as in `text`.
  std::string stub_parameters(std::string_view first = {}) const {
    std::array<std::string, kSize> defaults;
    std::array<std::string, kSize> annotations;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... p) { ((defaults[i] = text_of(p), annotations[i++] = annotation_of(p)), ...); }, params);
    auto list = infos();
    return detail::parameter_list(list, defaults, first, annotations);
  }

  // The converted arguments, or nothing with a Python exception set.
  std::optional<Values> parse(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) const {
    auto list = infos();
    auto matched = Arguments::parse(name, list, args, nargsf, kwnames, errors);
    if (!matched) return std::nullopt;
    return convert(*matched, std::index_sequence_for<P...>{});
  }

  // The same for tp_new-style calls (a tuple and a dict of keywords).
  std::optional<Values> parse_tuple(PyObject* args, PyObject* kwargs) const {
    auto list = infos();
    auto matched = Arguments::parse_tuple(name, list, args, kwargs, errors);
    if (!matched) return std::nullopt;
    return convert(*matched, std::index_sequence_for<P...>{});
  }

 private:
  template <typename A>
  static std::string annotation_of(const A&) {
    return Annotation<typename A::type>::text();
  }

  template <typename A>
  static std::string text_of(const A& param) {
    if constexpr (A::required) {
      return {};
    } else {
      return detail::default_text(param.fallback);
    }
  }

  template <std::size_t... I>
  std::optional<Values> convert(const Arguments& matched, std::index_sequence<I...>) const {
    Values values;
    bool ok = (convert_one<I>(matched, std::get<I>(values)) && ...);
    if (!ok) return std::nullopt;
    return values;
  }

  template <std::size_t I, typename T>
  bool convert_one(const Arguments& matched, T& out) const {
    const auto& param = std::get<I>(params);
    if (matched.given(I)) return matched.convert(I, out);
    if constexpr (!std::remove_cvref_t<decltype(param)>::required) detail::assign_default(out, param.fallback);
    return true;
  }
};

// Checks the order at compile time, as Python does: positional-only, then positional-or-keyword,
// then keyword-only; no positional parameter without a default after one with a default.
template <typename... P>
consteval Signature<P...> signature(const char* name, P... params) {
  ParamKind last = ParamKind::positional_only;
  bool defaulted = false;
  std::array<ParamInfo, sizeof...(P)> infos{ParamInfo{params.name, P::required, params.kind}...};
  for (const ParamInfo& info : infos) {
    if (info.kind < last) throw "parameters out of order: positional-only, positional-or-keyword, keyword-only";
    last = info.kind;
    if (info.kind != ParamKind::keyword_only) {
      if (!info.required) defaulted = true;
      else if (defaulted) throw "a parameter without a default follows one with a default";
    }
  }
  return Signature<P...>{name, std::tuple<P...>{params...}};
}

namespace detail {

template <typename Params, std::size_t... I>
consteval auto signature_over(const char* name, const Params& params, std::index_sequence<I...>) {
  return signature(name, std::get<I>(params)...);
}

}  // namespace detail

// The same over parameter lists kept as tuples, joined in order, so classes that share parameters
// list them once.
template <typename... Lists>
consteval auto joined_signature(const char* name, const Lists&... lists) {
  auto params = std::tuple_cat(lists...);
  return detail::signature_over(name, params, std::make_index_sequence<std::tuple_size_v<decltype(params)>>{});
}

// ---- bound values gathered into a record ----

// `Count` bound values from position `First`; a negative `First` counts from the end (-2: the last
// two).
template <std::ptrdiff_t First, std::size_t Count>
struct ValueRun {};

namespace detail {

template <std::size_t N, typename... Runs>
struct Gathering;

template <std::size_t N, std::ptrdiff_t... First, std::size_t... Count>
struct Gathering<N, ValueRun<First, Count>...> {
  static constexpr std::size_t kRuns = sizeof...(Count);
  static constexpr std::array<std::size_t, kRuns> kStarts{
      static_cast<std::size_t>(First < 0 ? static_cast<std::ptrdiff_t>(N) + First : First)...};
  static constexpr std::array<std::size_t, kRuns> kCounts{Count...};
  static constexpr std::size_t kGathered = (Count + ...);
  static constexpr std::size_t kFirst = kStarts[0];

  static constexpr bool valid() {
    for (std::size_t r = 0; r < kRuns; ++r) {
      if (kStarts[r] + kCounts[r] > N || (r > 0 && kStarts[r] < kStarts[r - 1] + kCounts[r - 1])) return false;
    }
    return true;
  }
  static_assert(valid(), "value runs lie in order, apart, within the bound values");

  static constexpr bool gathered(std::size_t i) {
    for (std::size_t r = 0; r < kRuns; ++r) {
      if (i >= kStarts[r] && i < kStarts[r] + kCounts[r]) return true;
    }
    return false;
  }
  // The positions in the runs, in order, and those of the other values after the first run.
  static constexpr auto kIn = [] {
    std::array<std::size_t, kGathered> in{};
    std::size_t k = 0;
    for (std::size_t r = 0; r < kRuns; ++r) {
      for (std::size_t i = 0; i < kCounts[r]; ++i) in[k++] = kStarts[r] + i;
    }
    return in;
  }();
  static constexpr auto kRest = [] {
    std::array<std::size_t, N - kFirst - kGathered> rest{};
    std::size_t k = 0;
    for (std::size_t i = kFirst; i < N; ++i) {
      if (!gathered(i)) rest[k++] = i;
    }
    return rest;
  }();
};

}  // namespace detail

// A body whose bound values in `Runs` aggregate-initialise one `Record` (in the runs' order), which
// takes the place of the first run: over the values v0 … v5 with the runs <1, 2> and <-1, 1>,
// `Body(call, v0, Record{v1, v2, v5}, v3, v4)`. So callables that share a group of parameters, or
// take many, hand them over as one record.
template <typename Record, auto Body, typename... Runs>
struct Gathered {
  template <typename Call, typename... Values>
  auto operator()(Call call, Values&&... values) const {
    using Plan = detail::Gathering<sizeof...(Values), Runs...>;
    auto all = std::forward_as_tuple(std::forward<Values>(values)...);
    return [&]<std::size_t... B, std::size_t... I, std::size_t... R>(
               std::index_sequence<B...>, std::index_sequence<I...>, std::index_sequence<R...>) {
      return Body(call, std::get<B>(std::move(all))..., Record{std::get<Plan::kIn[I]>(std::move(all))...},
                  std::get<Plan::kRest[R]>(std::move(all))...);
    }(std::make_index_sequence<Plan::kFirst>{}, std::make_index_sequence<Plan::kGathered>{},
      std::make_index_sequence<Plan::kRest.size()>{});
  }
};
template <typename Record, auto Body, typename... Runs>
inline constexpr Gathered<Record, Body, Runs...> gathered{};

}  // namespace quorvantis::python
