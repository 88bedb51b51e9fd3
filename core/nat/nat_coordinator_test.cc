// The coordinator over two real nodes that talk QUIC on loopback; the connect messages travel
// through an in-process relay that stands for the cloud's signaling (delivery by target
// endpoint, with switches to hold or drop messages).
#include "core/nat/nat_coordinator.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <iostream>
#include <map>

#include "core/base/async/spawn.h"
#include "core/nat/test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::nat {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using testkit::run_on;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class Relay final : public signaling::SignalingSender {
 public:
  asio::awaitable<Result<void>> send_message(signaling::SignalingMessage m) override {
    if (!connected) co_return Error(Errc::kUnavailable, "Not connected");
    sent.push_back(m);
    outbox.push_back(std::move(m));
    co_return ok();
  }
  bool connected = true;
  std::vector<signaling::SignalingMessage> sent;
  std::deque<signaling::SignalingMessage> outbox;
};

const signaling::msg::ConnectFields* connect_fields(const signaling::SignalingMessage& m) {
  if (auto* r = std::get_if<signaling::msg::ConnectRequest>(&m)) return r;
  if (auto* r = std::get_if<signaling::msg::ConnectResponse>(&m)) return r;
  return nullptr;
}

struct Side {
  p2p::TarnNode node;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();
  std::shared_ptr<Channel<p2p::NodeEvent>> events =
      std::make_shared<Channel<p2p::NodeEvent>>(p2p::kNodeEventQueueCapacity);
  std::shared_ptr<NatCoordinator> nat;
  std::string endpoint;
};

asio::awaitable<Result<p2p::TarnNode>> start_node(p2p::NodeConfig config) {
  co_return co_await p2p::TarnNode::start(co_await asio::this_coro::executor, std::move(config));
}

asio::awaitable<int> intake(std::shared_ptr<NatCoordinator> nat,
                            signaling::events::ConnectRequest e) {
  co_await nat->handle_connect_request(std::move(e));
  co_return 0;
}

asio::awaitable<void> note_refresh_request(std::shared_ptr<p2p::PeerGate> gate,
                                           std::shared_ptr<bool> requested) {
  co_await gate->wait_for_refresh_request();
  *requested = true;
}

asio::awaitable<int> stop_node(p2p::TarnNode node) {
  co_await node.shutdown();
  co_await node.wait_stopped();
  co_return 0;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_->insert_or_assign("TARNBECK_ALLOW_LOOPBACK_PEERS", "1");
    start(a_, "ep-a");
    start(b_, "ep-b");
    a_.node.gate()->replace_paired_peers({b_.node.peer_id()});
    b_.node.gate()->replace_paired_peers({a_.node.peer_id()});
    a_.node.gate()->replace_endpoint_peers({{"ep-b", b_.node.peer_id()}});
    b_.node.gate()->replace_endpoint_peers({{"ep-a", a_.node.peer_id()}});
    spawn_detached(io_.get_executor(), pump(), "test relay pump");
  }
  void TearDown() override {
    stopped_ = true;
    run_on(io_, stop_node(a_.node));
    run_on(io_, stop_node(b_.node));
    io_.run_for(100ms);
  }

  void start(Side& side, std::string endpoint, bool quic = true) {
    p2p::NodeConfig c;
    c.listen_addrs.push_back(
        *p2p::Multiaddr::parse(quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0"));
    c.enable_quic = quic;
    c.nat.stun_servers.clear();
    c.nat.keepalive_interval = 0ms;
    c.events = side.events;
    auto node = run_on(io_, start_node(std::move(c)));
    ASSERT_TRUE(node) << node.error().to_string();
    side.node = *node;
    side.endpoint = endpoint;
    auto env = env_;
    NatCoordinatorOptions options{endpoint,
                                  [env](std::string_view name) {
                                    auto it = env->find(std::string(name));
                                    return it == env->end() ? std::nullopt
                                                            : std::optional(it->second);
                                  },
                                  time_scale_};
    side.nat =
        NatCoordinator::new_nat_coordinator(io_.get_executor(), side.node, side.relay, options);
  }

  // Delivers the relays' messages by target endpoint and the nodes' connection events to the
  // coordinators, as the daemon's loop does, until the test ends.
  asio::awaitable<void> pump() {
    while (!stopped_) {
      if (deliver_) {
        co_await deliver(a_);
        co_await deliver(b_);
      }
      for (Side* s : {&a_, &b_}) {
        while (auto e = s->events->try_receive()) {
          if (auto* c = std::get_if<p2p::NodeEvent::PeerConnected>(&e->event)) {
            co_await s->nat->on_peer_connected(c->peer);
          }
        }
      }
      co_await sleep_for(5ms);
    }
  }
  asio::awaitable<void> deliver(Side& from) {
    while (!from.relay->outbox.empty()) {
      auto m = std::move(from.relay->outbox.front());
      from.relay->outbox.pop_front();
      const auto* f = connect_fields(m);
      if (f == nullptr || !f->target_endpoint_id) continue;
      Side& to = *f->target_endpoint_id == a_.endpoint ? a_ : b_;
      if (std::holds_alternative<signaling::msg::ConnectRequest>(m)) {
        signaling::events::ConnectRequest e{f->request_id, f->from_endpoint_id, f->peer_id,
                                            f->multiaddrs, f->nat};
        co_await to.nat->handle_connect_request(std::move(e));
      } else if (!drop_responses_) {
        signaling::events::ConnectResponse e{f->request_id, f->peer_id, f->multiaddrs, f->nat};
        co_await to.nat->handle_connect_response(std::move(e));
      }
    }
  }

  // Serves the io_context until |done| holds (bounded, so that a fault fails rather than hangs).
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) io_.run_for(10ms);
    return done();
  }
  bool connected(Side& from, Side& to) {
    return run_on(io_, from.node.is_connected(to.node.peer_id()));
  }
  std::vector<std::string> lines(const testkit::LogCapture& logs, std::string_view text) {
    return logs.matching(text);
  }

  asio::io_context io_;
  std::shared_ptr<std::map<std::string, std::string>> env_ =
      std::make_shared<std::map<std::string, std::string>>();
  Side a_;
  Side b_;
  double time_scale_ = 1.0;
  bool stopped_ = false;
  bool deliver_ = true;
  bool drop_responses_ = false;
};

TEST_F(CoordinatorTest, OfferAnswerAndPunchConnectBothSessions) {
  testkit::LogCapture logs;
  auto done = run_on(io_, a_.nat->connect_and_wait("ep-b", b_.node.peer_id()));
  if (!done)
    for (auto& l : logs.lines()) std::cerr << l << "\n";
  ASSERT_TRUE(done.has_value()) << done.error().to_text();
  ASSERT_TRUE(run_until([&] {
    auto sa = a_.nat->session_for_testing(b_.node.peer_id());
    auto sb = b_.nat->session_for_testing(a_.node.peer_id());
    return sa && sb && sa->stage == NatSessionStage::kEstablished &&
           sb->stage == NatSessionStage::kEstablished;
  }));
  auto sa = *a_.nat->session_for_testing(b_.node.peer_id());
  auto sb = *b_.nat->session_for_testing(a_.node.peer_id());
  EXPECT_EQ(sa.session_id, sb.session_id);
  EXPECT_FALSE(sa.responder);
  EXPECT_TRUE(sb.responder);

  // The offer as it went out: session id as request id, the target, the candidates twice.
  ASSERT_FALSE(a_.relay->sent.empty());
  const auto& offer = std::get<signaling::msg::ConnectRequest>(a_.relay->sent.front());
  ASSERT_TRUE(offer.nat);
  EXPECT_EQ(offer.request_id, sa.session_id);
  EXPECT_EQ(offer.nat->session_id, sa.session_id);
  EXPECT_EQ(offer.from_endpoint_id, "ep-a");
  EXPECT_EQ(offer.target_endpoint_id, "ep-b");
  EXPECT_EQ(offer.peer_id, a_.node.peer_id().to_base58());
  ASSERT_EQ(offer.multiaddrs.size(), offer.nat->candidates.size());
  EXPECT_EQ(offer.multiaddrs[0], offer.nat->candidates[0].multiaddr);
  ASSERT_FALSE(b_.relay->sent.empty());
  EXPECT_TRUE(std::holds_alternative<signaling::msg::ConnectResponse>(b_.relay->sent.front()));

  EXPECT_FALSE(lines(logs, "Sent direct QUIC NAT traversal offer").empty());
  EXPECT_FALSE(lines(logs, "Sent NAT traversal answer before dialing").empty());
  EXPECT_FALSE(lines(logs, "Started direct QUIC hole-punch dial").empty());
  EXPECT_EQ(lines(logs, "Direct QUIC NAT traversal connected").size(), 2u);
  EXPECT_FALSE(a_.nat->last_nat_failure(b_.node.peer_id()));
}

TEST_F(CoordinatorTest, SimultaneousStartsSettleOnTheSmallerSessionId) {
  testkit::LogCapture logs;
  deliver_ = false;
  auto ia = run_on(io_, a_.nat->ensure_nat_session("ep-b", b_.node.peer_id(), {}));
  auto ib = run_on(io_, b_.nat->ensure_nat_session("ep-a", a_.node.peer_id(), {}));
  ASSERT_TRUE(ia && ib);
  ASSERT_TRUE(run_until([&] { return !a_.relay->outbox.empty() && !b_.relay->outbox.empty(); }));
  deliver_ = true;
  const std::string winner = std::min(*ia, *ib);
  ASSERT_TRUE(run_until([&] {
    auto sa = a_.nat->session_for_testing(b_.node.peer_id());
    auto sb = b_.nat->session_for_testing(a_.node.peer_id());
    return sa && sb && sa->stage == NatSessionStage::kEstablished &&
           sb->stage == NatSessionStage::kEstablished;
  }));
  EXPECT_EQ(a_.nat->session_for_testing(b_.node.peer_id())->session_id, winner);
  EXPECT_EQ(b_.nat->session_for_testing(a_.node.peer_id())->session_id, winner);
  EXPECT_EQ(lines(logs, "Keeping winning simultaneous NAT session").size(), 1u);
}

TEST(SettleIncomingOfferTest, OnlySessionsOfOppositeEndsAreSettledBySessionId) {
  const std::string lo = "11111111-0000-4000-8000-000000000000";
  const std::string hi = "22222222-0000-4000-8000-000000000000";
  auto session = [](std::string id, bool responder, NatSessionStage stage) {
    NatSession s;
    s.session_id = std::move(id);
    s.responder = responder;
    s.stage = stage;
    return s;
  };
  struct Case {
    std::string name;
    std::optional<NatSession> current;
    std::string incoming;
    IncomingOffer want;
  };
  const std::vector<Case> cases = {
      {"no session", std::nullopt, hi, IncomingOffer::kStart},
      {"own session ended", session(lo, false, NatSessionStage::kFailed), hi,
       IncomingOffer::kStart},
      {"peer's session established", session(lo, true, NatSessionStage::kEstablished), hi,
       IncomingOffer::kStart},
      {"own offer crossed by a larger one (glare won)",
       session(lo, false, NatSessionStage::kAwaitingAnswer), hi, IncomingOffer::kKeepCurrent},
      {"own offer crossed by a smaller one (glare lost)",
       session(hi, false, NatSessionStage::kAwaitingAnswer), lo, IncomingOffer::kStart},
      {"own session still gathering, larger offer", session(lo, false, NatSessionStage::kGathering),
       hi, IncomingOffer::kKeepCurrent},
      {"peer's session, a newer one with a larger id",
       session(lo, true, NatSessionStage::kPunching), hi, IncomingOffer::kStart},
      {"peer's session, a newer one with a smaller id",
       session(hi, true, NatSessionStage::kPunching), lo, IncomingOffer::kStart},
      {"peer's session not yet answered, a newer one",
       session(lo, true, NatSessionStage::kGathering), hi, IncomingOffer::kStart},
      {"peer's offer again", session(lo, true, NatSessionStage::kPunching), lo,
       IncomingOffer::kRepeat},
      {"own session's id again", session(lo, false, NatSessionStage::kAwaitingAnswer), lo,
       IncomingOffer::kRepeat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settle_incoming_offer(c.current ? &*c.current : nullptr, c.incoming), c.want);
  }
}

// A peer that starts again (the same peer id, a new session) while this end still runs the
// session the peer's former instance started: the new offer takes over and is answered at once,
// whichever of the two session ids is smaller. The former instance is gone: its candidate is a
// socket that never answers, so no session of it ends by connecting.
TEST_F(CoordinatorTest, NewerSessionOfThePeerReplacesTheOneItStartedBefore) {
  testkit::LogCapture logs;
  deliver_ = false;
  // b answers with the candidates of its listener.
  ASSERT_TRUE(run_until([&] { return !run_on(io_, b_.node.listen_addrs()).empty(); }));
  udp::socket silent(io_);
  silent.open(udp::v4());
  silent.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string candidate =
      testing::quic_addr("127.0.0.1", silent.local_endpoint().port(), a_.node.peer_id());
  auto offer = [&](const std::string& id) {
    auto nat = testing::offer_of(id, 1, quic::unix_time_ms(), {testing::host(candidate)});
    return signaling::events::ConnectRequest{id, "ep-a", a_.node.peer_id().to_base58(), {}, nat};
  };
  auto answered = [&](const std::string& id) {
    for (const auto& m : b_.relay->sent) {
      const auto* answer = std::get_if<signaling::msg::ConnectResponse>(&m);
      if (answer != nullptr && answer->request_id == id) return true;
    }
    return false;
  };
  // The first session, then a newer one with a larger id, then one with a smaller id.
  const std::vector<std::string> ids = {"22222222-0000-4000-8000-000000000000",
                                        "33333333-0000-4000-8000-000000000000",
                                        "11111111-0000-4000-8000-000000000000"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    run_on(io_, intake(b_.nat, offer(id)));
    auto held = b_.nat->session_for_testing(a_.node.peer_id());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->session_id, id);
    EXPECT_TRUE(held->responder);
    ASSERT_TRUE(run_until([&] { return answered(id); }));
    held = b_.nat->session_for_testing(a_.node.peer_id());
    EXPECT_EQ(held->session_id, id);
    EXPECT_FALSE(held->ended());
  }
  EXPECT_TRUE(lines(logs, "Keeping winning simultaneous NAT session").empty());
  EXPECT_EQ(lines(logs, "Replacing the NAT session the peer started earlier").size(), 2u);
}

TEST_F(CoordinatorTest, ConnectMessagesOfUnadmittedSendersStartNothing) {
  testkit::LogCapture logs;
  auto stranger = testing::new_peer();
  auto listed = testing::new_peer();  // admitted, but not the peer registered for ep-a
  b_.node.gate()->replace_paired_peers({a_.node.peer_id(), listed});
  auto offer_from = [](const p2p::PeerId& peer, std::string host_ip) {
    return testing::offer_of("11111111-2222-4333-8444-555555555555", 1, quic::unix_time_ms(),
                             {testing::host(testing::quic_addr(host_ip, 4001, peer))});
  };
  struct Case {
    std::string name;
    std::string peer_text;
    std::string from;
    std::optional<NatTraversalOffer> nat;
    bool allow_loopback;
    p2p::PeerId peer;
  };
  std::vector<Case> cases = {
      {"peer the gate does not admit", stranger.to_base58(), "ep-x",
       offer_from(stranger, "10.9.0.1"), true, stranger},
      {"same, without an offer", stranger.to_base58(), "ep-x", std::nullopt, true, stranger},
      {"admitted peer, but ep-a is registered with another", listed.to_base58(), "ep-a",
       offer_from(listed, "10.9.0.1"), true, listed},
      {"unreadable peer id", "not-a-peer", "ep-a", offer_from(stranger, "10.9.0.1"), true,
       stranger},
      {"only loopback candidates", a_.node.peer_id().to_base58(), "ep-a",
       offer_from(a_.node.peer_id(), "127.0.0.1"), false, a_.node.peer_id()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*env_)["TARNBECK_ALLOW_LOOPBACK_PEERS"] = c.allow_loopback ? "1" : "0";
    std::string id = c.nat ? c.nat->session_id : "r1";
    signaling::events::ConnectRequest e{id, c.from, c.peer_text, {"/ip4/10.9.0.1/tcp/4001"}, c.nat};
    run_on(io_, intake(b_.nat, std::move(e)));
    io_.run_for(50ms);
    EXPECT_FALSE(b_.nat->session_for_testing(c.peer));
    EXPECT_TRUE(b_.relay->sent.empty());
    EXPECT_FALSE(b_.nat->last_nat_failure(c.peer));
  }
  EXPECT_EQ(lines(logs, "Ignoring connect request with invalid peer identity").size(), 4u);
  EXPECT_EQ(lines(logs, "Ignoring NAT traversal offer whose candidates are all loopback addresses")
                .size(),
            1u);
  EXPECT_TRUE(lines(logs, "Force-dialing legacy peer").empty());
  // A peer id the gate refused asks for a fresh peer list: a peer paired since the last fetch
  // gets through on its next message.
  auto requested = std::make_shared<bool>(false);
  spawn_detached(io_.get_executor(), note_refresh_request(b_.node.gate(), requested),
                 "refresh request");
  for (int i = 0; i < 100 && !*requested; ++i) io_.run_for(50ms);
  EXPECT_TRUE(*requested);
}

TEST_F(CoordinatorTest, StalePeerOfferRestartsAsAFreshInitiatorSession) {
  testkit::LogCapture logs;
  auto listen = run_on(io_, a_.node.listen_addrs());
  ASSERT_FALSE(listen.empty());
  const std::string stale_id = "0a0a0a0a-0000-4000-8000-000000000000";
  auto offer = testing::offer_of(
      stale_id, 1, quic::unix_time_ms() - 40'000,
      {testing::host(listen.front().with_peer_id(a_.node.peer_id()).to_string())});
  signaling::events::ConnectRequest e{stale_id, "ep-a", a_.node.peer_id().to_base58(), {}, offer};
  run_on(io_, intake(b_.nat, std::move(e)));
  ASSERT_TRUE(run_until([&] {
    auto sb = b_.nat->session_for_testing(a_.node.peer_id());
    return sb && sb->session_id != stale_id && sb->stage == NatSessionStage::kEstablished;
  }));
  auto sb = *b_.nat->session_for_testing(a_.node.peer_id());
  EXPECT_FALSE(sb.responder);
  EXPECT_EQ(sb.refresh_budget, 1);
  EXPECT_EQ(
      lines(logs, "Restarting NAT session with fresh candidates after a stale remote offer").size(),
      1u);
  EXPECT_EQ(lines(logs, "code=stale_remote_candidates").size(), 1u);
}

TEST_F(CoordinatorTest, RequestIdThatIsNotTheSessionIdIsRecorded) {
  auto offer =
      testing::offer_of("sess-1", 1, quic::unix_time_ms(),
                        {testing::host(testing::quic_addr("10.9.0.1", 4001, a_.node.peer_id()))});
  signaling::events::ConnectRequest e{"other", "ep-a", a_.node.peer_id().to_base58(), {}, offer};
  run_on(io_, intake(b_.nat, std::move(e)));
  EXPECT_FALSE(b_.nat->session_for_testing(a_.node.peer_id()));
  auto stored = b_.nat->last_nat_failure(a_.node.peer_id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->to_text(),
            "signaling request ID does not match NAT session ID "
            "(stage=validate_remote_candidates, code=invalid_remote_candidates)");
}

TEST_F(CoordinatorTest, RequestWithoutOfferIsAnsweredWithAddressesAndForceDialled) {
  testkit::LogCapture logs;
  deliver_ = false;
  std::vector<std::string> addrs;
  for (const auto& a : run_on(io_, a_.node.listen_addrs())) addrs.push_back(a.to_string());
  ASSERT_FALSE(addrs.empty());
  struct Case {
    std::string allow;
    bool dials;
  };
  for (const auto& c : std::vector<Case>{{"0", false}, {"1", true}}) {
    SCOPED_TRACE(c.allow);
    (*env_)["TARNBECK_ALLOW_LOOPBACK_PEERS"] = c.allow;
    b_.relay->sent.clear();
    signaling::events::ConnectRequest e{"legacy-1", "ep-a", a_.node.peer_id().to_base58(), addrs,
                                        std::nullopt};
    run_on(io_, intake(b_.nat, std::move(e)));
    ASSERT_TRUE(run_until([&] { return !b_.relay->sent.empty(); }));
    const auto& answer = std::get<signaling::msg::ConnectResponse>(b_.relay->sent.front());
    EXPECT_EQ(answer.request_id, "legacy-1");
    EXPECT_EQ(answer.target_endpoint_id, "ep-a");
    EXPECT_EQ(answer.from_endpoint_id, "ep-b");
    EXPECT_FALSE(answer.nat);
    EXPECT_FALSE(answer.multiaddrs.empty());
    EXPECT_FALSE(b_.nat->session_for_testing(a_.node.peer_id()));
    if (c.dials) {
      EXPECT_TRUE(run_until([&] { return connected(b_, a_); }));
    } else {
      io_.run_for(200ms);
      EXPECT_FALSE(connected(b_, a_));
      EXPECT_EQ(lines(logs, "Ignoring loopback addresses in a legacy connect exchange").size(), 1u);
    }
  }
}

// The peer's unparseable address texts reach the log quoted and escaped: a text holding a quote
// or a line break cannot end the list early or start a log line of its own.
TEST_F(CoordinatorTest, UnparseableLegacyAddressesAreLoggedEscaped) {
  testkit::LogCapture logs;
  deliver_ = false;
  std::vector<std::string> addrs = {"not-an-address\"\nFORGED line", "/also\\bad"};
  signaling::events::ConnectRequest e{"legacy-2", "ep-a", a_.node.peer_id().to_base58(), addrs,
                                      std::nullopt};
  run_on(io_, intake(b_.nat, std::move(e)));
  const std::string_view needle = "Ignoring unparseable addresses in a legacy connect exchange";
  ASSERT_TRUE(run_until([&] { return !lines(logs, needle).empty(); }));
  auto found = lines(logs, needle);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find(R"(: ["not-an-address\"\nFORGED line", "/also\\bad"] )"),
            std::string::npos)
      << found[0];
  EXPECT_NE(found[0].find("rejected=2"), std::string::npos) << found[0];
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("FORGED")) << line;
}

// The addresses a caller hands ensure_nat_session for the fast-path dial come from the cloud's
// records: loopback ones are dropped before the node sees them, unless peers on this machine
// are allowed, where they are dialled.
TEST_F(CoordinatorTest, FastPathDialDropsLoopbackAddresses) {
  testkit::LogCapture logs;
  deliver_ = false;
  (*env_)["TARNBECK_ALLOW_LOOPBACK_PEERS"] = "0";
  std::vector<p2p::Multiaddr> addrs;
  ASSERT_TRUE(run_until([&] {
    addrs = run_on(io_, b_.node.listen_addrs());
    return !addrs.empty();
  }));
  auto started = run_on(io_, a_.nat->ensure_nat_session("ep-b", b_.node.peer_id(), addrs));
  ASSERT_TRUE(started) << started.error().to_text();
  // The node takes its commands in order: once this one is answered, a dial queued before it
  // has been started.
  (void)run_on(io_, a_.node.hole_punch_dial(b_.node.peer_id(), {}));
  EXPECT_TRUE(lines(logs, "Force-dialing peer").empty());
  EXPECT_EQ(lines(logs, "Ignoring loopback addresses of a fast-path dial").size(), 1u);
  EXPECT_FALSE(connected(a_, b_));
}

TEST_F(CoordinatorTest, FastPathDialTakesLoopbackAddressesWhereAllowed) {
  deliver_ = false;
  std::vector<p2p::Multiaddr> addrs;
  ASSERT_TRUE(run_until([&] {
    addrs = run_on(io_, b_.node.listen_addrs());
    return !addrs.empty();
  }));
  auto started = run_on(io_, a_.nat->ensure_nat_session("ep-b", b_.node.peer_id(), addrs));
  ASSERT_TRUE(started) << started.error().to_text();
  EXPECT_TRUE(run_until([&] { return connected(a_, b_); }));
}

TEST_F(CoordinatorTest, PunchFailureDrillAndMissingListener) {
  struct Case {
    std::optional<std::string> drill;
    bool fails;
  };
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"true", false},
                                         {"01", false},
                                         {" 1", false},
                                         {"", false},
                                         {std::nullopt, false}}) {
    SCOPED_TRACE(c.drill.value_or("<unset>"));
    if (c.drill) {
      (*env_)["TARNBECK_FORCE_PUNCH_FAIL"] = *c.drill;
    } else {
      env_->erase("TARNBECK_FORCE_PUNCH_FAIL");
    }
    auto got = run_on(io_, a_.nat->ensure_nat_session("ep-b", b_.node.peer_id(), {}));
    EXPECT_EQ(!got.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(got.error().to_text(),
                "forced by TARNBECK_FORCE_PUNCH_FAIL (drill) (stage=punch_quic, "
                "code=quic_hole_punch_timeout)");
    }
  }

  Side tcp_only;
  start(tcp_only, "ep-c", false);
  auto got = run_on(io_, tcp_only.nat->connect_peer(b_.node.peer_id(), "ep-b", std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "no active NAT-aware QUIC listener is available (stage=gather_candidates, "
            "code=no_quic_listener)");
  EXPECT_FALSE(tcp_only.nat->session_for_testing(b_.node.peer_id()));
  run_on(io_, stop_node(tcp_only.node));
}

asio::awaitable<int> retry(std::shared_ptr<NatCoordinator> nat, p2p::PeerId peer) {
  co_await nat->retry_nat_session(std::move(peer));
  co_return 0;
}

TEST_F(CoordinatorTest, RetryOfAnEndedSessionStartsAFreshExchange) {
  testkit::LogCapture logs;
  run_on(io_, retry(a_.nat, b_.node.peer_id()));  // no session: nothing happens
  EXPECT_FALSE(a_.nat->session_for_testing(b_.node.peer_id()));

  auto done = run_on(io_, a_.nat->connect_and_wait("ep-b", b_.node.peer_id()));
  ASSERT_TRUE(done.has_value()) << done.error().to_text();
  ASSERT_TRUE(run_until([&] {
    return a_.nat->session_for_testing(b_.node.peer_id())->stage == NatSessionStage::kEstablished;
  }));
  const std::string first = a_.nat->session_for_testing(b_.node.peer_id())->session_id;

  // Ended and connected: a retry with the drill on stores the drill failure.
  (*env_)["TARNBECK_FORCE_PUNCH_FAIL"] = "1";
  run_on(io_, retry(a_.nat, b_.node.peer_id()));
  ASSERT_TRUE(a_.nat->last_nat_failure(b_.node.peer_id()));
  EXPECT_EQ(a_.nat->last_nat_failure(b_.node.peer_id())->message,
            "forced by TARNBECK_FORCE_PUNCH_FAIL (drill)");
  EXPECT_EQ(a_.nat->session_for_testing(b_.node.peer_id())->session_id, first);
  EXPECT_EQ(
      lines(logs, "Previous NAT session ended without a connection; starting a fresh exchange")
          .size(),
      1u);
}

TEST_F(CoordinatorTest, OfferThatCannotBeSentIsRecordedAndClearedOnceSent) {
  deliver_ = false;
  a_.relay->connected = false;
  auto id = run_on(io_, a_.nat->ensure_nat_session("ep-b", b_.node.peer_id(), {}));
  ASSERT_TRUE(id);
  ASSERT_TRUE(run_until([&] { return a_.nat->last_nat_failure(b_.node.peer_id()).has_value(); }));
  EXPECT_EQ(a_.nat->last_nat_failure(b_.node.peer_id())->to_text(),
            "Not connected (stage=send_offer, code=signaling_unavailable)");
  a_.relay->connected = true;  // the 0.5 s retry sends it again
  ASSERT_TRUE(run_until([&] { return !a_.relay->sent.empty(); }));
  ASSERT_TRUE(run_until([&] { return !a_.nat->last_nat_failure(b_.node.peer_id()); }));
}

// The same pair with every wait of the coordinators 100 times shorter: the 20 s deadline passes
// in 200 ms.
class FastCoordinatorTest : public CoordinatorTest {
 protected:
  FastCoordinatorTest() { time_scale_ = 100; }
};

TEST_F(FastCoordinatorTest, UnansweredOfferEndsInCandidateExchangeTimeout) {
  b_.node.gate()->replace_paired_peers({});  // b drops a's requests: no answer ever comes
  auto id = run_on(io_, a_.nat->ensure_nat_session("ep-b", b_.node.peer_id(), {}));
  ASSERT_TRUE(id);
  ASSERT_TRUE(run_until([&] { return a_.nat->last_nat_failure(b_.node.peer_id()).has_value(); }));
  EXPECT_EQ(a_.nat->session_for_testing(b_.node.peer_id())->stage, NatSessionStage::kFailed);
  auto waited = run_on(io_, a_.nat->wait_for_peer_connection(b_.node.peer_id(), 0ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().to_text(),
            "direct QUIC NAT traversal deadline reached (stage=wait_for_answer, "
            "code=candidate_exchange_timeout)");
  EXPECT_FALSE(b_.nat->session_for_testing(a_.node.peer_id()));
}

// A wait that ends while the session still has time left, with no failure recorded for the
// peer, reports the plain connection time-out, whose stage and code the folder sync and the pipe
// choose their messages by. Only once the session's own deadline has fallen due does its
// outcome win, also before its watcher has recorded it.
TEST_F(CoordinatorTest, WaitEndingBeforeTheSessionsDeadlineReportsThePlainTimeout) {
  b_.node.gate()->replace_paired_peers({});  // no answer ever comes
  auto id = run_on(io_, a_.nat->ensure_nat_session("ep-b", b_.node.peer_id(), {}));
  ASSERT_TRUE(id);
  auto waited = run_on(io_, a_.nat->wait_for_peer_connection(b_.node.peer_id(), 100ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().to_text(),
            "direct QUIC peer connection timed out (stage=verify_peer, "
            "code=quic_hole_punch_timeout)");
  EXPECT_FALSE(a_.nat->last_nat_failure(b_.node.peer_id()));  // the session still runs
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(a_.nat->failure_for_wait_ended_at(b_.node.peer_id(), now));
  // A wait ending after the 20 s deadline, with the watcher not yet run: the session's outcome.
  auto due = a_.nat->failure_for_wait_ended_at(b_.node.peer_id(), now + 21s);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->to_text(),
            "direct QUIC NAT traversal deadline reached (stage=wait_for_answer, "
            "code=candidate_exchange_timeout)");
  // A cloud transfer's expired wait reports the running exchange's stage in any case.
  auto expired = a_.nat->failure_for_expired_wait(b_.node.peer_id());
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->code, NatFailureCode::kCandidateExchangeTimeout);
}

// The pipe's connect: the session and the 20 s wait start together, so the session's deadline
// always falls inside the wait, and its outcome is what the wait reports, round after round,
// whichever of the two timers runs first.
TEST_F(FastCoordinatorTest, ConnectWaitAsLongAsTheSessionReportsTheSessionsOutcome) {
  b_.node.gate()->replace_paired_peers({});  // no answer ever comes
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto waited = run_on(io_, a_.nat->connect_and_wait("ep-b", b_.node.peer_id()));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().to_text(),
              "direct QUIC NAT traversal deadline reached (stage=wait_for_answer, "
              "code=candidate_exchange_timeout)");
    ASSERT_TRUE(run_until([&] {
      auto s = a_.nat->session_for_testing(b_.node.peer_id());
      return s && s->ended();
    }));
  }
}

TEST_F(FastCoordinatorTest, DeadlineKeepsTheEarlierFailureOfTheAttempt) {
  testkit::LogCapture logs;
  a_.relay->connected = false;
  auto id = run_on(io_, a_.nat->ensure_nat_session("ep-b", b_.node.peer_id(), {}));
  ASSERT_TRUE(id);
  ASSERT_TRUE(run_until([&] {
    return a_.nat->session_for_testing(b_.node.peer_id())->stage == NatSessionStage::kFailed;
  }));
  io_.run_for(50ms);
  EXPECT_EQ(a_.nat->last_nat_failure(b_.node.peer_id())->to_text(),
            "Not connected (stage=send_offer, code=signaling_unavailable)");
  // The watcher's warning names the failure it kept.
  EXPECT_TRUE(lines(logs, "stage=wait_for_answer").empty());
  EXPECT_FALSE(lines(logs, "stage=send_offer code=signaling_unavailable: Not connected").empty());
}

}  // namespace
}  // namespace tarnbeck::nat
