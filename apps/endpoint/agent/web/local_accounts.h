// OVERVIEW: the local accounts the agent's web servers serve on a loopback connection. Every
// account of the machine reaches 127.0.0.1, so a loopback connection is judged by the uid of the
// socket at its other end (platform/tcp_peer_account.h), never by its address.
//
// A user's agent admits its own account to sessions, sign-in and the guarded routes; the
// machine's agent (a root service) admits root and the operator recorded in "config.toml".
// The admitted accounts and root keep loopback connection places that no other account can take
// (http_server.h). Plain values; thread-safe to read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnbeck::agent::web {

struct LocalAccounts {
  std::vector<std::uint32_t> admitted;
  std::vector<std::uint32_t> keep_places;

  bool admits(std::uint32_t uid) const;
  bool keeps_places(std::uint32_t uid) const;
};

// User mode: |own| admitted; |own| and root keep places. Machine mode: |own|, root and the
// operator |op| admitted and keeping places.
LocalAccounts local_accounts_for(std::uint32_t own, bool machine_mode,
                                 std::optional<std::uint32_t> op);

// The accounts of this process: its effective uid, user mode, no operator.
LocalAccounts own_account_only();

// True when some socket listens on TCP |port| (any address) for an account that is none of
// |accounts| (their keeps_places: the admitted accounts and root). Reads /proc/net/tcp{,6} whole:
// call it on the blocking pool, never on an event-loop thread.
bool port_held_by_another_account(std::uint16_t port, const LocalAccounts& accounts);

}  // namespace tarnbeck::agent::web
