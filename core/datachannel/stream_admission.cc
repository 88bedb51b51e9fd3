#include "core/datachannel/stream_admission.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnbeck::datachannel {
namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

Error refused(std::string message) { return Error(Errc::kPermission, std::move(message)); }

Error not_offered(const std::string& transfer_id) {
  return refused(fmt::format("transfer {} is not offered", transfer_id));
}

}  // namespace

bool same_ip(const ip::address& a, const ip::address& b) { return unmapped(a) == unmapped(b); }

Result<void> check_quic_stream(const std::string& transfer_id,
                               const std::optional<OfferedTransfer>& transfer,
                               const std::string& peer_id) {
  if (!transfer) return not_offered(transfer_id);
  if (transfer->initiator_peer_id.empty() || peer_id != transfer->initiator_peer_id) {
    return refused(
        fmt::format("peer {} is not the initiator of transfer {}", peer_id, transfer_id));
  }
  return ok();
}

Result<void> StreamAdmission::admit_tcp(const std::string& transfer_id,
                                        const std::optional<OfferedTransfer>& transfer,
                                        const ip::address& remote) {
  std::lock_guard lock(mu_);
  if (!transfer) {
    taken_.erase(transfer_id);
    return not_offered(transfer_id);
  }
  const bool from_initiator = std::ranges::any_of(
      transfer->initiator_ips, [&](const ip::address& a) { return same_ip(a, remote); });
  if (!from_initiator) {
    return refused(fmt::format("address {} is not the initiator's of transfer {}",
                               unmapped(remote).to_string(), transfer_id));
  }
  return take_one(taken_, transfer_id, *transfer);
}

Result<void> StreamAdmission::admit_quic(const std::string& transfer_id,
                                         const std::optional<OfferedTransfer>& transfer,
                                         const std::string& peer_id) {
  std::lock_guard lock(mu_);
  if (!transfer) quic_taken_.erase(transfer_id);
  EP_TRY(check_quic_stream(transfer_id, transfer, peer_id));
  return take_one(quic_taken_, transfer_id, *transfer);
}

Result<void> StreamAdmission::take_one(std::map<std::string, std::uint32_t, std::less<>>& taken,
                                       const std::string& transfer_id,
                                       const OfferedTransfer& transfer) {
  std::uint32_t& count = taken[transfer_id];
  if (count >= transfer.offered_connections) {
    return refused(fmt::format("transfer {} already has its {} offered connections", transfer_id,
                               transfer.offered_connections));
  }
  ++count;
  return ok();
}

}  // namespace tarnbeck::datachannel
