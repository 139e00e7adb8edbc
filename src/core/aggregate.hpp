// How many members an aggregate has, counted by the compiler: the most initialisers it
// takes. A conversion that names every member of a record checks its count beside it, so
// a member added to the record does not compile until the conversion carries it.
#pragma once

#include <cstddef>
#include <utility>

namespace teleop {

namespace aggregate_detail {
struct AnyValue {
  template <class T>
  operator T() const noexcept;  // converts to every member type; only ever named, never called
};
template <class T, std::size_t... I>
constexpr bool takes_initialisers(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyValue{})...}; };
}
}  // namespace aggregate_detail

template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (aggregate_detail::takes_initialisers<T>(std::make_index_sequence<N + 1>{})) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

}  // namespace teleop
