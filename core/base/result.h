// OVERVIEW: Result<T>, the value-or-Error return type of every fallible operation.
//
// Spelled like std::expected (has_value, value, error, operator*, operator->, explicit bool)
// but written here so it also builds under clang 14 for the fuzz targets. A default-constructed
// Result holds an Errc::kInternal error: Asio's co_spawn builds T() when a coroutine throws.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/error.h"

namespace tarnbeck {

// Marks the error side when constructing a Result: `return Unexpected(Error{...});` is rarely
// needed because Error converts implicitly; it exists for Result<Error>-like ambiguities.
struct Unexpected {
  Error error;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() : state_(std::in_place_index<1>, Errc::kInternal, "uninitialised result") {}
  Result(const T& v) : state_(std::in_place_index<0>, v) {}
  Result(T&& v) : state_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected>) Result(U&& v)
      : state_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : state_(std::in_place_index<1>, std::move(e)) {}
  Result(Unexpected u) : state_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return check(), std::get<0>(state_); }
  const T& value() const& { return check(), std::get<0>(state_); }
  T&& value() && { return check(), std::move(std::get<0>(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  Error& error() & { return std::get<1>(state_); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::move(std::get<1>(state_)); }

 private:
  void check() const {
    if (!has_value()) std::abort();  // reading the value of a failed Result is a bug
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() : error_(Errc::kInternal, "uninitialised result"), ok_(false) {}
  Result(Error e) : error_(std::move(e)), ok_(false) {}
  Result(Unexpected u) : error_(std::move(u.error)), ok_(false) {}
  static Result success() {
    Result r(Error{});
    r.ok_ = true;
    return r;
  }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {
    if (!ok_) std::abort();
  }
  Error& error() & { return error_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool ok_;
};

// The success value of Result<void>: `return ok();`.
inline Result<void> ok() { return Result<void>::success(); }

}  // namespace tarnbeck

// Evaluates |expr| (a Result); on failure returns its error from the enclosing function.
#define EP_TRY(expr)                                               \
  do {                                                             \
    auto ep_try_result_ = (expr);                                  \
    if (!ep_try_result_) return std::move(ep_try_result_).error(); \
  } while (false)

// Evaluates |expr| (a Result<T>); on failure returns its error, else moves the value into |var|.
#define EP_ASSIGN_OR_RETURN(var, expr)                                                         \
  auto EP_CONCAT_(ep_res_, __LINE__) = (expr);                                                 \
  if (!EP_CONCAT_(ep_res_, __LINE__)) return std::move(EP_CONCAT_(ep_res_, __LINE__)).error(); \
  var = std::move(EP_CONCAT_(ep_res_, __LINE__)).value()

#define EP_CONCAT_INNER_(a, b) a##b
#define EP_CONCAT_(a, b) EP_CONCAT_INNER_(a, b)

// Programming errors: abort with a message. Never used for outside input.
#define EP_CHECK(cond)                                                        \
  do {                                                                        \
    if (!(cond)) ::tarnbeck::detail::check_failed(#cond, __FILE__, __LINE__); \
  } while (false)
#ifdef NDEBUG
#define EP_DCHECK(cond) \
  do {                  \
  } while (false)
#else
#define EP_DCHECK(cond) EP_CHECK(cond)
#endif

namespace tarnbeck::detail {
[[noreturn]] void check_failed(const char* cond, const char* file, int line);
}
