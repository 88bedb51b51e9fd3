// The NAT-aware socket, STUN transactions, gathering, the registry and the keep-alive, against
// scripted STUN servers on loopback and a real coturn.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>
#include <optional>

#include "core/base/async/spawn.h"
#include "quic-transport/nat_listener_registry.h"
#include "quic-transport/nat_test_support.h"
#include "quic-transport/nat_udp_socket.h"
#include "testing/run_sync.h"
#include "testing/silent_name_server.h"
#include "testing/temp_dir.h"

namespace tarnbeck::quic {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedStunServer;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  return testkit::run_on(io, std::move(op));
}

// The returned 0 has no meaning; it gives run a value to hand back.
asio::awaitable<int> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

// Port 0 gives each socket its own free port, so tests do not collide. The returned parts hold the
// strong socket handle, a weak one and the table of pending transactions, which the tests use
// separately.
NatAwareUdpSocket::Parts make_socket(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(kLoopback, 0));
  auto parts = NatAwareUdpSocket::create(std::move(s));
  EXPECT_TRUE(parts);
  return std::move(parts).value();
}

// Answers every request with the requester's address as the mapped one.
ScriptedStunServer::Responder echo_mapping() {
  return [](const Bytes& req, const udp::endpoint& from) -> std::optional<Bytes> {
    auto id = stun_transaction_of(req);
    // Answers only messages whose second byte is 0x01, as in a STUN Binding request. The
    // keep-alive's indications carry 0x11 there and stay unanswered, as the protocol wants.
    if (!id || req[1] != 0x01) return std::nullopt;
    return testing::success_response(*id, from);
  };
}

ScriptedStunServer::Responder silent() {
  // Sends nothing back, but the server still records what arrives, so tests can take the
  // transaction id from the request.
  return [](const Bytes&, const udp::endpoint&) -> std::optional<Bytes> { return std::nullopt; };
}

using TransactResult = std::variant<udp::endpoint, NatSocketError>;

asio::awaitable<TransactResult> transact(NatAwareUdpSocket::Parts p, udp::endpoint server,
                                         std::chrono::milliseconds timeout) {
  // The by-value |p| holds the socket strongly for the whole wait, while stun_transact itself gets
  // the weak handle. A caller that wants to test a vanished socket passes a null strong one.
  co_return co_await stun_transact(p.weak, p.pending, server, timeout);
}

// Reads datagrams meant for QUIC until |count| arrived.
asio::awaitable<std::vector<Bytes>> quic_receive(std::shared_ptr<NatAwareUdpSocket> s,
                                                 std::size_t count) {
  // Ends early with what it has when the receive reports an error. It may return more than
  // |count|, since the last batch is added whole. The bytes are copied because |batch| is reused
  // for the next receive.
  std::vector<Bytes> out;
  ReceiveBatch batch;
  while (out.size() < count) {
    if (co_await s->receive_batch_for_quic(batch)) break;
    for (const auto& d : batch.datagrams()) out.emplace_back(d.bytes.begin(), d.bytes.end());
  }
  co_return out;
}

// quic_receive and transact for a detached start (their results are not looked at; a failure
// is logged as the task's).
asio::awaitable<void> drain_for_quic(std::shared_ptr<NatAwareUdpSocket> s, std::size_t count) {
  // Tests start this beside a transaction because STUN answers are split off from the datagrams
  // read for QUIC. An answer taken by a transaction does not count, so the task can keep reading
  // after it.
  co_await quic_receive(std::move(s), count);
}

asio::awaitable<void> transact_and_forget(NatAwareUdpSocket::Parts p, udp::endpoint server,
                                          std::chrono::milliseconds timeout) {
  co_await transact(std::move(p), server, timeout);
}

// Once |server| has a request, answers it from |impostor| to |to| (another port than asked).
asio::awaitable<void> answer_from_impostor(ScriptedStunServer* server, ScriptedStunServer* impostor,
                                           udp::endpoint to) {
  while (server->received().empty()) co_await sleep_for(5ms);
  // The id comes from the recorded request, so the forged answer matches in all but its source
  // address.
  auto id = stun_transaction_of(server->received()[0].bytes);
  impostor->send(testing::success_response(*id, udp::endpoint(kLoopback, 1)), to);
}

TEST(NatUdpSocketTest, TransactionGetsMappedAddressAndQuicGetsTheRest) {
  asio::io_context io;
  ScriptedStunServer server(io, echo_mapping());
  auto parts = make_socket(io);
  // Started before the transaction so that a reader is in place when the answer arrives.
  spawn_detached(io.get_executor(), drain_for_quic(parts.socket, 1), "quic receive");
  auto got = run(io, transact(parts, server.endpoint(), 2000ms));
  ASSERT_TRUE(std::holds_alternative<udp::endpoint>(got)) << std::get<NatSocketError>(got).text();
  // No NAT lies between loopback sockets, so the address the server saw is the socket's own local
  // address.
  EXPECT_EQ(std::get<udp::endpoint>(got), *parts.socket->local_addr());
  // A finished transaction must take its entry out of the table, or answered requests would use up
  // the limit.
  EXPECT_EQ(parts.pending->size(), 0u);
}

TEST(NatUdpSocketTest, AnswerFromAnotherPortGoesToQuicAndTransactionTimesOut) {
  asio::io_context io;
  // The real server stays silent; an impostor on another port answers with its id.
  ScriptedStunServer server(io, silent());
  ScriptedStunServer impostor(io, silent());
  auto parts = make_socket(io);
  std::vector<Bytes> for_quic;
  // Collects the datagram in |for_quic| while the transaction is still waiting. The handler refers
  // to this local variable, which the loop after the transaction watches.
  asio::co_spawn(io, quic_receive(parts.socket, 1),
                 [&](std::exception_ptr, std::vector<Bytes> v) { for_quic = std::move(v); });
  spawn_detached(io.get_executor(),
                 answer_from_impostor(&server, &impostor, *parts.socket->local_addr()),
                 "impostor answer");
  // The answer with the right id arrives well within 300 ms, yet the transaction must run to its
  // timeout because the source port is not the one asked.
  auto got = run(io, transact(parts, server.endpoint(), 300ms));
  ASSERT_TRUE(std::holds_alternative<NatSocketError>(got));
  EXPECT_EQ(std::get<NatSocketError>(got).text(), "STUN transaction timed out");
  while (for_quic.empty()) io.run_one();
  ASSERT_EQ(for_quic.size(), 1u);
  // What QUIC received is the forged answer itself, handed on unchanged in kind and not dropped.
  EXPECT_TRUE(is_stun_message(for_quic[0]));
  EXPECT_EQ(parts.pending->size(), 0u);
}

TEST(NatUdpSocketTest, ErrorResponseEndsTransactionWithStunError) {
  asio::io_context io;
  ScriptedStunServer server(io, [](const Bytes& req, const udp::endpoint&) -> std::optional<Bytes> {
    // Copying the request keeps its transaction id, so the response is matched to the transaction.
    // Only the two type bytes change, to 0x0111, the Binding error response that the expected text
    // names.
    Bytes resp = req;
    resp[0] = 0x01;
    resp[1] = 0x11;
    return resp;
  });
  auto parts = make_socket(io);
  spawn_detached(io.get_executor(), drain_for_quic(parts.socket, 1), "quic receive");
  auto got = run(io, transact(parts, server.endpoint(), 2000ms));
  ASSERT_TRUE(std::holds_alternative<NatSocketError>(got));
  const auto& err = std::get<NatSocketError>(got);
  EXPECT_EQ(err.kind(), NatSocketError::Kind::kStun);
  EXPECT_EQ(err.text(), "unexpected STUN message type 0x0111");
}

// A datagram whose bytes tell its place in the batch and its size.
Bytes numbered_datagram(std::size_t index, std::size_t size) {
  Bytes d(size);
  // Each byte is index * 31 + i, cut to eight bits: byte 3 of datagram 2 is 65, and byte 0 of
  // datagram 9 is 279 - 256 = 23. Neighbouring datagrams differ by 31 at every position, so a
  // swap, a merge or a shifted cut shows up in the comparison.
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(index * 31 + i);
  return d;
}

// Sizes and bytes are taken by value so that the coroutine owns them while the send waits;
// send_datagrams gets them from this frame.
asio::awaitable<BatchSendOutcome> send_all(std::shared_ptr<NatAwareUdpSocket> s,
                                           std::vector<std::uint16_t> sizes, Bytes bytes,
                                           udp::endpoint to) {
  co_return co_await s->send_datagrams(bytes, sizes, to);
}

// Batched sends and receives keep every datagram whole, separate and in order: same-sized runs
// (segmented where the kernel can), runs closed by a shorter datagram, a longer one breaking a
// run, batches beyond one segmented send or one sendmmsg; with the offloads on and off on either
// side.
TEST(NatUdpSocketTest, BatchedDatagramsArriveWholeAndInOrder) {
  // |sizes| lists the datagrams in sending order; their bytes lie back to back in one buffer, and
  // the sizes alone tell where each one ends.
  struct Case {
    const char* name;
    std::vector<std::uint16_t> sizes;
  };
  auto repeat = [](std::size_t n, std::uint16_t size) {
    return std::vector<std::uint16_t>(n, size);
  };
  auto join = [](std::initializer_list<std::vector<std::uint16_t>> parts) {
    std::vector<std::uint16_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The last two cases press different limits. 70 datagrams of 1000 bytes make 70000 bytes, more
  // than the 65507 that one IPv4 UDP payload can hold, so they cannot form a single segmented
  // send. 80 datagrams of 40 bytes make just 3200, so there it is the number of datagrams that
  // counts.
  const std::vector<Case> cases = {
      {"one datagram", {1200}},
      {"one same-sized run", repeat(10, 1452)},
      {"run closed by a shorter one", join({repeat(10, 1452), {300}})},
      {"a longer one breaks the run", join({repeat(5, 1200), {1452}, repeat(3, 800)})},
      {"more than one send can take", repeat(70, 1000)},
      {"tiny datagrams", repeat(80, 40)},
  };
  // Two sender settings, two receiver settings and six cases give 24 rounds, each with its own
  // context and sockets, so nothing left over from one round can reach the next.
  for (const bool sender_offloads : {true, false}) {
    for (const bool receiver_offloads : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", sender offloads " << sender_offloads
                                          << ", receiver offloads " << receiver_offloads);
        asio::io_context io;
        auto sender = make_socket(io);
        auto receiver = make_socket(io);
        // Done before any traffic, so the whole round runs without offloads on that side.
        if (!sender_offloads) sender.socket->disable_offloads();
        if (!receiver_offloads) receiver.socket->disable_offloads();
        Bytes bytes;
        std::vector<Bytes> expected;
        // Builds the joined buffer and the expected list from the same datagrams. For ten of 1452
        // bytes and one of 300, the buffer holds 14820 bytes and the list eleven entries.
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
          expected.push_back(numbered_datagram(i, c.sizes[i]));
          bytes.insert(bytes.end(), expected.back().begin(), expected.back().end());
        }
        std::vector<Bytes> got;
        asio::co_spawn(io, quic_receive(receiver.socket, expected.size()),
                       [&](std::exception_ptr, std::vector<Bytes> v) { got = std::move(v); });
        auto sent =
            run(io, send_all(sender.socket, c.sizes, bytes, *receiver.socket->local_addr()));
        EXPECT_FALSE(sent.error) << sent.error.message();
        EXPECT_EQ(sent.datagrams, c.sizes.size());
        // Several datagrams must need fewer system calls than there are datagrams, with the
        // offloads off as well. A single one is left out because it needs one call, which is not
        // less than one.
        if (c.sizes.size() > 1) {
          EXPECT_LT(sent.calls, c.sizes.size());
        }
        // The send can finish before the receiver has read everything, so the context runs on.
        // run_one returns 0 when no work is left, which ends the loop and lets the comparison
        // below report what is absent.
        while (got.size() < expected.size() && io.run_one()) {
        }
        // Compares content, borders and order in one step, because each element is a whole
        // datagram.
        EXPECT_EQ(got, expected);
      }
    }
  }
}

// A refused datagram (too large for UDP) is dropped; the ones around it still go.
TEST(NatUdpSocketTest, RefusedDatagramIsDroppedAndTheRestStillGo) {
  asio::io_context io;
  auto sender = make_socket(io);
  auto receiver = make_socket(io);
  // 65535 bytes exceeds what one UDP datagram can carry.
  const std::vector<std::uint16_t> sizes = {500, 65535, 500};
  // The buffer must hold the bytes of the refused datagram too, or the third one would be cut from
  // the wrong place. The three start at 0, 500 and 66035.
  Bytes bytes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto d = numbered_datagram(i, sizes[i]);
    bytes.insert(bytes.end(), d.begin(), d.end());
  }
  std::vector<Bytes> got;
  // Waits for two datagrams, the number that can arrive; waiting for three would not end.
  asio::co_spawn(io, quic_receive(receiver.socket, 2),
                 [&](std::exception_ptr, std::vector<Bytes> v) { got = std::move(v); });
  auto sent = run(io, send_all(sender.socket, sizes, bytes, *receiver.socket->local_addr()));
  // The outcome reports both sides of a partial send: the error is kept although later datagrams
  // went out, and the count covers just the two that were sent.
  EXPECT_TRUE(sent.error);
  EXPECT_EQ(sent.datagrams, 2u);
  while (got.size() < 2 && io.run_one()) {
  }
  // The second element carries index 2, which proves that sending went on after the refusal and
  // that the third datagram was cut at the right offset.
  EXPECT_EQ(got, (std::vector<Bytes>{numbered_datagram(0, 500), numbered_datagram(2, 500)}));
}

TEST(NatUdpSocketTest, AnswerAfterTimeoutAndDuplicatesGoToQuic) {
  asio::io_context io;
  ScriptedStunServer server(io, silent());
  auto parts = make_socket(io);
  auto got = run(io, transact(parts, server.endpoint(), 100ms));
  ASSERT_TRUE(std::holds_alternative<NatSocketError>(got));
  // The silent server recorded the request, so its id is still known after the transaction has
  // timed out and left the table.
  auto id = stun_transaction_of(server.received().at(0).bytes);
  const auto late = testing::success_response(*id, udp::endpoint(kLoopback, 9));
  // Correct id and correct source, but too late. With no pending entry left to claim it, the
  // datagram must reach QUIC byte for byte.
  server.send(late, *parts.socket->local_addr());
  auto quic = run(io, quic_receive(parts.socket, 1));
  ASSERT_EQ(quic.size(), 1u);
  EXPECT_EQ(quic[0], late);

  // The table's delivery: a second answer with the same id is swallowed in the same batch
  // (its snapshot still names it) and goes to QUIC in a later one.
  PendingStunTable table;
  // Room for one reply lets the delivery succeed although nobody is receiving from the channel in
  // this test.
  auto ch = std::make_shared<StunReplyChannel>(io.get_executor(), 1);
  auto tid = table.insert(server.endpoint(), ch);
  const auto answer = testing::success_response(*tid, udp::endpoint(kLoopback, 7));
  // Taken before the first delivery and used for two calls, as a receive batch would use it for
  // all its datagrams. The first call removes the entry from the table, but this copy still lists
  // the id.
  auto snap = table.snapshot();
  EXPECT_TRUE(NatAwareUdpSocket::deliver_if_stun_answer(table, snap, answer, server.endpoint()));
  EXPECT_TRUE(NatAwareUdpSocket::deliver_if_stun_answer(table, snap, answer, server.endpoint()));
  // A fresh snapshot stands for the next batch. It no longer lists the id, so the same bytes from
  // the same server are now left for QUIC.
  EXPECT_FALSE(NatAwareUdpSocket::deliver_if_stun_answer(table, table.snapshot(), answer,
                                                         server.endpoint()));
  EXPECT_EQ(table.size(), 0u);
}

// A coalesced receive entry is a STUN answer only as a whole: one QUIC datagram among the
// segments sends every segment to QUIC and answers no transaction; an entry made only of
// answers is delivered and gives QUIC nothing.
TEST(NatUdpSocketTest, CoalescedEntryIsStunOnlyAsAWhole) {
  asio::io_context io;
  // Nothing listens on this port; the address just has to match the one stored with the pending
  // entries.
  const udp::endpoint server(kLoopback, 3478);
  PendingStunTable table;
  auto first_ch = std::make_shared<StunReplyChannel>(io.get_executor(), 1);
  auto second_ch = std::make_shared<StunReplyChannel>(io.get_executor(), 1);
  auto first = table.insert(server, first_ch);
  auto second = table.insert(server, second_ch);
  ASSERT_TRUE(first && second);
  const auto answer1 = testing::success_response(*first, udp::endpoint(kLoopback, 7));
  const auto answer2 = testing::success_response(*second, udp::endpoint(kLoopback, 8));
  // One segment size cuts the whole entry, so the joined answers are split correctly only if both
  // have the same length.
  ASSERT_EQ(answer1.size(), answer2.size());
  // Three bytes shorter than an answer, as the last segment of a coalesced entry may be shorter
  // than the rest. With answers of n bytes, the mixed entry has 2n - 3 and is cut at n.
  const Bytes quic(answer1.size() - 3, 0x40);  // the shorter last segment

  Bytes mixed = answer1;
  mixed.insert(mixed.end(), quic.begin(), quic.end());
  std::vector<ReceiveBatch::Datagram> for_quic;
  NatAwareUdpSocket::sort_received_entry(table, table.snapshot(), mixed, answer1.size(), server,
                                         for_quic);
  ASSERT_EQ(for_quic.size(), 2u);
  // The first segment would be a valid answer if it came alone; here it goes to QUIC with its
  // neighbour, in the original order.
  EXPECT_EQ(Bytes(for_quic[0].bytes.begin(), for_quic[0].bytes.end()), answer1);
  EXPECT_EQ(Bytes(for_quic[1].bytes.begin(), for_quic[1].bytes.end()), quic);
  // Both transactions are still pending and can be answered by a later datagram, and the channel
  // has received nothing.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(first_ch->ready());

  Bytes answers = answer1;
  answers.insert(answers.end(), answer2.begin(), answer2.end());
  // Emptied so that the check below speaks of the second entry alone.
  for_quic.clear();
  NatAwareUdpSocket::sort_received_entry(table, table.snapshot(), answers, answer1.size(), server,
                                         for_quic);
  EXPECT_TRUE(for_quic.empty());
  // Each segment is matched by its own id, so one entry completes both transactions and fills both
  // channels.
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(first_ch->ready());
  EXPECT_TRUE(second_ch->ready());
}

TEST(NatUdpSocketTest, PendingTableLimitAndClosedListener) {
  asio::io_context io;
  ScriptedStunServer server(io, silent());
  auto parts = make_socket(io);
  // Each task takes one place in the table and keeps it until its 200 ms are over, because the
  // server does not answer. The tasks need the context to run before they register, hence the loop
  // that follows.
  for (std::size_t i = 0; i < PendingStunTable::kMaxPendingStun; ++i) {
    spawn_detached(io.get_executor(), transact_and_forget(parts, server.endpoint(), 200ms),
                   "STUN transaction");
  }
  while (parts.pending->size() < PendingStunTable::kMaxPendingStun) io.run_one();
  // Refused because the table is full, with an error of its own that a caller can tell from a
  // timeout.
  auto over = run(io, transact(parts, server.endpoint(), 200ms));
  ASSERT_TRUE(std::holds_alternative<NatSocketError>(over));
  EXPECT_EQ(std::get<NatSocketError>(over).text(), "too many STUN transactions are pending");
  // Counted while the refused attempt is already over, so a later increase shows that the new
  // transaction really sent its request.
  const auto sent_before = server.received().size();
  while (parts.pending->size() > 0) io.run_one();
  // With room again, a new one goes out (and times out against the silent server).
  auto again = run(io, transact(parts, server.endpoint(), 50ms));
  EXPECT_EQ(std::get<NatSocketError>(again).kind(), NatSocketError::Kind::kTransactionTimedOut);
  EXPECT_GT(server.received().size(), sent_before);

  // The weak handle and the table are saved before the strong handle is dropped, as a registry
  // entry would hold them. A transaction started from them must report the closed socket at the
  // lookup of the handle and not crash or wait for its timeout.
  auto weak = parts.weak;
  auto pending = parts.pending;
  parts.socket->close();
  parts.socket.reset();
  auto closed =
      run(io, transact(NatAwareUdpSocket::Parts{nullptr, weak, pending}, server.endpoint(), 50ms));
  EXPECT_EQ(std::get<NatSocketError>(closed).text(), "QUIC listener socket is closed");
}

// ---- registry and gathering

NatSettings settings_for(std::vector<std::string> servers, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds keepalive = 0ms) {
  // The keep-alive is off unless a test passes an interval, so other tests see no indications
  // among the requests they count.
  NatSettings s;
  s.stun_servers = std::move(servers);
  s.stun_timeout = timeout;
  s.keepalive_interval = keepalive;
  return s;
}

using GatherResult = std::variant<NatAddressSnapshot, NatGatherError>;

// The shared handle in the coroutine frame keeps the registry alive until the gathering ends.
asio::awaitable<GatherResult> gather(std::shared_ptr<NatListenerRegistry> r) {
  co_return co_await r->gather_reflexive_addrs();
}

std::string host_port(const udp::endpoint& e) {
  // Fits IPv4 addresses, which these tests use; an IPv6 address would need brackets, as in
  // "[::1]:3478".
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// A socket registered as a gathering expects it, with a reader running so that answers are seen.
// The registry holds it weakly, so this object and the reader keep it alive. The limit of 1000 is
// far above what a test sends, so the reader does not stop early.
struct Listener {
  NatAwareUdpSocket::Parts parts;
  explicit Listener(asio::io_context& io, NatListenerRegistry& registry) : parts(make_socket(io)) {
    registry.register_nat_listener(parts.weak, parts.pending);
    spawn_detached(io.get_executor(), drain_for_quic(parts.socket, 1000), "quic receive");
  }
  // Closing is needed because the reader task has its own strong handle, so letting go of this one
  // would not end the socket.
  ~Listener() {
    if (parts.socket) parts.socket->close();
  }
  udp::endpoint addr() const { return *parts.socket->local_addr(); }
};

TEST(NatGatheringTest, RealStunServerReportsTheListenersAddress) {
  testkit::TempDir dir;
  testing::Coturn coturn(dir.path());
  ASSERT_TRUE(coturn.started()) << "turnserver (coturn) is installed by scripts/setup";
  asio::io_context io;
  auto registry =
      new_nat_listener_registry(io.get_executor(), settings_for({coturn.host_port()}, 2000ms));
  Listener listener(io, *registry);
  auto got = run(io, gather(registry));
  ASSERT_TRUE(std::holds_alternative<NatAddressSnapshot>(got))
      << nat_gather_error_text(std::get<NatGatherError>(got));
  const auto& snap = std::get<NatAddressSnapshot>(got);
  ASSERT_EQ(snap.observations.size(), 1u);
  // On loopback nothing translates the address, so mapped and base are both the listener's own.
  EXPECT_EQ(snap.observations[0].mapped, listener.addr());
  EXPECT_EQ(snap.observations[0].base, listener.addr());
  EXPECT_EQ(snap.observations[0].server.port(), coturn.port());
  EXPECT_EQ(snap.generation, 1u);
  // Same observations again: the generation stays.
  auto again = run(io, gather(registry));
  // The second gathering has a later observation time, which does not count when the sets are
  // compared.
  EXPECT_EQ(std::get<NatAddressSnapshot>(again).generation, 1u);
}

TEST(NatGatheringTest, SilentServerFailsAfterItsTimeout) {
  asio::io_context io;
  ScriptedStunServer server(io, silent());
  auto registry = new_nat_listener_registry(io.get_executor(),
                                            settings_for({host_port(server.endpoint())}, 200ms));
  Listener listener(io, *registry);
  const auto start = std::chrono::steady_clock::now();
  auto got = run(io, gather(registry));
  ASSERT_TRUE(std::holds_alternative<NatGatherError>(got));
  EXPECT_EQ(nat_gather_error_text(std::get<NatGatherError>(got)),
            "all STUN binding requests failed");
  // A lower bound only: the gathering must have waited for the transaction's full timeout. An
  // upper bound would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // With no earlier success there is nothing to fall back on, so the snapshot stays empty, and the
  // keep-alive has no mapping to hold open.
  EXPECT_FALSE(registry->address_snapshot());
  EXPECT_FALSE(registry->keepalive_started());
}

TEST(NatGatheringTest, RefusalsBeforeAnyTransaction) {
  asio::io_context io;
  ScriptedStunServer server(io, echo_mapping());
  {
    auto registry = new_nat_listener_registry(io.get_executor(),
                                              settings_for({host_port(server.endpoint())}, 200ms));
    // The server would answer, so the result comes from the empty listener list alone.
    EXPECT_EQ(std::get<NatGatherError>(run(io, gather(registry))),
              NatGatherError::kNoActiveListener);
    Listener listener(io, *registry);
    registry->shutdown_nat_traversal();
    // A listener was registered, but shutdown cleared the list. The result must still be
    // kShutDown, which depends on the flag being tested before the list.
    EXPECT_EQ(std::get<NatGatherError>(run(io, gather(registry))), NatGatherError::kShutDown);
    EXPECT_EQ(nat_gather_error_text(NatGatherError::kShutDown), "NAT traversal has been shut down");
  }
  {
    // Only IPv4 listeners, servers that resolve to IPv6 or not at all.
    auto registry = new_nat_listener_registry(
        io.get_executor(), settings_for({"[::1]:3478", "no-port-here", "bad:port:x"}, 200ms));
    Listener listener(io, *registry);
    // "[::1]:3478" gives an address, but an IPv6 one that the IPv4 listener cannot ask; the other
    // two give none. No transaction is started, so the 200 ms transaction timeout plays no part.
    auto got = run(io, gather(registry));
    EXPECT_EQ(std::get<NatGatherError>(got), NatGatherError::kNoServerForFamily);
  }
}

TEST(NatGatheringTest, ListenersTimesServersAndDuplicateNames) {
  asio::io_context io;
  ScriptedStunServer a(io, echo_mapping());
  ScriptedStunServer b(io, echo_mapping());
  // b is named twice: one transaction per listener, not two.
  auto registry = new_nat_listener_registry(
      io.get_executor(),
      settings_for({host_port(a.endpoint()), host_port(b.endpoint()), host_port(b.endpoint())},
                   1000ms));
  Listener l1(io, *registry);
  Listener l2(io, *registry);
  auto got = run(io, gather(registry));
  const auto& snap = std::get<NatAddressSnapshot>(got);
  // Three names give two distinct addresses, and two listeners ask each of them: 2 * 2 = 4
  // observations.
  EXPECT_EQ(snap.observations.size(), 4u);
  // Counted at the servers as well, since a doubled request whose answer was merged later would
  // not show in the snapshot.
  EXPECT_EQ(a.received().size() + b.received().size(), 4u);
  EXPECT_TRUE(std::is_sorted(snap.observations.begin(), snap.observations.end(), observation_less));
}

constexpr char kSilentDnsChild[] = "TARNBECK_NAT_SILENT_DNS_CHILD";

// A server name the name server never answers for holds up none of the others: the name that
// resolves is asked within the same gathering.
TEST(NatGatheringTest, UnansweredServerNameHoldsUpNoOther) {
  // The first run finds the variable unset, starts this same test again by name with a silent name
  // server and returns. The second run finds it set and goes on to the real test, which also keeps
  // the rerun from repeating itself.
  if (std::getenv(kSilentDnsChild) == nullptr) {
    testkit::rerun_with_silent_name_server(kSilentDnsChild,
                                           "NatGatheringTest.UnansweredServerNameHoldsUpNoOther");
    return;
  }
  testkit::SilentNameServer dns;
  // Without its own name server in place the test would prove nothing, so it is skipped with the
  // reason.
  if (!dns.mounted()) GTEST_SKIP() << dns.failure();
  asio::io_context io;
  ScriptedStunServer server(io, echo_mapping());
  const std::string unanswered = std::string(testkit::kUnresolvableName) + ":3478";
  // The unanswered name comes first on purpose: lookups made one after another would meet it
  // before the usable server. The 3000 ms bound each lookup, so the gathering can go on once that
  // time is over.
  auto registry = new_nat_listener_registry(
      io.get_executor(), settings_for({unanswered, host_port(server.endpoint())}, 3000ms));
  Listener listener(io, *registry);
  auto got = run(io, gather(registry));
  dns.start_refusing();
  ASSERT_TRUE(std::holds_alternative<NatAddressSnapshot>(got))
      << nat_gather_error_text(std::get<NatGatherError>(got));
  const auto& snap = std::get<NatAddressSnapshot>(got);
  // The name without an answer adds no address and no error, so the one usable server decides the
  // result.
  ASSERT_EQ(snap.observations.size(), 1u);
  EXPECT_EQ(snap.observations[0].server, server.endpoint());
  EXPECT_EQ(snap.observations[0].mapped, listener.addr());
}

TEST(NatRegistryTest, RegistrationPruningAndSelection) {
  asio::io_context io;
  auto registry = new_nat_listener_registry(io.get_executor(), settings_for({}, 100ms));
  auto first = make_socket(io);
  auto second = make_socket(io);
  registry->register_nat_listener(first.weak, first.pending);
  registry->register_nat_listener(first.weak, first.pending);  // same address: nothing added
  registry->register_nat_listener(second.weak, second.pending);
  EXPECT_EQ(registry->nat_listeners().size(), 2u);
  // Selection follows the order of registration, so the first socket wins while it lives.
  EXPECT_EQ(registry->select_nat_listener(), *first.socket->local_addr());
  first.socket->close();
  first.socket.reset();
  // The registry was not told about the closed socket. The selection prunes the list itself, drops
  // the dead entry and moves on to the second.
  EXPECT_EQ(registry->select_nat_listener(), *second.socket->local_addr());
  EXPECT_EQ(registry->nat_listeners().size(), 1u);
  registry->shutdown_nat_traversal();
  EXPECT_TRUE(registry->nat_listeners().empty());
  // The second socket is still open, so this shows that shutdown empties the list whatever the
  // state of the sockets.
  EXPECT_FALSE(registry->select_nat_listener());
}

TEST(NatRegistryTest, NextAddressSnapshotGenerations) {
  // Base, server and time are fixed and just the mapped port varies, so the port alone decides
  // order and equality.
  auto obs = [](unsigned short mapped_port) {
    return ReflexiveObservation{udp::endpoint(kLoopback, 1000), udp::endpoint(kLoopback, 3478),
                                udp::endpoint(kLoopback, mapped_port), 5};
  };
  // Given in the order 2, 1 to show that the function sorts: port 1 must come first in the result.
  auto first = next_address_snapshot(std::nullopt, {obs(2), obs(1)});
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.observations[0].mapped.port(), 1);
  auto same = next_address_snapshot(first, {obs(1), obs(2)});
  EXPECT_EQ(same.generation, 1u);
  // Same number of observations, but port 3 in place of 2, so the sizes match and the element
  // comparison has to find the change.
  auto changed = next_address_snapshot(same, {obs(1), obs(3)});
  EXPECT_EQ(changed.generation, 2u);
  // At the largest value the counter stays even though the set has changed.
  NatAddressSnapshot top{{obs(1)}, UINT64_MAX};
  EXPECT_EQ(next_address_snapshot(top, {obs(9)}).generation, UINT64_MAX);

  EXPECT_EQ(unix_time_ms(std::chrono::system_clock::time_point(-5000ms)), 0u);
  EXPECT_EQ(unix_time_ms(std::chrono::system_clock::time_point(1234ms)), 1234u);
}

TEST(NatKeepaliveTest, IndicationsOneIntervalAfterGatheringFromTheMatchingSocket) {
  asio::io_context io;
  ScriptedStunServer server(io, echo_mapping());
  ScriptedStunServer other(io, echo_mapping());
  auto registry = new_nat_listener_registry(
      io.get_executor(),
      settings_for({host_port(server.endpoint()), host_port(other.endpoint())}, 1000ms, 150ms));
  Listener listener(io, *registry);
  // Taken before the gathering, so the first indication, due one interval after the keep-alive
  // starts, lies at least 150 ms later.
  const auto gathered_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(std::holds_alternative<NatAddressSnapshot>(run(io, gather(registry))));
  // The second gathering asks for the keep-alive again. If that started a second task, each server
  // would get twice the indications counted below.
  ASSERT_TRUE(std::holds_alternative<NatAddressSnapshot>(run(io, gather(registry))));
  EXPECT_TRUE(registry->keepalive_started());
  // Two passes at the 150 ms period, one indication per observation per pass: wait until both
  // have arrived, then stop the keep-alive before a third pass could begin.
  auto indications_at = [](const ScriptedStunServer& s) {
    // A bare 20-byte STUN header with 0x11 as its second byte is a Binding indication. This filter
    // is needed because the server also recorded the Binding requests of the two gatherings.
    return std::count_if(s.received().begin(), s.received().end(),
                         [](const auto& r) { return r.bytes.size() == 20 && r.bytes[1] == 0x11; });
  };
  while (indications_at(server) < 2 || indications_at(other) < 2) io.run_one();
  registry->shutdown_nat_traversal();

  std::vector<StunTransactionId> ids;
  for (const auto* s : {&server, &other}) {
    std::size_t indications = 0;
    for (const auto& r : s->received()) {
      if (r.bytes.size() == 20 && r.bytes[1] == 0x11) {
        ++indications;
        EXPECT_GE(r.at - gathered_at, 150ms);
        // The mapping belongs to the listener's port, so an indication from another socket would
        // not refresh it.
        EXPECT_EQ(r.from, listener.addr());
        ids.push_back(*stun_transaction_of(r.bytes));
      }
    }
    EXPECT_EQ(indications, 2u);
  }
  // Two servers and two passes give four ids. After sorting, unique finds any equal neighbours, so
  // an unchanged end means that each indication had its own id.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // Indications get no answer, so they must not leave entries waiting in the table.
  EXPECT_EQ(listener.parts.pending->size(), 0u);

  // Shutdown ended the task: nothing more is sent within two more periods.
  const auto count = server.received().size();
  // Two periods of 150 ms: a task that was still running would have sent in this time.
  run(io, sleep_for(300ms));
  EXPECT_EQ(server.received().size(), count);
}

TEST(NatKeepaliveTest, ZeroIntervalStartsNothing) {
  asio::io_context io;
  ScriptedStunServer server(io, echo_mapping());
  auto registry = new_nat_listener_registry(
      io.get_executor(), settings_for({host_port(server.endpoint())}, 1000ms, 0ms));
  Listener listener(io, *registry);
  // The gathering must succeed first, because a failed one would not reach the start of the
  // keep-alive and the check below would pass for the wrong reason.
  ASSERT_TRUE(std::holds_alternative<NatAddressSnapshot>(run(io, gather(registry))));
  EXPECT_FALSE(registry->keepalive_started());
}

}  // namespace
}  // namespace tarnbeck::quic

namespace tarnbeck::quic {
namespace {

// TARNBECK_STUN_SERVERS replaces the default list; set but empty means no STUN at all.
TEST(NatSettingsTest, ServerListFromEnvironment) {
  const std::vector<std::string> defaults = default_stun_servers().stun_servers;
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_TRUE(defaults[0].ends_with(":3478"));
  EXPECT_TRUE(defaults[1].ends_with(":19302") && defaults[2].ends_with(":19302"));
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  };
  // " a:1 , b:2,,c:3 ," is cut at the commas into " a:1 ", " b:2", an empty item and "c:3 ";
  // trimming and dropping the empty one leaves three. The last comma adds nothing.
  const std::vector<Case> cases = {
      {std::nullopt, defaults},
      {"", {}},
      {"  ", {}},
      {"127.0.0.1:3478", {"127.0.0.1:3478"}},
      {" a:1 , b:2,,c:3 ,", {"a:1", "b:2", "c:3"}},
      {",", {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // An absent value leaves the map without the key, which is how unset is told apart from set
    // but empty.
    if (c.value) vars["TARNBECK_STUN_SERVERS"] = *c.value;
    NatSettings s = nat_settings_from_env(config::env_from_map(vars));
    EXPECT_EQ(s.stun_servers, c.want) << (c.value ? "\"" + *c.value + "\"" : "unset");
    // The variable changes the list alone; the timeout keeps its default in every case.
    EXPECT_EQ(s.stun_timeout, std::chrono::milliseconds(3000));
  }
}

}  // namespace
}  // namespace tarnbeck::quic
