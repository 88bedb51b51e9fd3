// std::expected for the clang fuzz build. clang 14 builds against libstdc++ 12, whose <expected>
// is empty below the concepts level clang 14 reports, so the few components that spell their
// results std::expected (organisation-key checks, the cloud client) would not compile there. The
// fuzz build force-includes this header into every C++ file (cmake/tarnbeck.cmake); it defines
// the part of std::expected the code base uses (construction from a value or std::unexpected,
// has_value, value, error, operator*, operator->, explicit bool, value_or, comparison with a
// value or an unexpected) and nothing when the library has its own.
#pragma once

#include <version>

#if defined(__clang__) && !defined(__cpp_lib_expected)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error, so that expected can tell the two apart even when T and E are the
// same type.
template <class E>
class unexpected {
 public:
  // Leaves unexpected itself out, so that copies and moves use the implicit constructors instead
  // of trying to build an E from the wrapper.
  template <class G = E>
  requires(!is_same_v<remove_cvref_t<G>, unexpected> &&
           is_constructible_v<E, G>) constexpr explicit unexpected(G&& e)
      : error_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  template <class G>
  friend constexpr bool operator==(const unexpected& a, const unexpected<G>& b) {
    return a.error() == b.error();
  }

 private:
  E error_;
};
// E cannot be deduced from the constructor above, so this guide is what makes std::unexpected(err)
// compile. It takes E by value, so a string literal gives unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit constructor keeps a bare {} from turning into this tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Thrown by value() when there is none. what() is a fixed text; a handler gets the details from
// error().
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

namespace expected_compat {
// Lets the templates below turn away unexpected operands, which then reach the overloads meant for
// errors.
template <class T>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<unexpected<E>> = true;
}  // namespace expected_compat

// Holds a value at variant index 0 or an error at index 1. Access goes by index and not by type,
// so expected<string, string> works.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // A default-constructed object is a success with a value-initialised T: expected<int, E> holds
  // 0.
  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Implicit only where U converts implicitly to T, so a function returning expected<long, E> can
  // simply return 5. The excluded types have constructors of their own.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           !is_same_v<remove_cvref_t<U>, unexpect_t> &&
           !expected_compat::is_unexpected<remove_cvref_t<U>> &&
           is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>) expected(U&& v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}
  // Implicit on purpose of use in return statements. G may differ from E: an unexpected<const
  // char*> can fill an expected<T, string>.
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  // std::move(u) selects the rvalue error(), so the error is moved, not copied.
  template <class G>
  requires is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  constexpr explicit expected(in_place_t, A&&... a)
      : v_(in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : v_(in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // value() reports a missing value as bad_expected_access<E>. The operators and error() go
  // straight to std::get, which throws bad_variant_access on the wrong side; with a library's own
  // std::expected that misuse is undefined, so callers must test first.
  constexpr T& value() & {
    check();
    return std::get<0>(v_);
  }
  constexpr const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  constexpr T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  // The argument is evaluated even when a value is present; only its conversion to T is skipped.
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

  // An error equals no value. The has_value() test must come first, because *a throws on an error.
  template <class U>
  requires(!is_same_v<remove_cvref_t<U>, expected> &&
           !expected_compat::is_unexpected<remove_cvref_t<U>>) friend constexpr bool
  operator==(const expected& a, const U& v) {
    return a.has_value() && *a == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }
  friend constexpr bool operator==(const expected& a, const expected& b) {
    // Once the states are known to match, both sides can be read through the same accessor.
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }

 private:
  // The exception gets a copy of the error, so the object still holds its own afterwards.
  void check() const {
    if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_));
  }
  variant<T, E> v_;
};

// A variant cannot hold void, so this form stores just an optional error. The sense is reversed:
// an empty optional means success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& u) : error_(u.error()) {}
  template <class G>
  requires is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& u) : error_(std::move(u).error()) {}
  constexpr explicit expected(in_place_t) noexcept {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : error_(in_place, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Does nothing and checks nothing; value() is the form that throws on an error.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (error_) throw bad_expected_access<E>(*error_);
  }
  // Requires an error to be present: dereferencing the empty optional of a success is undefined.
  constexpr E& error() & { return *error_; }
  constexpr const E& error() const& { return *error_; }
  constexpr E&& error() && { return std::move(*error_); }

  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }
  friend constexpr bool operator==(const expected& a, const expected& b) {
    if (a.has_value() != b.has_value()) return false;
    // Two successes are equal with nothing to compare, and the short circuit keeps error() from
    // being called on them.
    return a.has_value() || a.error() == b.error();
  }

 private:
  optional<E> error_;
};

}  // namespace std

#endif
