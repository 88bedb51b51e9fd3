#include "core/nat/nat_coordinator.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.h"
#include "core/nat/nat_driver.h"
#include "platform/machine_facts.h"

namespace tarnbeck::nat {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "tarnbeck::nat";

std::uint64_t now_unix_ms() { return quic::unix_time_ms(); }

// True when every candidate of |offer| reads as a loopback address.
bool only_loopback_candidates(const NatTraversalOffer& offer) {
  if (offer.candidates.empty()) return false;
  for (const auto& c : offer.candidates) {
    auto addr = p2p::Multiaddr::parse(c.multiaddr);
    if (!addr || !is_loopback_candidate(*addr)) return false;
  }
  return true;
}

}  // namespace

std::string new_nat_session_id() { return platform::random_uuid_v4(); }

bool session_id_less(std::string_view a, std::string_view b) {
  // std::string_view compares as unsigned bytes (char_traits<char>::lt is unsigned).
  return a < b;
}

IncomingOffer settle_incoming_offer(const NatSession* current, std::string_view incoming) {
  if (current == nullptr || current->ended()) return IncomingOffer::kStart;
  if (current->session_id == incoming) return IncomingOffer::kRepeat;
  if (current->responder) return IncomingOffer::kStart;
  return session_id_less(current->session_id, incoming) ? IncomingOffer::kKeepCurrent
                                                        : IncomingOffer::kStart;
}

NatCoordinator::NatCoordinator(asio::any_io_executor executor, p2p::TarnNode node,
                               std::shared_ptr<signaling::SignalingSender> signaling,
                               NatCoordinatorOptions options)
    : executor_(std::move(executor)),
      node_(std::move(node)),
      signaling_(std::move(signaling)),
      options_(std::move(options)) {}

std::shared_ptr<NatCoordinator> NatCoordinator::new_nat_coordinator(
    asio::any_io_executor executor, p2p::TarnNode node,
    std::shared_ptr<signaling::SignalingSender> signaling, NatCoordinatorOptions options) {
  return std::make_shared<NatCoordinator>(std::move(executor), std::move(node),
                                          std::move(signaling), std::move(options));
}

bool NatCoordinator::force_punch_fail() const {
  auto v = options_.env ? options_.env("TARNBECK_FORCE_PUNCH_FAIL") : std::nullopt;
  return v && *v == "1";
}

bool NatCoordinator::allow_loopback() const {
  auto v = options_.env ? options_.env("TARNBECK_ALLOW_LOOPBACK_PEERS") : std::nullopt;
  return v && *v == "1";
}

std::chrono::milliseconds NatCoordinator::scaled(std::chrono::milliseconds d) const {
  if (options_.time_scale <= 1.0) return d;
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(d.count()) / options_.time_scale));
}

NatSession NatCoordinator::new_session(std::string endpoint_id, p2p::PeerId peer,
                                       std::string session_id, bool responder,
                                       std::uint8_t budget) const {
  NatSession s;
  s.target_endpoint_id = std::move(endpoint_id);
  s.peer = std::move(peer);
  s.session_id = std::move(session_id);
  s.responder = responder;
  s.refresh_budget = budget;
  s.allow_loopback_candidates = allow_loopback();
  return s;
}

// ---- Table operations -------------------------------------------------------------------------

std::pair<NatCoordinator::Begin, std::string> NatCoordinator::begin_nat_session(
    const std::string& endpoint_id, const p2p::PeerId& peer) {
  auto it = sessions_.find(peer);
  if (it != sessions_.end() && !it->second.ended()) return {Begin::kJoined, it->second.session_id};
  auto id = new_nat_session_id();
  sessions_.insert_or_assign(peer,
                             new_session(endpoint_id, peer, id, false, kInitialRefreshBudget));
  return {Begin::kStarted, id};
}

std::vector<NatSessionAction> NatCoordinator::dispatch_nat_signal(const p2p::PeerId& peer,
                                                                  const std::string& session_id,
                                                                  NatSessionEvent event,
                                                                  std::uint64_t now_ms) {
  auto it = sessions_.find(peer);
  if (it == sessions_.end() || it->second.session_id != session_id) return {};
  return handle_event(it->second, std::move(event), now_ms);
}

bool NatCoordinator::is_current_nat_session(const p2p::PeerId& peer,
                                            const std::string& session_id) const {
  auto it = sessions_.find(peer);
  return it != sessions_.end() && it->second.session_id == session_id;
}

void NatCoordinator::update_nat_failure_entry(const p2p::PeerId& peer,
                                              const std::string& session_id,
                                              std::optional<NatFailureCode> code) {
  if (!is_current_nat_session(peer, session_id)) return;
  std::lock_guard lock(failures_mu_);
  auto it = failures_.find(peer);
  if (it == failures_.end()) return;
  if (!code || it->second.code == *code) failures_.erase(it);
}

void NatCoordinator::record_session_failure(const p2p::PeerId& peer, const std::string& session_id,
                                            const NatFailure& failure) {
  if (!is_current_nat_session(peer, session_id)) return;
  EP_LOG_WARN(kLog, "Direct QUIC NAT traversal failed session={} stage={} code={}: {}", session_id,
              nat_failure_stage_text(failure.stage), nat_failure_code_text(failure.code),
              failure.message);
  std::lock_guard lock(failures_mu_);
  failures_.insert_or_assign(peer, failure);
}

std::vector<NatSessionAction> NatCoordinator::on_nat_signal(const p2p::PeerId& peer,
                                                            const std::string& session_id,
                                                            NatSessionEvent event) {
  std::lock_guard lock(sessions_mu_);
  return dispatch_nat_signal(peer, session_id, std::move(event), now_unix_ms());
}

void NatCoordinator::forget_nat_failure(const p2p::PeerId& peer, const std::string& session_id,
                                        std::optional<NatFailureCode> code) {
  std::lock_guard lock(sessions_mu_);
  update_nat_failure_entry(peer, session_id, code);
}

void NatCoordinator::store_nat_failure(const p2p::PeerId& peer, const NatFailure& failure) {
  EP_LOG_WARN(kLog, "Direct QUIC NAT traversal failed stage={} code={}: {}",
              nat_failure_stage_text(failure.stage), nat_failure_code_text(failure.code),
              failure.message);
  std::lock_guard lock(failures_mu_);
  failures_.insert_or_assign(peer, failure);
}

void NatCoordinator::store_first_nat_failure(const p2p::PeerId& peer, const NatFailure& failure) {
  std::lock_guard lock(failures_mu_);
  auto [it, inserted] = failures_.try_emplace(peer, failure);
  EP_LOG_WARN(kLog, "Direct QUIC NAT traversal failed stage={} code={}: {}",
              nat_failure_stage_text(it->second.stage), nat_failure_code_text(it->second.code),
              it->second.message);
}

void NatCoordinator::record_current_session_failure(const p2p::PeerId& peer,
                                                    const std::string& session_id,
                                                    const NatFailure& failure) {
  std::lock_guard lock(sessions_mu_);
  record_session_failure(peer, session_id, failure);
}

std::optional<std::pair<std::string, p2p::PeerId>> NatCoordinator::nat_session_target(
    const p2p::PeerId& peer, const std::string& session_id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end() || it->second.session_id != session_id) return std::nullopt;
  return std::pair{it->second.target_endpoint_id, it->second.peer};
}

std::optional<NatFailure> NatCoordinator::last_nat_failure(const p2p::PeerId& peer) const {
  std::lock_guard lock(failures_mu_);
  auto it = failures_.find(peer);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

std::optional<NatFailure> NatCoordinator::failure_for_expired_wait(const p2p::PeerId& peer) const {
  if (auto stored = last_nat_failure(peer)) return stored;
  std::lock_guard lock(sessions_mu_);
  if (auto it = sessions_.find(peer); it != sessions_.end() && !it->second.ended()) {
    return deadline_failure(it->second);
  }
  return std::nullopt;
}

std::optional<NatFailure> NatCoordinator::failure_for_wait_ended_at(
    const p2p::PeerId& peer, std::chrono::steady_clock::time_point ended) const {
  if (auto stored = last_nat_failure(peer)) return stored;
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end() || it->second.ended()) return std::nullopt;
  auto due = session_deadlines_.find(peer);
  if (due == session_deadlines_.end() || due->second.session_id != it->second.session_id ||
      due->second.due > ended) {
    return std::nullopt;
  }
  return deadline_failure(it->second);
}

std::optional<NatSession> NatCoordinator::session_for_testing(const p2p::PeerId& peer) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool NatCoordinator::admit_sender(const p2p::PeerId& peer, const std::string* from_endpoint_id,
                                  std::string_view kind) const {
  const auto& gate = node_.gate();
  std::optional<std::string> refusal;
  if (!gate) {
    refusal = "no peer gate";
  } else if (auto why = gate->check_peer(peer)) {
    // As for an inbound connection: a peer paired since the last fetch is admitted once the
    // refreshed list is in, so the session's next offer or answer gets through.
    gate->request_peer_list_refresh();
    refusal = std::move(why);
  } else if (from_endpoint_id != nullptr) {
    auto registered = gate->registered_peer_of(*from_endpoint_id);
    if (registered && *registered != peer) {
      refusal = "peer id differs from the one registered for endpoint " + *from_endpoint_id;
    }
  }
  if (!refusal) return true;
  EP_LOG_WARN(kLog,
              "Ignoring connect {} with invalid peer identity stage=validate_remote_candidates "
              "code=peer_identity_mismatch peer={}: {}",
              kind, peer.to_base58(), *refusal);
  return false;
}

// ---- Connect operations -----------------------------------------------------------------------

asio::awaitable<Expected<std::string, NatFailure>> NatCoordinator::ensure_nat_session(
    std::string endpoint_id, p2p::PeerId peer, std::vector<p2p::Multiaddr> cached_addrs) {
  if (force_punch_fail()) {
    co_return std::unexpected(NatFailure(NatFailureStage::kPunchQuic,
                                         NatFailureCode::kQuicHolePunchTimeout, kDrillMessage));
  }
  if (co_await node_.is_connected(peer)) co_return std::string("connected");
  auto registry = node_.nat_registry();
  if (!registry || !registry->select_nat_listener()) {
    co_return std::unexpected(NatFailure(NatFailureStage::kGatherCandidates,
                                         NatFailureCode::kNoQuicListener, kNoListenerMessage));
  }
  std::pair<Begin, std::string> begun;
  {
    std::lock_guard lock(sessions_mu_);
    begun = begin_nat_session(endpoint_id, peer);
  }
  const std::string session_id = begun.second;
  if (begun.first == Begin::kJoined) co_return session_id;
  forget_nat_failure(peer, session_id, std::nullopt);
  // The addresses come from the cloud's records: a loopback one would aim the dial at this
  // machine's own services.
  if (!allow_loopback()) {
    const std::size_t dropped = std::erase_if(
        cached_addrs, [](const p2p::Multiaddr& a) { return is_loopback_candidate(a); });
    if (dropped > 0) {
      EP_LOG_WARN(kLog, "Ignoring loopback addresses of a fast-path dial peer={} dropped={}",
                  peer.to_base58(), dropped);
    }
  }
  if (!cached_addrs.empty()) {
    auto dialed = co_await node_.dial_peer(peer, std::move(cached_addrs));
    if (!dialed) {
      EP_LOG_DEBUG(kLog,
                   "Fast-path dial of cached peer addresses could not be enqueued peer={} "
                   "error={}",
                   peer.to_base58(), dialed.error().message);
    }
  }
  auto actions = on_nat_signal(peer, session_id, Start{});
  auto self = shared_from_this();
  NatDriver::spawn_nat_actions(self, peer, session_id, std::move(actions));
  NatDriver::spawn_nat_deadline(self, peer, session_id);
  co_return session_id;
}

asio::awaitable<Expected<void, NatFailure>> NatCoordinator::wait_for_peer_connection(
    p2p::PeerId peer, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (co_await node_.is_connected(peer)) co_return Expected<void, NatFailure>{};
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(kConnectionPollInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (auto failure = failure_for_wait_ended_at(peer, std::chrono::steady_clock::now())) {
    co_return std::unexpected(std::move(*failure));
  }
  co_return std::unexpected(NatFailure(NatFailureStage::kVerifyPeer,
                                       NatFailureCode::kQuicHolePunchTimeout, kWaitTimeoutMessage));
}

asio::awaitable<Expected<void, NatFailure>> NatCoordinator::connect_and_wait(
    std::string endpoint_id, p2p::PeerId peer) {
  auto started = co_await ensure_nat_session(std::move(endpoint_id), peer, {});
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return co_await wait_for_peer_connection(std::move(peer), kPipeConnectWait);
}

asio::awaitable<Result<void>> NatCoordinator::connect_peer(
    p2p::PeerId peer, std::string endpoint_id, std::optional<std::vector<std::string>> addrs) {
  std::vector<p2p::Multiaddr> parsed =
      parse_address_texts(addrs.value_or(std::vector<std::string>{}));
  auto started = co_await ensure_nat_session(std::move(endpoint_id), peer, std::move(parsed));
  if (!started) co_return Error(Errc::kUnavailable, started.error().to_text());
  auto waited = co_await wait_for_peer_connection(std::move(peer), kPeerConnectorWait);
  if (!waited) co_return Error(Errc::kUnavailable, waited.error().to_text());
  co_return ok();
}

// ---- Intake -----------------------------------------------------------------------------------

asio::awaitable<void> NatCoordinator::handle_connect_request(
    signaling::events::ConnectRequest message) {
  auto peer = p2p::PeerId::parse(message.peer_id);
  if (!peer) {
    EP_LOG_WARN(kLog,
                "Ignoring connect request with invalid peer identity "
                "stage=validate_remote_candidates code=peer_identity_mismatch");
    co_return;
  }
  if (!admit_sender(*peer, &message.from_endpoint_id, "request")) co_return;
  auto self = shared_from_this();
  if (!message.nat || message.nat->version != kNatOfferVersion) {
    NatDriver::spawn_legacy_connect_request(self, std::move(message), *peer);
    co_return;
  }
  if (message.request_id != message.nat->session_id) {
    store_nat_failure(
        *peer, NatFailure(NatFailureStage::kValidateRemoteCandidates,
                          NatFailureCode::kInvalidRemoteCandidates, kRequestIdMismatchMessage));
    co_return;
  }
  if (!allow_loopback() && only_loopback_candidates(*message.nat)) {
    EP_LOG_WARN(kLog,
                "Ignoring NAT traversal offer whose candidates are all loopback addresses "
                "peer={} session={}",
                peer->to_base58(), message.nat->session_id);
    co_return;
  }

  const std::string incoming = message.nat->session_id;
  std::optional<NatFailureCode> clear_code;
  std::vector<NatSessionAction> actions;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(*peer);
    const NatSession* current = it == sessions_.end() ? nullptr : &it->second;
    const IncomingOffer outcome = settle_incoming_offer(current, incoming);
    if (outcome == IncomingOffer::kKeepCurrent) {
      EP_LOG_DEBUG(kLog, "Keeping winning simultaneous NAT session peer={} session={}",
                   peer->to_base58(), current->session_id);
      co_return;
    }
    if (outcome == IncomingOffer::kRepeat) {
      clear_code = NatFailureCode::kSignalingUnavailable;
    } else {
      if (current != nullptr && !current->ended() && current->responder) {
        EP_LOG_DEBUG(kLog,
                     "Replacing the NAT session the peer started earlier with its newer one "
                     "peer={} session={} replaced={}",
                     peer->to_base58(), incoming, current->session_id);
      }
      sessions_.insert_or_assign(*peer, new_session(message.from_endpoint_id, *peer, incoming, true,
                                                    kInitialRefreshBudget));
    }
    actions = handle_event(sessions_.at(*peer), RemoteOffer{*peer, std::move(*message.nat)},
                           now_unix_ms());
  }
  forget_nat_failure(*peer, incoming, clear_code);
  NatDriver::spawn_nat_actions(self, *peer, incoming, std::move(actions));
  NatDriver::spawn_nat_deadline(self, *peer, incoming);
}

asio::awaitable<void> NatCoordinator::handle_connect_response(
    signaling::events::ConnectResponse message) {
  auto peer = p2p::PeerId::parse(message.peer_id);
  if (!peer) co_return;
  if (!admit_sender(*peer, nullptr, "response")) co_return;
  auto self = shared_from_this();
  if (!message.nat || message.nat->version != kNatOfferVersion) {
    co_await NatDriver::force_dial_signaled_addresses(self, *peer, std::move(message.multiaddrs));
    co_return;
  }
  if (message.request_id != message.nat->session_id) co_return;
  const std::string session_id = message.nat->session_id;
  auto actions = on_nat_signal(*peer, session_id, RemoteAnswer{*peer, std::move(*message.nat)});
  NatDriver::spawn_nat_actions(self, *peer, session_id, std::move(actions));
}

asio::awaitable<void> NatCoordinator::on_peer_connected(p2p::PeerId peer) {
  std::optional<std::string> session_id;
  std::vector<NatSessionAction> actions;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(peer);
    if (it != sessions_.end()) {
      session_id = it->second.session_id;
      actions = handle_event(it->second, Connected{peer}, now_unix_ms());
    }
  }
  if (!session_id) co_return;
  auto self = shared_from_this();
  auto failure = co_await NatDriver::run_nat_session(self, peer, *session_id, std::move(actions));
  if (failure) record_current_session_failure(peer, *session_id, *failure);
}

asio::awaitable<void> NatCoordinator::retry_nat_session(p2p::PeerId peer) {
  std::optional<std::string> running;
  std::optional<std::string> ended_target;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) co_return;
    if (it->second.ended()) {
      ended_target = it->second.target_endpoint_id;
    } else {
      running = it->second.session_id;
    }
  }
  auto self = shared_from_this();
  if (running) {
    co_await NatDriver::on_nat_retry_timer(self, peer, *running);
    co_return;
  }
  EP_LOG_INFO(kLog,
              "Previous NAT session ended without a connection; starting a fresh exchange "
              "peer={}",
              peer.to_base58());
  co_await restart_nat_session(std::move(*ended_target), std::move(peer));
}

asio::awaitable<void> NatCoordinator::restart_nat_session(std::string endpoint_id,
                                                          p2p::PeerId peer) {
  auto restarted = co_await ensure_nat_session(std::move(endpoint_id), peer, {});
  if (!restarted) store_nat_failure(peer, restarted.error());
}

asio::awaitable<bool> NatCoordinator::is_peer_connected(p2p::PeerId peer) const {
  co_return co_await node_.is_connected(std::move(peer));
}

std::vector<p2p::Multiaddr> parse_address_texts(const std::vector<std::string>& texts) {
  std::vector<p2p::Multiaddr> parsed;
  for (const auto& text : texts) {
    if (auto a = p2p::Multiaddr::parse(text)) parsed.push_back(std::move(*a));
  }
  return parsed;
}

}  // namespace tarnbeck::nat
