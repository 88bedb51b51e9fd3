/*
 * Reduces a sender's announced address texts to the ones worth taking, in one pass that parses
 * each text and then drops loopback and repeated endpoints.
 */
#include "core/transfer/receiver/sender_addrs.h"

#include <algorithm>

#include "core/protocols/transfer_records.h"

namespace tarnbeck::transfer {

namespace {

bool is_loopback(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

}  // namespace

std::vector<std::string> select_sender_dc_addrs(const std::vector<std::string>& announced,
                                                std::size_t limit, bool allow_loopback) {
  std::vector<std::string> out;
  std::vector<boost::asio::ip::tcp::endpoint> seen;
  for (const std::string& text : announced) {
    if (out.size() >= limit) break;
    auto parsed = protocols::parse_socket_address(text);
    if (!parsed) continue;
    if (!allow_loopback && is_loopback(parsed->address())) continue;
    // Parsed endpoints are compared, so two spellings of one address and port count once and the
    // first spelling is kept.
    if (std::ranges::find(seen, *parsed) != seen.end()) continue;
    seen.push_back(*parsed);
    out.push_back(text);
  }
  return out;
}

}  // namespace tarnbeck::transfer
