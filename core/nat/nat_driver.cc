#include "core/nat/nat_driver.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/codec/json_text.h"
#include "core/nat/local_offer.h"

namespace tarnbeck::nat {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kNatDriverLog = "tarnbeck::nat";
constexpr std::string_view kNodeLog = "tarnbeck::p2p::node";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::vector<std::string> candidate_texts(const NatTraversalOffer& offer) {
  std::vector<std::string> out;
  for (const auto& c : offer.candidates) out.push_back(c.multiaddr);
  return out;
}

// The peer's candidate addresses in dial order: priority, highest first, then the binary
// encoding ascending; stable.
std::vector<p2p::Multiaddr> dial_order(const ValidatedNatOffer& offer) {
  std::vector<const ValidatedNatCandidate*> sorted;
  for (const auto& c : offer.candidates) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->address->to_bytes() < b->address->to_bytes();
  });
  std::vector<p2p::Multiaddr> out;
  for (const auto* c : sorted) out.push_back(*c->address);
  return out;
}

// Gathers and builds this endpoint's offer (the GatherCandidates action and the legacy answer).
asio::awaitable<Expected<NatTraversalOffer, NatCoordinatorError>> build_offer(
    p2p::TarnNode node, std::string session_id, bool include_loopback) {
  auto registry = node.nat_registry();
  if (!registry || !registry->select_nat_listener()) co_return std::unexpected(NoListener{});
  LocalOfferInputs in;
  auto gathered = co_await registry->gather_reflexive_addrs();
  if (auto* snapshot = std::get_if<quic::NatAddressSnapshot>(&gathered)) {
    in.snapshot = std::move(*snapshot);
  } else {
    EP_LOG_DEBUG(kNodeLog,
                 "STUN gathering failed; continuing with host-only QUIC candidates stun_error={}",
                 quic::nat_gather_error_text(std::get<quic::NatGatherError>(gathered)));
    in.snapshot.generation =
        registry->address_snapshot() ? registry->address_snapshot()->generation : 0;
  }
  in.local_peer = node.peer_id();
  // The bound forms, so that the interface filter applies to a listener on 0.0.0.0 or ::.
  auto status = co_await node.status();
  in.listen_addrs = std::move(status.listen_addrs);
  in.interface_addrs = local_interface_addresses();
  in.include_loopback = include_loopback;
  in.session_id = std::move(session_id);
  in.gathered_at_ms = quic::unix_time_ms();
  auto built = build_local_offer(std::move(in));
  if (!built) co_return std::unexpected(LocalOffer{built.error()});
  co_return std::move(*built);
}

signaling::SignalingMessage connect_message(bool request, const std::string& local_endpoint,
                                            const p2p::PeerId& local_peer,
                                            const std::string& target, std::string request_id,
                                            std::vector<std::string> addrs,
                                            std::optional<NatTraversalOffer> nat) {
  signaling::msg::ConnectFields f;
  f.request_id = std::move(request_id);
  f.from_endpoint_id = local_endpoint;
  f.peer_id = local_peer.to_base58();
  f.multiaddrs = std::move(addrs);
  f.nat = std::move(nat);
  f.target_endpoint_id = target;
  if (request) return signaling::SignalingMessage{signaling::msg::ConnectRequest{std::move(f)}};
  return signaling::SignalingMessage{signaling::msg::ConnectResponse{std::move(f)}};
}

}  // namespace

asio::awaitable<void> NatDriver::nat_actions_task(std::shared_ptr<NatCoordinator> self,
                                                  p2p::PeerId peer, std::string session_id,
                                                  std::vector<NatSessionAction> actions) {
  auto failure = co_await NatDriver::run_nat_session(self, peer, session_id, std::move(actions));
  if (failure) self->record_current_session_failure(peer, session_id, *failure);
}

asio::awaitable<void> NatDriver::nat_deadline_task(std::shared_ptr<NatCoordinator> self,
                                                   p2p::PeerId peer, std::string session_id) {
  co_await sleep_for(self->scaled(kNatSessionDeadline));
  std::vector<NatSessionAction> actions;
  {
    std::lock_guard lock(self->sessions_mu_);
    actions = self->dispatch_nat_signal(peer, session_id, Deadline{}, quic::unix_time_ms());
  }
  auto failure = co_await NatDriver::run_nat_session(self, peer, session_id, std::move(actions));
  if (!failure) co_return;
  std::lock_guard lock(self->sessions_mu_);
  if (self->is_current_nat_session(peer, session_id)) self->store_first_nat_failure(peer, *failure);
}

asio::awaitable<void> NatDriver::nat_retry_task(std::shared_ptr<NatCoordinator> self,
                                                p2p::PeerId peer, std::string session_id,
                                                std::chrono::milliseconds delay) {
  co_await sleep_for(self->scaled(delay));
  co_await NatDriver::on_nat_retry_timer(self, peer, session_id);
}

asio::awaitable<void> NatDriver::nat_signaling_retry_task(std::shared_ptr<NatCoordinator> self,
                                                          p2p::PeerId peer,
                                                          std::string session_id) {
  co_await nat_retry_task(std::move(self), std::move(peer), std::move(session_id),
                          kNatSignalingRetryDelay);
}

std::pair<std::vector<p2p::Multiaddr>, std::vector<std::string>> parse_signaled_addresses(
    std::vector<std::string> texts) {
  std::pair<std::vector<p2p::Multiaddr>, std::vector<std::string>> out;
  for (auto& text : texts) {
    if (auto a = p2p::Multiaddr::parse(text)) {
      out.first.push_back(std::move(*a));
    } else {
      out.second.push_back(std::move(text));
    }
  }
  return out;
}

asio::awaitable<void> NatDriver::handle_legacy_connect_request(
    std::shared_ptr<NatCoordinator> self, signaling::events::ConnectRequest request,
    p2p::PeerId peer) {
  std::vector<std::string> answer;
  auto built = co_await build_offer(self->node_, request.request_id, self->allow_loopback());
  if (built) {
    answer = candidate_texts(*built);
  } else {
    EP_LOG_WARN(kNatDriverLog,
                "NAT candidate gathering failed for a legacy connect request; answering with "
                "plain listener addresses peer={} error={}",
                peer.to_base58(), nat_coordinator_error_text(built.error()));
    for (const auto& a : co_await self->node_.listen_addrs()) answer.push_back(a.to_string());
  }
  auto message = connect_message(false, self->options_.local_endpoint_id, self->node_.peer_id(),
                                 request.from_endpoint_id, request.request_id, std::move(answer),
                                 std::nullopt);
  auto sent = co_await self->signaling_->send_message(std::move(message));
  if (!sent) {
    EP_LOG_WARN(kNatDriverLog, "Failed to send legacy direct connect response: {}",
                sent.error().message);
  }
  co_await NatDriver::force_dial_signaled_addresses(self, peer, std::move(request.multiaddrs));
}

void NatDriver::spawn_nat_actions(const std::shared_ptr<NatCoordinator>& self, p2p::PeerId peer,
                                  std::string session_id, std::vector<NatSessionAction> actions) {
  if (actions.empty()) return;
  spawn_detached(self->executor_,
                 nat_actions_task(self, std::move(peer), std::move(session_id), std::move(actions)),
                 "nat_actions");
}

void NatDriver::spawn_nat_deadline(const std::shared_ptr<NatCoordinator>& self, p2p::PeerId peer,
                                   std::string session_id) {
  {
    std::lock_guard lock(self->sessions_mu_);
    self->session_deadlines_.insert_or_assign(
        peer, NatCoordinator::SessionDeadline{session_id, std::chrono::steady_clock::now() +
                                                              self->scaled(kNatSessionDeadline)});
  }
  spawn_detached(self->executor_, nat_deadline_task(self, std::move(peer), std::move(session_id)),
                 "nat_deadline");
}

void NatDriver::spawn_legacy_connect_request(const std::shared_ptr<NatCoordinator>& self,
                                             signaling::events::ConnectRequest request,
                                             p2p::PeerId peer) {
  spawn_detached(self->executor_,
                 handle_legacy_connect_request(self, std::move(request), std::move(peer)),
                 "nat_legacy_connect");
}

asio::awaitable<void> NatDriver::on_nat_retry_timer(std::shared_ptr<NatCoordinator> self,
                                                    p2p::PeerId peer, std::string session_id) {
  std::vector<NatSessionAction> actions;
  {
    std::lock_guard lock(self->sessions_mu_);
    actions = self->dispatch_nat_signal(peer, session_id, RetryTimer{}, quic::unix_time_ms());
  }
  auto failure = co_await run_nat_session(self, peer, session_id, std::move(actions));
  if (failure) self->record_current_session_failure(peer, session_id, *failure);
}

asio::awaitable<void> NatDriver::force_dial_signaled_addresses(std::shared_ptr<NatCoordinator> self,
                                                               p2p::PeerId peer,
                                                               std::vector<std::string> texts) {
  auto [signaled, rejected] = parse_signaled_addresses(std::move(texts));
  std::vector<p2p::Multiaddr> parsed;
  std::size_t loopback = 0;
  const bool allow_loopback = self->allow_loopback();
  for (auto& a : signaled) {
    if (!allow_loopback && is_loopback_candidate(a)) {
      ++loopback;
    } else {
      parsed.push_back(std::move(a));
    }
  }
  if (!rejected.empty()) {
    // The peer's texts in their debug form, quoted and escaped: none can break the log line.
    std::string list = "[";
    for (std::size_t i = 0; i < rejected.size(); ++i) {
      if (i > 0) list += ", ";
      codec::append_debug_string(list, rejected[i]);
    }
    list += "]";
    EP_LOG_WARN(kNatDriverLog,
                "Ignoring unparseable addresses in a legacy connect exchange: {} peer={} "
                "rejected={}",
                list, peer.to_base58(), rejected.size());
  }
  if (loopback > 0) {
    EP_LOG_WARN(kNatDriverLog,
                "Ignoring loopback addresses in a legacy connect exchange peer={} "
                "dropped={}",
                peer.to_base58(), loopback);
  }
  if (parsed.empty()) co_return;
  if (co_await self->node_.is_connected(peer)) co_return;
  EP_LOG_INFO(kNatDriverLog,
              "Force-dialing legacy peer with its signaled addresses peer={} addresses={}",
              peer.to_base58(), parsed.size());
  auto dialed = co_await self->node_.dial_peer(peer, std::move(parsed));
  if (!dialed) {
    EP_LOG_WARN(kNatDriverLog, "Legacy force-dial could not be started peer={} error={}",
                peer.to_base58(), dialed.error().message);
  }
}

asio::awaitable<std::optional<NatFailure>> NatDriver::run_nat_session(
    std::shared_ptr<NatCoordinator> self, p2p::PeerId peer, std::string session_id,
    std::vector<NatSessionAction> actions) {
  std::deque<NatSessionAction> queue(std::make_move_iterator(actions.begin()),
                                     std::make_move_iterator(actions.end()));
  while (!queue.empty()) {
    NatSessionAction action = std::move(queue.front());
    queue.pop_front();
    {
      std::lock_guard lock(self->sessions_mu_);
      if (!self->is_current_nat_session(peer, session_id)) co_return std::nullopt;
    }

    if (std::holds_alternative<GatherCandidates>(action)) {
      auto built = co_await build_offer(self->node_, session_id, self->allow_loopback());
      if (!built) co_return gather_failure(built.error());
      auto more = self->on_nat_signal(peer, session_id, LocalOfferReady{std::move(*built)});
      for (auto& a : more) queue.push_back(std::move(a));
      continue;
    }

    const bool is_offer = std::holds_alternative<SendOffer>(action);
    if (is_offer || std::holds_alternative<SendAnswer>(action)) {
      NatTraversalOffer offer = is_offer ? std::move(std::get<SendOffer>(action).offer)
                                         : std::move(std::get<SendAnswer>(action).offer);
      auto target = self->nat_session_target(peer, session_id);
      if (!target) co_return std::nullopt;
      std::size_t hosts = 0;
      for (const auto& c : offer.candidates) hosts += c.kind == NatCandidateKind::kHost ? 1 : 0;
      const std::size_t total = offer.candidates.size();
      std::string request_id = offer.session_id;
      std::vector<std::string> texts = candidate_texts(offer);
      auto message =
          connect_message(is_offer, self->options_.local_endpoint_id, self->node_.peer_id(),
                          target->first, std::move(request_id), std::move(texts), std::move(offer));
      auto sent = co_await self->signaling_->send_message(std::move(message));
      if (sent) {
        self->forget_nat_failure(peer, session_id, NatFailureCode::kSignalingUnavailable);
        if (is_offer) {
          EP_LOG_INFO(kNatDriverLog,
                      "Sent direct QUIC NAT traversal offer session={} stage=wait_for_answer "
                      "host_candidates={} reflexive_candidates={}",
                      session_id, hosts, total - hosts);
        } else {
          EP_LOG_DEBUG(kNatDriverLog,
                       "Sent NAT traversal answer before dialing session={} candidates={}",
                       session_id, total);
        }
        continue;
      }
      self->record_current_session_failure(
          peer, session_id,
          NatFailure(NatFailureStage::kSendOffer, NatFailureCode::kSignalingUnavailable,
                     sent.error().message));
      if (is_offer) continue;
      spawn_detached(self->executor_, nat_signaling_retry_task(self, peer, session_id),
                     "nat_signaling_retry");
      co_return std::nullopt;
    }

    if (auto* dial = std::get_if<HolePunchDial>(&action)) {
      std::optional<NatCoordinatorError> error;
      auto registry = self->node_.nat_registry();
      auto addrs = dial_order(dial->remote);
      const std::size_t offered = addrs.size();
      const SteadyTime now = std::chrono::steady_clock::now();
      std::erase_if(addrs, [&](const p2p::Multiaddr& a) {
        return !self->punch_limit_.allow(a.to_string(), now);
      });
      if (offered > 0 && addrs.empty()) {
        EP_LOG_DEBUG(kNatDriverLog,
                     "Hole-punch dial skipped: every candidate was dialled moments ago");
        continue;
      }
      if (!registry || !registry->select_nat_listener()) {
        error = NoListener{};
      } else if (addrs.empty()) {
        error = NoCompatibleCandidates{};
      } else {
        const std::size_t pairs = addrs.size();
        auto started = co_await self->node_.hole_punch_dial(peer, std::move(addrs));
        if (started) {
          EP_LOG_INFO(kNatDriverLog,
                      "Started direct QUIC hole-punch dial stage=punch_quic "
                      "attempted_pairs={}",
                      pairs);
          continue;
        }
        if (started.error().message == "Failed to send dial command" ||
            started.error().message == "No response received") {
          error = CommandChannelClosed{};
        } else {
          error = DialRejected{started.error().message};
        }
      }
      if (std::holds_alternative<NoListener>(*error) ||
          std::holds_alternative<NoCompatibleCandidates>(*error)) {
        NatFailure f = gather_failure(*error);
        f.stage = NatFailureStage::kPunchQuic;
        co_return f;
      }
      EP_LOG_DEBUG(kNatDriverLog,
                   "Hole-punch dial was not accepted; scheduled retry remains active "
                   "peer={} error={}",
                   peer.to_base58(), nat_coordinator_error_text(*error));
      continue;
    }

    if (auto* retry = std::get_if<ScheduleRetry>(&action)) {
      spawn_detached(self->executor_, nat_retry_task(self, peer, session_id, retry->delay),
                     "nat_retry");
      continue;
    }

    if (auto* restart = std::get_if<Restart>(&action)) {
      self->record_current_session_failure(peer, session_id, restart->failure);
      auto target = self->nat_session_target(peer, session_id);
      if (!target) co_return std::nullopt;
      if (co_await self->node_.is_connected(peer)) co_return std::nullopt;
      const std::string fresh = new_nat_session_id();
      {
        std::lock_guard lock(self->sessions_mu_);
        if (!self->is_current_nat_session(peer, session_id)) co_return std::nullopt;
        self->sessions_.insert_or_assign(
            peer, self->new_session(target->first, peer, fresh, false, restart->refresh_budget));
      }
      EP_LOG_INFO(kNatDriverLog,
                  "Restarting NAT session with fresh candidates after a stale remote offer "
                  "peer={} session={} refresh_budget={}",
                  peer.to_base58(), fresh, restart->refresh_budget);
      auto started = self->on_nat_signal(peer, fresh, Start{});
      spawn_nat_actions(self, peer, fresh, std::move(started));
      spawn_nat_deadline(self, peer, fresh);
      co_return std::nullopt;
    }

    if (std::holds_alternative<ReportConnected>(action)) {
      self->forget_nat_failure(peer, session_id, std::nullopt);
      EP_LOG_INFO(kNatDriverLog, "Direct QUIC NAT traversal connected stage=verify_peer");
      continue;
    }

    co_return std::get<Fail>(action).failure;
  }
  co_return std::nullopt;
}

}  // namespace tarnbeck::nat
