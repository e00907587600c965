// Errors are values: every fallible operation returns Result<T, E>.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavrin {

template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};

// K is one of the kinds of the variant V: an error converts from each of its kinds.
template <typename K, typename V>
struct IsAlternative : std::false_type {};
template <typename K, typename... T>
struct IsAlternative<K, std::variant<T...>> : std::bool_constant<(std::is_same_v<K, T> || ...)> {};
template <typename K, typename V>
concept AlternativeOf = IsAlternative<K, V>::value;

// A visitor made of lambdas, one per kind of an error's variant.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kavrin
