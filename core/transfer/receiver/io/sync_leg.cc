/*
 * Derives one leg id of a sync pair from the other by adding or removing a suffix, and accepts a
 * leg only after both ids pass the same check.
 */
#include "core/transfer/receiver/io/sync_leg.h"

namespace tarnbeck::transfer {
namespace {
constexpr std::string_view kReverseSuffix = ":reverse";
}

bool is_acceptable_leg_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  if (id.find_first_of("/\\") != std::string_view::npos) return false;
  return id.find("..") == std::string_view::npos;
}

std::string counterpart_leg_id(std::string_view id) {
  if (id.size() > kReverseSuffix.size() && id.ends_with(kReverseSuffix)) {
    return std::string(id.substr(0, id.size() - kReverseSuffix.size()));
  }
  std::string out(id);
  out += kReverseSuffix;
  return out;
}

bool leg_belongs_to_pair(std::string_view pair, std::string_view leg) {
  // The length limit applies to the suffixed id too: ":reverse" takes 8 bytes, so a pair id over
  // 248 bytes has no acceptable reverse leg.
  if (!is_acceptable_leg_id(pair) || !is_acceptable_leg_id(leg)) return false;
  return leg == pair || leg == counterpart_leg_id(pair);
}

}  // namespace tarnbeck::transfer
