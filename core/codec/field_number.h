// OVERVIEW: key recognition of a described record: the number of the field a JSON key fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/codec/describe.h"

namespace tarnbeck::codec {

// The number of the field that the key |key| fills in record T, counting the fields from 0 in
// declaration order; a key given by .alias() fills the same field. Any other key gives the field
// count, the number whose value the reader skips; a flattened member answers to no key of its
// own. Keys are compared byte for byte, case-sensitive. Never fails.
template <class T>
constexpr std::size_t field_number(std::string_view key) {
  constexpr auto& desc = kDescription<T>;
  static_assert(desc.kKind == DescKind::kRecord, "field numbers exist for records only");
  std::size_t found = desc.kFieldCount;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if constexpr (!IsFlatten<std::remove_cvref_t<decltype(fd)>>::value) {
            if (found == desc.kFieldCount &&
                (std::string_view(fd.key) == key || (!fd.alias_.empty() && fd.alias_ == key))) {
              found = index;
            }
          }
          ++index;
        };
        (one(f), ...);
      },
      desc.fields);
  return found;
}

// The same for a key given as raw bytes (the key as it stood in the document).
template <class T>
std::size_t field_number(std::span<const std::uint8_t> key) {
  return field_number<T>(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace tarnbeck::codec
