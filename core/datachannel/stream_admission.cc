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

StreamAdmission::StreamSlot::StreamSlot(StreamSlot&& o) noexcept
    : counts_(std::move(o.counts_)), quic_(o.quic_), transfer_id_(std::move(o.transfer_id_)) {}

StreamAdmission::StreamSlot& StreamAdmission::StreamSlot::operator=(StreamSlot&& o) noexcept {
  if (this != &o) {
    release();
    counts_ = std::move(o.counts_);
    quic_ = o.quic_;
    transfer_id_ = std::move(o.transfer_id_);
  }
  return *this;
}

void StreamAdmission::StreamSlot::release() {
  std::shared_ptr<Counts> counts = std::move(counts_);
  if (!counts) return;
  std::lock_guard lock(counts->mu);
  CountMap& taken = quic_ ? counts->quic : counts->tcp;
  auto it = taken.find(transfer_id_);
  if (it == taken.end()) return;
  if (it->second <= 1) {
    taken.erase(it);
  } else {
    --it->second;
  }
}

StreamAdmission::StreamAdmission() : counts_(std::make_shared<Counts>()) {}

Result<StreamSlot> StreamAdmission::admit_tcp(const std::string& transfer_id,
                                              const std::optional<OfferedTransfer>& transfer,
                                              const ip::address& remote) {
  std::lock_guard lock(counts_->mu);
  if (!transfer) return not_offered(transfer_id);
  const bool from_initiator = std::ranges::any_of(
      transfer->initiator_ips, [&](const ip::address& a) { return same_ip(a, remote); });
  if (!from_initiator) {
    return refused(fmt::format("address {} is not the initiator's of transfer {}",
                               unmapped(remote).to_string(), transfer_id));
  }
  EP_TRY(take_one(counts_->tcp, transfer_id, *transfer));
  return StreamSlot(counts_, /*quic=*/false, transfer_id);
}

Result<StreamSlot> StreamAdmission::admit_quic(const std::string& transfer_id,
                                               const std::optional<OfferedTransfer>& transfer,
                                               const std::string& peer_id) {
  std::lock_guard lock(counts_->mu);
  EP_TRY(check_quic_stream(transfer_id, transfer, peer_id));
  EP_TRY(take_one(counts_->quic, transfer_id, *transfer));
  return StreamSlot(counts_, /*quic=*/true, transfer_id);
}

std::size_t StreamAdmission::transfers_counted() const {
  std::lock_guard lock(counts_->mu);
  std::size_t n = counts_->tcp.size();
  for (const auto& [id, count] : counts_->quic) {
    if (!counts_->tcp.contains(id)) ++n;
  }
  return n;
}

Result<void> StreamAdmission::take_one(CountMap& taken, const std::string& transfer_id,
                                       const OfferedTransfer& transfer) {
  auto it = taken.find(transfer_id);
  const std::uint32_t count = it == taken.end() ? 0 : it->second;
  if (count >= transfer.offered_connections) {
    return refused(fmt::format("transfer {} already has its {} offered connections", transfer_id,
                               transfer.offered_connections));
  }
  if (it == taken.end()) {
    taken.emplace(transfer_id, 1);
  } else {
    ++it->second;
  }
  return ok();
}

}  // namespace tarnbeck::datachannel
