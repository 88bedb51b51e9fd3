// OVERVIEW: split_host_port, the one reading of a server given as "host:port" or "[v6]:port"
// (STUN servers, NAT gathering).
#pragma once

#include <string>

namespace tarnbeck {

// Splits at the last ':'; brackets around an IPv6 host are removed. False (outputs unspecified)
// when there is no ':' or the host or the port is empty.
bool split_host_port(const std::string& text, std::string& host, std::string& port);

}  // namespace tarnbeck
