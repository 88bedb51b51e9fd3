// The rows of the kernel's TCP socket tables, /proc/net/tcp and /proc/net/tcp6, as the words
// the callers in this layer read: which sockets listen on a port, and who owns the far end of a
// connection.
//
//   for (const ProcTcpRow& row : proc_tcp_rows(text)) { if (row.state == "0A") ... }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck::platform {

// One socket: "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt
// uid  timeout  inode ...". Addresses read "0100007F:1F90" (each 32-bit word of the address in
// host order, then the port, all in upper-case hexadecimal); the state is two hexadecimal digits
// ("0A" LISTEN, "06" TIME_WAIT); uid and inode are decimal.
struct ProcTcpRow {
  std::string local;
  std::string remote;
  std::string state;
  std::string uid;
  std::string inode;
};

// The rows of a whole table, its header line left out; a line with fewer words than a row has
// is skipped.
std::vector<ProcTcpRow> proc_tcp_rows(std::string_view table_text);

}  // namespace tarnbeck::platform
