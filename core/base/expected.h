// OVERVIEW: Expected<T, E>, std::expected marked [[nodiscard]], for components whose error
// carries more than an Error does (the cloud client's ApiError, an organisation-key outcome, a
// chunk operation's retry flag).
//
// Each such error type E has one path to Error: a free function
//   Error to_error(const E&);
// in E's own namespace (found by argument-dependent lookup). into_result() turns an Expected
// into a Result<T> through it, for callers that report Results.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "core/base/result.h"

namespace tarnbeck {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Expected() = default;
  // From a plain std::expected of the same types.
  Expected(Base base) : Base(std::move(base)) {}
};

// |r| as a Result: the value, or to_error(r.error()).
template <class T, class E>
Result<T> into_result(std::expected<T, E> r) {
  if (!r) return to_error(r.error());
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return std::move(*r);
  }
}

}  // namespace tarnbeck
