#include "core/nat/nat_session.h"

#include <gtest/gtest.h>

#include <map>

#include "core/nat/test_support.h"

namespace tarnbeck::nat {
namespace {

using testing::host;
using testing::new_peer;
using testing::offer_of;
using testing::quic_addr;
using testing::reflexive;

constexpr std::uint64_t kT0 = 1'700'000'000'000;  // wall clock of the start, ms since 1970

std::string failure_line(const NatFailure& f) {
  return fmt::format("fail stage={} code={}", nat_failure_stage_text(f.stage),
                     nat_failure_code_text(f.code));
}

std::string action_name(const NatSessionAction& a) {
  struct V {
    std::string operator()(const GatherCandidates&) const { return "gather"; }
    std::string operator()(const SendOffer& x) const {
      return fmt::format("send_offer g{}", x.offer.generation);
    }
    std::string operator()(const SendAnswer& x) const {
      return fmt::format("send_answer g{}", x.offer.generation);
    }
    std::string operator()(const HolePunchDial& x) const {
      return fmt::format("dial {}", x.remote.candidates.size());
    }
    std::string operator()(const ScheduleRetry& x) const {
      return fmt::format("retry {}", x.delay.count());
    }
    std::string operator()(const Restart& x) const {
      return fmt::format("restart budget={} {}", x.refresh_budget, failure_line(x.failure));
    }
    std::string operator()(const ReportConnected&) const { return "connected"; }
    std::string operator()(const Fail& x) const { return failure_line(x.failure); }
  };
  return std::visit(V{}, a);
}

std::vector<std::string> names(const std::vector<NatSessionAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(action_name(a));
  return out;
}

NatSession new_session(const p2p::PeerId& peer, bool responder, std::string id = "sid-1") {
  NatSession s;
  s.target_endpoint_id = "ep-peer";
  s.peer = peer;
  s.session_id = std::move(id);
  s.responder = responder;
  return s;
}

// The offer a peer with |peer| id sends in session |sid|.
NatTraversalOffer peer_offer(const p2p::PeerId& peer, const std::string& sid,
                             std::uint64_t generation, std::uint64_t gathered_at_ms) {
  auto base = quic_addr("10.1.0.2", 4001, peer);
  return offer_of(sid, generation, gathered_at_ms,
                  {host(base), reflexive(quic_addr("198.51.100.2", 40001, peer), base)});
}

// Drives one session the way the driver does, on a manual clock: retry timers fire at their
// times, and every action is written down as "<ms since start> <action>".
class SessionTrace {
 public:
  explicit SessionTrace(NatSession s) : s_(std::move(s)) {}

  void deliver(NatSessionEvent e) {
    auto actions = handle_event(s_, std::move(e), kT0 + now_);
    for (const auto& a : actions) {
      log_.push_back(fmt::format("{} {}", now_, action_name(a)));
      if (auto* r = std::get_if<ScheduleRetry>(&a)) {
        timers_.emplace(now_ + static_cast<std::uint64_t>(r->delay.count()), 0);
      }
    }
  }
  // Fires every retry timer due by |t| in time order, then sets the clock to |t|.
  void advance_to(std::uint64_t t) {
    while (!timers_.empty() && timers_.begin()->first <= t) {
      now_ = timers_.begin()->first;
      timers_.erase(timers_.begin());
      deliver(RetryTimer{});
    }
    now_ = t;
  }
  std::uint64_t now() const { return now_; }
  NatSession& session() { return s_; }
  std::vector<std::string> take_log() { return std::exchange(log_, {}); }

 private:
  NatSession s_;
  std::uint64_t now_ = 0;
  std::multimap<std::uint64_t, int> timers_;
  std::vector<std::string> log_;
};

NatTraversalOffer own_offer(const std::string& sid, std::uint64_t generation) {
  static const auto self = new_peer();
  return offer_of(sid, generation, kT0, {host(quic_addr("10.0.0.5", 5000, self))});
}

TEST(NatSessionTrace, InitiatorWithoutAnswerRetriesThenTimesOut) {
  auto peer = new_peer();
  SessionTrace t(new_session(peer, false));
  t.deliver(Start{});
  t.deliver(LocalOfferReady{own_offer("sid-1", 1)});
  t.advance_to(20'000);
  t.deliver(Deadline{});
  EXPECT_EQ(t.take_log(), (std::vector<std::string>{
                              "0 gather", "0 send_offer g1", "0 retry 500", "500 send_offer g1",
                              "500 retry 1500", "2000 send_offer g1", "2000 retry 4000",
                              "6000 send_offer g1", "6000 retry 8000", "14000 send_offer g1",
                              "20000 fail stage=wait_for_answer code=candidate_exchange_timeout"}));
  EXPECT_EQ(t.session().stage, NatSessionStage::kFailed);
  // Ended: nothing more happens.
  t.deliver(RetryTimer{});
  t.deliver(Connected{peer});
  EXPECT_TRUE(t.take_log().empty());
}

TEST(NatSessionTrace, InitiatorAnsweredDialsOnEachRetryUntilConnected) {
  auto peer = new_peer();
  SessionTrace t(new_session(peer, false));
  t.deliver(Start{});
  t.deliver(LocalOfferReady{own_offer("sid-1", 1)});
  t.advance_to(1'000);
  t.deliver(RemoteAnswer{peer, peer_offer(peer, "sid-1", 4, kT0 + 900)});
  EXPECT_EQ(t.session().stage, NatSessionStage::kPunching);
  t.advance_to(7'000);
  t.deliver(Connected{new_peer()});  // another peer's connection does not count
  t.deliver(Connected{peer});
  t.advance_to(20'000);
  t.deliver(Deadline{});
  EXPECT_EQ(t.take_log(), (std::vector<std::string>{
                              "0 gather", "0 send_offer g1", "0 retry 500", "500 send_offer g1",
                              "500 retry 1500", "1000 dial 2", "2000 dial 2", "2000 retry 4000",
                              "6000 dial 2", "6000 retry 8000", "7000 connected"}));
  EXPECT_EQ(t.session().stage, NatSessionStage::kEstablished);
}

TEST(NatSessionTrace, ResponderGathersAnswersAndDials) {
  auto peer = new_peer();
  SessionTrace t(new_session(peer, true));
  t.deliver(RemoteOffer{peer, peer_offer(peer, "sid-1", 1, kT0)});
  EXPECT_EQ(t.session().stage, NatSessionStage::kGathering);
  t.advance_to(300);
  t.deliver(LocalOfferReady{own_offer("sid-1", 2)});
  t.advance_to(20'000);
  t.deliver(Deadline{});
  EXPECT_EQ(
      t.take_log(),
      (std::vector<std::string>{
          "0 gather", "300 send_answer g2", "300 dial 2", "300 retry 500", "800 send_answer g2",
          "800 dial 2", "800 retry 1500", "2300 send_answer g2", "2300 dial 2", "2300 retry 4000",
          "6300 send_answer g2", "6300 dial 2", "6300 retry 8000", "14300 send_answer g2",
          "14300 dial 2", "20000 fail stage=punch_quic code=quic_hole_punch_timeout"}));
}

TEST(NatSession, DeadlineFailureByRoleAndRemoteOffer) {
  auto peer = new_peer();
  struct Case {
    bool responder;
    bool remote;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {false, false, "fail stage=wait_for_answer code=candidate_exchange_timeout"},
           {true, false, "fail stage=gather_candidates code=stun_unreachable"},
           {false, true, "fail stage=punch_quic code=quic_hole_punch_timeout"},
           {true, true, "fail stage=punch_quic code=quic_hole_punch_timeout"}}) {
    SCOPED_TRACE(c.want);
    auto s = new_session(peer, c.responder);
    if (c.remote) {
      s.remote_offer = *check_offer_limits(peer_offer(peer, "sid-1", 1, kT0), peer, kT0);
    }
    auto actions = handle_event(s, Deadline{}, kT0);
    EXPECT_EQ(names(actions), std::vector<std::string>{c.want});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<Fail>(actions[0]).failure.message,
              "direct QUIC NAT traversal deadline reached");
  }
}

TEST(NatSession, StaleOfferRestartsWhileTheBudgetLasts) {
  auto peer = new_peer();
  const std::string stale = "fail stage=validate_remote_candidates code=stale_remote_candidates";
  // A responder with budget 2 restarts with 1; the restarted initiator (budget 1) restarts with
  // 0 on a stale answer; the next one fails.
  auto responder = new_session(peer, true);
  EXPECT_EQ(names(handle_event(responder,
                               RemoteOffer{peer, peer_offer(peer, "sid-1", 1, kT0 - 30'001)}, kT0)),
            std::vector<std::string>{"restart budget=1 " + stale});
  EXPECT_EQ(responder.stage, NatSessionStage::kFailed);
  EXPECT_EQ(responder.refresh_budget, 2);

  auto second = new_session(peer, false, "sid-2");
  second.refresh_budget = 1;
  EXPECT_EQ(names(handle_event(
                second, RemoteAnswer{peer, peer_offer(peer, "sid-2", 1, kT0 - 40'000)}, kT0)),
            std::vector<std::string>{"restart budget=0 " + stale});

  auto third = new_session(peer, false, "sid-3");
  third.refresh_budget = 0;
  auto last =
      handle_event(third, RemoteAnswer{peer, peer_offer(peer, "sid-3", 1, kT0 - 40'000)}, kT0);
  EXPECT_EQ(names(last), std::vector<std::string>{stale});
  EXPECT_EQ(std::get<Fail>(last[0]).failure.message, "remote NAT candidates are stale");
}

TEST(NatSession, RemoteOffersOrderedByGeneration) {
  auto peer = new_peer();
  auto s = new_session(peer, true);
  EXPECT_EQ(names(handle_event(s, RemoteOffer{peer, peer_offer(peer, "sid-1", 5, kT0)}, kT0)),
            std::vector<std::string>{"gather"});
  handle_event(s, LocalOfferReady{own_offer("sid-1", 1)}, kT0);
  ASSERT_EQ(s.stage, NatSessionStage::kPunching);
  // Same generation (a re-sent offer), or an older stale one: ignored, stage kept.
  EXPECT_TRUE(handle_event(s, RemoteOffer{peer, peer_offer(peer, "sid-1", 5, kT0)}, kT0).empty());
  EXPECT_TRUE(handle_event(s, RemoteOffer{peer, peer_offer(peer, "sid-1", 4, 0)}, kT0).empty());
  EXPECT_EQ(s.stage, NatSessionStage::kPunching);
  // A newer one is checked again and restarts gathering.
  EXPECT_EQ(names(handle_event(s, RemoteOffer{peer, peer_offer(peer, "sid-1", 6, kT0)}, kT0)),
            std::vector<std::string>{"gather"});
  EXPECT_EQ(s.remote_offer->generation, 6u);
}

TEST(NatSession, LocalOffersOrderedByGenerationResetRetries) {
  auto peer = new_peer();
  auto s = new_session(peer, false);
  handle_event(s, Start{}, kT0);
  EXPECT_EQ(names(handle_event(s, LocalOfferReady{own_offer("sid-1", 3)}, kT0)),
            (std::vector<std::string>{"send_offer g3", "retry 500"}));
  EXPECT_EQ(names(handle_event(s, RetryTimer{}, kT0)),
            (std::vector<std::string>{"send_offer g3", "retry 1500"}));
  EXPECT_TRUE(handle_event(s, LocalOfferReady{own_offer("sid-1", 3)}, kT0).empty());
  EXPECT_TRUE(handle_event(s, LocalOfferReady{own_offer("other", 9)}, kT0).empty());
  EXPECT_EQ(names(handle_event(s, LocalOfferReady{own_offer("sid-1", 4)}, kT0)),
            (std::vector<std::string>{"send_offer g4", "retry 500"}));
}

TEST(NatSession, EventsThatMissTheirConditionChangeNothing) {
  auto peer = new_peer();
  auto stranger = new_peer();
  struct Case {
    std::string name;
    bool responder;
    std::function<NatSessionEvent()> event;
  };
  std::vector<Case> cases = {
      {"answer to a responder", true,
       [&] {
         return RemoteAnswer{peer, peer_offer(peer, "sid-1", 1, kT0)};
       }},
      {"offer to an initiator", false,
       [&] {
         return RemoteOffer{peer, peer_offer(peer, "sid-1", 1, kT0)};
       }},
      {"session id one character off", true,
       [&] {
         return RemoteOffer{peer, peer_offer(peer, "sid-2", 1, kT0)};
       }},
      {"another sender", true,
       [&] {
         return RemoteOffer{stranger, peer_offer(stranger, "sid-1", 1, kT0)};
       }},
      {"retry with no offers", false, [] { return RetryTimer{}; }},
      {"connection of another peer", false, [&] { return Connected{stranger}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = new_session(peer, c.responder);
    EXPECT_TRUE(handle_event(s, c.event(), kT0).empty());
    EXPECT_EQ(s.stage, NatSessionStage::kCreated);
    EXPECT_FALSE(s.remote_offer);
    EXPECT_EQ(s.retry_index, 0u);
  }
}

TEST(NatSession, InvalidPeerOfferFailsWithItsText) {
  auto peer = new_peer();
  auto s = new_session(peer, true);
  auto offer = peer_offer(peer, "sid-1", 1, kT0);
  offer.candidates.push_back(offer.candidates[0]);
  auto actions = handle_event(s, RemoteOffer{peer, offer}, kT0);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<Fail>(actions[0]).failure.to_text(),
            "NAT traversal offer contains a duplicate candidate "
            "(stage=validate_remote_candidates, code=invalid_remote_candidates)");
  EXPECT_EQ(s.stage, NatSessionStage::kFailed);
}

TEST(NatSession, LoopbackCandidatesAreNotDialledUnlessAllowed) {
  auto peer = new_peer();
  auto mixed =
      offer_of("sid-1", 1, kT0,
               {host(quic_addr("127.0.0.1", 4001, peer)), host(quic_addr("::1", 4001, peer)),
                host(quic_addr("10.1.0.2", 4001, peer))});
  auto only_loopback = offer_of("sid-1", 1, kT0, {host(quic_addr("127.0.0.1", 4001, peer))});

  auto s = new_session(peer, false);
  auto dial = handle_event(s, RemoteAnswer{peer, mixed}, kT0);
  ASSERT_EQ(names(dial), std::vector<std::string>{"dial 1"});
  EXPECT_EQ(std::get<HolePunchDial>(dial[0]).remote.candidates[0].address->to_string(),
            quic_addr("10.1.0.2", 4001, peer));

  auto refused = new_session(peer, true);
  auto fail = handle_event(refused, RemoteOffer{peer, only_loopback}, kT0);
  EXPECT_EQ(names(fail),
            std::vector<std::string>{
                "fail stage=validate_remote_candidates code=no_compatible_candidates"});
  EXPECT_FALSE(refused.remote_offer);

  auto allowed = new_session(peer, false);
  allowed.allow_loopback_candidates = true;
  EXPECT_EQ(names(handle_event(allowed, RemoteAnswer{peer, mixed}, kT0)),
            std::vector<std::string>{"dial 3"});
}

}  // namespace
}  // namespace tarnbeck::nat
