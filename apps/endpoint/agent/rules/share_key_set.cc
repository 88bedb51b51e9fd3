#include "apps/endpoint/agent/rules/share_key_set.h"

namespace tarnbeck::agent {

bool missing_from_key_set(const std::set<std::string>& keys, std::string_view first_field) {
  std::string key(first_field);
  key += ":/";
  return !keys.contains(key);
}

}  // namespace tarnbeck::agent
