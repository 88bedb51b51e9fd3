// OVERVIEW: which of the data-channel addresses a sender announces in its Initiate the receiver
// takes: they widen the list of addresses its TCP streams may come from, and each is punched
// toward from the receiver's listener, so the list is held to what the transfer can use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarnbeck::transfer {

// The addresses of |announced| that parse as socket addresses, each once, in the announced
// order, at most |limit| of them (the number of connections the receiver offers: no sender has a
// use for more). A loopback address (127.0.0.0/8, ::1, or either written as an IPv4-mapped IPv6
// address) is taken only when |allow_loopback| (TARNBECK_ALLOW_LOOPBACK_PEERS is "1"): a remote
// peer could otherwise aim the punches at this machine's own services.
std::vector<std::string> select_sender_dc_addrs(const std::vector<std::string>& announced,
                                                std::size_t limit, bool allow_loopback);

}  // namespace tarnbeck::transfer
