#pragma once
// A fixed list of values of different types: the field lists that declarations write once and generic
// code walks. std::tuple would do, but deducing and constructing one runs through its large overload sets
// of constructors, which cost the compiler tens of milliseconds per declaration, and there are hundreds.
//
//   static constexpr auto fields = FieldList{field("a", &T::a), field("b", &T::b)};

#include <cstddef>
#include <utility>

namespace zarn::core {

template <class... E>
struct FieldList;

template <>
struct FieldList<> {
  static constexpr std::size_t size = 0;
};

template <class E0, class... Rest>
struct FieldList<E0, Rest...> {
  static constexpr std::size_t size = 1 + sizeof...(Rest);
  E0 first;
  FieldList<Rest...> rest;
  constexpr FieldList(E0 e, Rest... r) : first(e), rest(r...) {}
};

template <class... E>
FieldList(E...) -> FieldList<E...>;

// The element at index I.
template <std::size_t I, class... E>
constexpr const auto& field_at(const FieldList<E...>& list) {
  static_assert(I < sizeof...(E), "field_at: index past the end of the list");
  if constexpr (I == 0) return list.first;
  else return field_at<I - 1>(list.rest);
}

namespace field_list_detail {
template <class F, class... Done>
constexpr decltype(auto) apply_from(F&& f, const FieldList<>&, const Done&... done) {
  return std::forward<F>(f)(done...);
}
template <class F, class E0, class... Rest, class... Done>
constexpr decltype(auto) apply_from(F&& f, const FieldList<E0, Rest...>& list, const Done&... done) {
  return apply_from(std::forward<F>(f), list.rest, done..., list.first);
}
}  // namespace field_list_detail

// f(element...), in list order. Peeling one element a step keeps the instantiations linear in the
// list's length; reaching each element by index from the front would make them quadratic.
template <class F, class... E>
constexpr decltype(auto) apply_fields(F&& f, const FieldList<E...>& list) {
  return field_list_detail::apply_from(std::forward<F>(f), list);
}

// The elements of a, then those of b.
template <class... A, class... B>
constexpr FieldList<A..., B...> concat_fields(const FieldList<A...>& a, const FieldList<B...>& b) {
  return apply_fields(
      [&](const A&... x) { return apply_fields([&](const B&... y) { return FieldList<A..., B...>(x..., y...); }, b); },
      a);
}

}  // namespace zarn::core
