/*
 * Splits the text of a socket table into lines and each line into words, keeping five of them per
 * row.
 */
#include "platform/proc_net_tcp.h"

#include <sstream>

namespace tarnbeck::platform {

std::vector<ProcTcpRow> proc_tcp_rows(std::string_view table_text) {
  std::vector<ProcTcpRow> rows;
  std::istringstream lines{std::string(table_text)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string sl, queues, timer, retr, timeout;
    ProcTcpRow row;
    // Ten words must be read for a row to count; words after the inode are ignored.
    if (words >> sl >> row.local >> row.remote >> row.state >> queues >> timer >> retr >> row.uid >>
        timeout >> row.inode) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace tarnbeck::platform
