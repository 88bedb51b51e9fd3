/*
 * Decides whether a stream may join its transfer and keeps the books of the running ones. Both
 * admit calls check the stream's origin first and then share take_one, which either counts a new
 * stream or lets it replace a silent one of the same connection index. The resulting StreamSlot
 * shares ownership of the books and undoes its entry when released. One mutex covers both
 * transports' maps, so a check and the count that follows it are a single step. Generations tell a
 * replaced stream's slot from that of its successor.
 */
#include "core/datachannel/stream_admission.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnbeck::datachannel {
namespace {

namespace ip = boost::asio::ip;

// A dual-stack socket reports an IPv4 peer in mapped IPv6 form, and Boost compares the two forms
// as different addresses; reducing both sides to plain IPv4 lets them match.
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
  // The empty test matters on its own: without it, a transfer with no recorded initiator would
  // accept a peer whose id is empty too.
  if (transfer->initiator_peer_id.empty() || peer_id != transfer->initiator_peer_id) {
    return refused(
        fmt::format("peer {} is not the initiator of transfer {}", peer_id, transfer_id));
  }
  return ok();
}

// Moving |counts_| leaves the source null, which makes its destructor's release a no-op; the place
// is given back once, by the new holder.
StreamAdmission::StreamSlot::StreamSlot(StreamSlot&& o) noexcept
    : counts_(std::move(o.counts_)),
      quic_(o.quic_),
      transfer_id_(std::move(o.transfer_id_)),
      index_(o.index_),
      generation_(o.generation_) {}

StreamAdmission::StreamSlot& StreamAdmission::StreamSlot::operator=(StreamSlot&& o) noexcept {
  if (this != &o) {
    // The place held so far is given back before the new one is taken over. Without the self check
    // above, assigning a slot to itself would lose its place.
    release();
    counts_ = std::move(o.counts_);
    quic_ = o.quic_;
    transfer_id_ = std::move(o.transfer_id_);
    index_ = o.index_;
    generation_ = o.generation_;
  }
  return *this;
}

void StreamAdmission::StreamSlot::release() {
  // Emptying the member first makes a second call do nothing. The local pointer is declared before
  // the lock, so the mutex outlives the unlock even if this slot was the last owner and the
  // StreamAdmission is gone.
  std::shared_ptr<Counts> counts = std::move(counts_);
  if (!counts) return;
  std::lock_guard lock(counts->mu);
  CountMap& taken = quic_ ? counts->quic : counts->tcp;
  auto it = taken.find(transfer_id_);
  if (it == taken.end()) return;
  Running& running = it->second;
  if (index_) {
    auto mine = running.by_index.find(*index_);
    // Another stream of this index took this one's place: the place is that stream's now.
    if (mine == running.by_index.end() || mine->second.first != generation_) return;
    running.by_index.erase(mine);
  }
  // The last stream removes the whole entry, and the transfer's reopen tally goes with it.
  if (running.count <= 1) {
    taken.erase(it);
  } else {
    --running.count;
  }
}

StreamAdmission::StreamAdmission(std::chrono::milliseconds replace_after,
                                 std::uint32_t reopens_per_connection)
    : replace_after_(replace_after),
      reopens_per_connection_(reopens_per_connection),
      counts_(std::make_shared<Counts>()) {}

Result<StreamSlot> StreamAdmission::admit_tcp(const std::string& transfer_id,
                                              const std::optional<OfferedTransfer>& transfer,
                                              const ip::address& remote,
                                              std::optional<std::uint32_t> index,
                                              std::shared_ptr<StreamStop> stop) {
  std::lock_guard lock(counts_->mu);
  if (!transfer) return not_offered(transfer_id);
  const bool from_initiator = std::ranges::any_of(
      transfer->initiator_ips, [&](const ip::address& a) { return same_ip(a, remote); });
  // An empty address list matches nothing, so such a transfer takes no TCP stream.
  if (!from_initiator) {
    return refused(fmt::format("address {} is not the initiator's of transfer {}",
                               unmapped(remote).to_string(), transfer_id));
  }
  return take_one(counts_->tcp, /*quic=*/false, transfer_id, *transfer, index, std::move(stop));
}

Result<StreamSlot> StreamAdmission::admit_quic(const std::string& transfer_id,
                                               const std::optional<OfferedTransfer>& transfer,
                                               const std::string& peer_id,
                                               std::optional<std::uint32_t> index,
                                               std::shared_ptr<StreamStop> stop) {
  std::lock_guard lock(counts_->mu);
  EP_TRY(check_quic_stream(transfer_id, transfer, peer_id));
  return take_one(counts_->quic, /*quic=*/true, transfer_id, *transfer, index, std::move(stop));
}

// Counts a transfer running on both transports once: with a and b on TCP and b and c on QUIC, the
// result is 2 + 1 = 3.
std::size_t StreamAdmission::transfers_counted() const {
  std::lock_guard lock(counts_->mu);
  std::size_t n = counts_->tcp.size();
  for (const auto& [id, running] : counts_->quic) {
    if (!counts_->tcp.contains(id)) ++n;
  }
  return n;
}

Result<StreamSlot> StreamAdmission::take_one(CountMap& taken, bool quic,
                                             const std::string& transfer_id,
                                             const OfferedTransfer& transfer,
                                             std::optional<std::uint32_t> index,
                                             std::shared_ptr<StreamStop> stop) {
  // |counts_| stays null until the stream is admitted. A refusal therefore destroys a slot that
  // owns nothing; otherwise its release would lock the mutex the caller already holds.
  StreamSlot slot;
  slot.quic_ = quic;
  slot.transfer_id_ = transfer_id;
  slot.index_ = index;
  slot.generation_ = counts_->next_generation++;
  auto it = taken.find(transfer_id);
  if (index && it != taken.end()) {
    auto same = it->second.by_index.find(*index);
    if (same != it->second.by_index.end()) {
      // The sender opened this connection again: the stream it had is gone for it, if the network
      // dropped it. One that still receives, or has only just paused, is not another's to cut.
      const std::shared_ptr<StreamStop>& old = same->second.second;
      // A stream registered without a stop handle, or not waiting for a byte, yields no value and
      // cannot be replaced. Past the next check |old| is thus not null.
      const auto waiting = old ? old->read_waiting() : std::nullopt;
      if (!waiting || *waiting < replace_after_) {
        return refused(
            fmt::format("connection {} of transfer {} is still receiving", *index, transfer_id));
      }
      // Widened to 64 bits so the product cannot wrap. With 4 reopens per connection and 8
      // offered, the bound is 32: the 32nd takeover passes and the 33rd is refused.
      const std::uint64_t bound = std::uint64_t{reopens_per_connection_} *
                                  std::max<std::uint32_t>(transfer.offered_connections, 1);
      if (it->second.reopens >= bound) {
        return refused(fmt::format("transfer {} has opened its connections again {} times",
                                   transfer_id, it->second.reopens));
      }
      ++it->second.reopens;
      // Must come before the assignment below: |old| is a reference into the map entry and would
      // then name the new stream's handle.
      old->stop(Error(Errc::kCancelled, fmt::format("connection {} was opened again", *index)));
      // The count stays as it was, so a takeover works even when the transfer already has all its
      // offered connections.
      same->second = {slot.generation_, std::move(stop)};
      slot.counts_ = counts_;
      return slot;
    }
  }
  const std::uint32_t count = it == taken.end() ? 0 : it->second.count;
  if (count >= transfer.offered_connections) {
    return refused(fmt::format("transfer {} already has its {} offered connections", transfer_id,
                               transfer.offered_connections));
  }
  // The entry is made only after the limit check, so a refused stream leaves no empty one behind
  // for transfers_counted to include.
  if (it == taken.end()) it = taken.emplace(transfer_id, Running{}).first;
  ++it->second.count;
  // A stream without an index is counted but not listed here, so no later stream can take its
  // place.
  if (index) it->second.by_index[*index] = {slot.generation_, std::move(stop)};
  slot.counts_ = counts_;
  return slot;
}

}  // namespace tarnbeck::datachannel
