#include "apps/endpoint/agent/web/local_accounts.h"

#include <algorithm>

#include "platform/machine_facts.h"
#include "platform/tcp_listener.h"

namespace tarnbeck::agent::web {

bool LocalAccounts::admits(std::uint32_t uid) const {
  return std::find(admitted.begin(), admitted.end(), uid) != admitted.end();
}

bool LocalAccounts::keeps_places(std::uint32_t uid) const {
  return std::find(keep_places.begin(), keep_places.end(), uid) != keep_places.end();
}

LocalAccounts local_accounts_for(std::uint32_t own, bool machine_mode,
                                 std::optional<std::uint32_t> op) {
  LocalAccounts accounts;
  accounts.admitted.push_back(own);
  if (machine_mode) {
    if (own != 0) accounts.admitted.push_back(0);
    if (op && !accounts.admits(*op)) accounts.admitted.push_back(*op);
  }
  accounts.keep_places = accounts.admitted;
  if (!accounts.keeps_places(0)) accounts.keep_places.push_back(0);
  return accounts;
}

LocalAccounts own_account_only() {
  return local_accounts_for(static_cast<std::uint32_t>(platform::effective_uid()), false,
                            std::nullopt);
}

bool port_held_by_another_account(std::uint16_t port, const LocalAccounts& accounts) {
  const std::vector<std::uint32_t> uids = platform::listening_port_uids(port);
  return std::any_of(uids.begin(), uids.end(),
                     [&accounts](std::uint32_t uid) { return !accounts.keeps_places(uid); });
}

}  // namespace tarnbeck::agent::web
