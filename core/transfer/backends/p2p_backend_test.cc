// P2pBackend against a scripted peer: what it asks, and what it makes of each kind of answer.
// The end-to-end runs against the real receiver live in p2p_backend_receiver_test.cc.
#include "core/transfer/backends/p2p_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/async/thread_group.h"
#include "core/base/base64.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"
#include "core/peer/identity_key.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"

namespace tarnbeck::transfer {
namespace {

namespace asio = boost::asio;
using protocols::BulkChunk;
using protocols::BulkResponse;
using protocols::TransferRequest;
using protocols::TransferResponse;
using testkit::run_sync;

// Makes a new key pair on each call, so two calls give two different peers. A test that compares
// ids has to keep the first result instead of calling this again.
p2p::PeerId test_peer() {
  auto pair = p2p::Ed25519KeyPair::generate();
  return p2p::PeerId::from_public_key(pair->public_key());
}

// Called without an argument it gives a success whose data is default constructed. That is enough
// for calls that look at the success flag, such as send_chunk, but complete() rejects it as an
// unexpected response.
TransferResponse ok_answer(protocols::TransferResponseData data = {}) {
  TransferResponse r;
  r.success = true;
  r.data = std::move(data);
  return r;
}

// Passing std::nullopt leaves the peer's reason out, which makes the backend fall back to its own
// text for the operation, for example "Initiate failed" or "Chunk send failed".
TransferResponse refused(std::optional<std::string> text) {
  TransferResponse r;
  r.success = false;
  r.error = std::move(text);
  return r;
}

// A peer whose answers come from |answer|; it records every request (bulk chunks drained).
class ScriptedPeer final : public p2p::PeerTransport {
 public:
  // Tests replace this between calls to script the next answer. It runs before the request is
  // recorded, so a callback that read requests() would not find the current request there.
  std::function<Result<TransferResponse>(const TransferRequest&)> answer =
      [](const TransferRequest&) -> Result<TransferResponse> { return ok_answer(); };
  std::function<Result<BulkResponse>(const std::vector<BulkChunk>&)> bulk_answer =
      [](const std::vector<BulkChunk>& chunks) -> Result<BulkResponse> {
    // Acknowledges as many frames as arrived. send_bulk compares this count with what it sent in
    // the segment, so a smaller number here turns the transfer into a failure.
    return BulkResponse{true, std::nullopt, static_cast<std::uint32_t>(chunks.size())};
  };

  asio::awaitable<Result<TransferResponse>> send_transfer_request(
      p2p::PeerId, TransferRequest request) override {
    // The answer is computed before the request is moved into the record, since the callback still
    // needs to read it. The lock is taken afterwards and held over no suspension point.
    auto out = answer(request);
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    co_return out;
  }
  asio::awaitable<Result<BulkResponse>> send_bulk_transfer(
      p2p::PeerId, protocols::BulkRequest request) override {
    // The whole segment is drained before answering, as a receiver that acknowledges a count would
    // do. A scripted refusal therefore still costs the sender one full segment, which the feeder
    // test at the end relies on.
    std::vector<BulkChunk> chunks;
    while (auto chunk = co_await request.chunk_rx->next()) chunks.push_back(std::move(*chunk));
    // The announced count is that of this one request, not of the whole transfer: 15 chunks cut
    // into two segments announce 14 and then 1. EXPECT is used because a failing ASSERT does a
    // plain return, which a coroutine does not allow.
    EXPECT_EQ(request.total_chunks, chunks.size());
    auto out = bulk_answer(chunks);
    std::lock_guard lock(mu_);
    bulk_.push_back(std::move(chunks));
    co_return out;
  }
  // Present because the interface asks for it. The error makes an accidental folder sync show up
  // as a failed call instead of an empty success.
  asio::awaitable<Result<protocols::FolderSyncResponse>> send_folder_sync_request(
      p2p::PeerId, protocols::FolderSyncRequest) override {
    co_return Error{Errc::kInternal, "not used"};
  }
  asio::awaitable<Result<void>> dial(p2p::PeerId, p2p::Multiaddr) override { co_return ok(); }

  // Returns a copy taken under the lock. Since the result is a temporary, callers either keep the
  // vector in a local or copy the element out of it with auto; a reference into the temporary
  // would dangle.
  std::vector<TransferRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::vector<BulkChunk>> bulk_requests() const {
    std::lock_guard lock(mu_);
    return bulk_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TransferRequest> requests_;
  std::vector<std::vector<BulkChunk>> bulk_;
};

// The receiving side's half of the key agreement. Tests hand public_text to the backend and keep
// secret, so they can derive the transfer key independently and compare.
struct ReceiverKeys {
  crypto::Key32 secret{};
  std::string public_text;
};

ReceiverKeys receiver_keys() {
  ReceiverKeys k;
  // A fixed pattern keeps runs repeatable: the bytes go 1, 8, 15 and so on, up to 31 * 7 + 1 = 218
  // for a 32-byte key, so no value wraps around.
  for (std::size_t i = 0; i < k.secret.size(); ++i)
    k.secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  k.public_text = base64_encode(ByteSpan(crypto::x25519_public_key(k.secret)));
  return k;
}

// The values differ from the descriptor's on purpose of comparison: 8388608 here against a chunk
// size of 4194304 there shows which of the two ends up in which field of the Initiate.
config::TransferTuning tuning() {
  config::TransferTuning t;
  t.num_connections = 6;
  t.chunk_size = 8388608;
  return t;
}

// Ten bytes at a chunk size of 4194304 make one chunk, so the numbers agree with each other. The
// id is a parameter because it also goes into the key derivation, where both sides must use the
// same one.
TransferDescriptor descriptor(std::string id = "t-1") {
  TransferDescriptor d;
  d.transfer_id = std::move(id);
  d.file_name = "a.bin";
  d.file_size = 10;
  d.chunk_size = 4194304;
  d.total_chunks = 1;
  d.mtime = 1700000000;
  d.source_path = "/src/a.bin";
  d.dest_share_id = "share-1";
  d.dest_path = "in";
  return d;
}

// peer has to stay declared before backend: members are initialised in declaration order, and the
// backend's initialiser reads peer.
struct Fixture {
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
  std::shared_ptr<P2pBackend> backend;
  explicit Fixture(std::optional<std::string> receiver_key = std::nullopt)
      : backend(
            std::make_shared<P2pBackend>(peer, test_peer(), std::move(receiver_key), tuning())) {
    // First wait and upper limit for the status polls in complete(). The wait doubles from 5 ms
    // until it reaches 20 ms, which keeps the polling test down to some tens of milliseconds.
    backend->set_status_poll_delays({std::chrono::milliseconds(5), std::chrono::milliseconds(20)});
  }
};

// ---------------------------------------------------------------- construction

TEST(P2pBackendConstruction, TaskWithoutUsablePeerIdIsRefused) {
  // One task goes through three states: no id, an id that does not parse, and a valid one. The
  // first two must fail in the factory, before a backend exists.
  auto peer = std::make_shared<ScriptedPeer>();
  cloud::TransferTask task;
  auto none = P2pBackend::from_task_with_tuning(peer, task, tuning());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Target peer has no peer_id");

  task.target_peer.peer_id = "not-a-peer-id";
  auto bad = P2pBackend::from_task_with_tuning(peer, task, tuning());
  ASSERT_FALSE(bad);
  // Checks the prefix alone, because the rest of the message is the parser's own wording.
  EXPECT_TRUE(bad.error().message.starts_with("Invalid peer ID: ")) << bad.error().message;

  // The id is stored as text and compared after a round trip through the factory, which shows that
  // the parsed peer prints back to the same string.
  task.target_peer.peer_id = test_peer().to_base58();
  auto good = P2pBackend::from_task_with_tuning(peer, task, tuning());
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->peer().to_base58(), *task.target_peer.peer_id);
}

TEST(P2pBackendConstruction, ConstantAnswers) {
  Fixture f;
  // Going through the base class reference checks the answers a caller gets that knows just the
  // TransferBackend interface.
  const TransferBackend& b = *f.backend;
  EXPECT_FALSE(b.has_sealing_key());
  EXPECT_FALSE(b.is_relay());
  EXPECT_FALSE(b.streams_sealed());
  EXPECT_TRUE(b.supports_streaming_bulk());
  EXPECT_TRUE(b.supports_direct_pack());
  EXPECT_TRUE(b.completed_ranges().empty());
  EXPECT_EQ(b.final_status(), "completed");
  EXPECT_EQ(b.name(), "p2p");
  EXPECT_EQ(b.default_chunk_size(), 4194304u);
  // The second argument comes back unchanged for an empty file, one byte and 2^40 bytes. Neither
  // the file size nor the tuning's 8388608 has an influence.
  for (std::uint64_t size : {0ull, 1ull, 1ull << 40}) {
    EXPECT_EQ(b.chunk_size_for(size, 123456), 123456u);
  }
  EXPECT_FALSE(b.zstd_chunks_enabled());
  EXPECT_FALSE(b.chunk_key());
  EXPECT_FALSE(b.negotiated_params());
  // Asked twice to show that taking from an empty slot can be repeated and gives null again.
  EXPECT_EQ(f.backend->take_data_channel(), nullptr);
  EXPECT_EQ(f.backend->take_data_channel(), nullptr);
}

// ---------------------------------------------------------------- initiate

TEST(P2pBackendInitiate, WithoutReceiverKeySendsPlainInitiate) {
  Fixture f;
  auto resume = run_sync(f.backend->initiate(descriptor()));
  ASSERT_TRUE(resume) << resume.error().message;
  // The peer's answer carries no resume_from_chunk, and the backend reads that as chunk 0, a start
  // from the beginning.
  EXPECT_EQ(*resume, 0u);
  EXPECT_FALSE(f.backend->chunk_key());
  EXPECT_FALSE(f.backend->negotiated_params());
  EXPECT_FALSE(f.backend->zstd_chunks_enabled());

  // The copy needs a name here: init below is a reference into this vector and is used until the
  // end of the test.
  auto requests = f.peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& init = std::get<protocols::TransferInitiate>(requests[0]);
  EXPECT_EQ(init.transfer_id, "t-1");
  EXPECT_EQ(init.source_path, "/src/a.bin");
  EXPECT_EQ(init.dest_share_id, "share-1");
  EXPECT_EQ(init.dest_path, "in");
  EXPECT_EQ(init.file_name, "a.bin");
  EXPECT_EQ(init.file_size, 10u);
  // The chunk size of this transfer comes from the descriptor, while sender_capabilities further
  // down carries the limits from tuning().
  EXPECT_EQ(init.chunk_size, 4194304u);
  EXPECT_EQ(init.total_chunks, 1u);
  EXPECT_EQ(init.mtime, 1700000000);
  EXPECT_EQ(init.checksum, "");
  // No receiver key means no key agreement, so there is no public key to announce. A key that is
  // given but unusable is a different case and stops the transfer.
  EXPECT_FALSE(init.sender_public_key);
  // Support is announced even though this fixture has no connector. What is missing without one is
  // the address list, checked in the last line of the test.
  EXPECT_TRUE(init.data_channel_supported);
  EXPECT_EQ(init.supports_async_complete, true);
  ASSERT_TRUE(init.sender_capabilities);
  EXPECT_EQ(init.sender_capabilities->max_connections, 6u);
  EXPECT_EQ(init.sender_capabilities->max_chunk_size, 8388608u);
  EXPECT_TRUE(init.sender_capabilities->supports_zstd_chunks);
  EXPECT_FALSE(init.sender_dc_addrs);
}

TEST(P2pBackendInitiate, KeepsResumePointAndNegotiatedParameters) {
  Fixture f;
  f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> {
    // Resume point and negotiated parameters sit beside the data in the response, so they are set
    // on the result of ok_answer() and not passed to it.
    auto r = ok_answer(protocols::TransferReady{true});
    r.resume_from_chunk = 7;
    r.negotiated_params = NegotiatedParams{3, 1048576, true};
    return r;
  };
  auto resume = run_sync(f.backend->initiate(descriptor()));
  ASSERT_TRUE(resume);
  EXPECT_EQ(*resume, 7u);
  EXPECT_EQ(f.backend->negotiated_params(), (NegotiatedParams{3, 1048576, true}));
  // Follows from the third negotiated parameter. Without negotiated parameters the same call gives
  // false, as the plain Initiate test shows.
  EXPECT_TRUE(f.backend->zstd_chunks_enabled());
}

// The data-channel context as the backend uses it: one LAN of its own, and a TCP connect whose
// outcome the test picks.
class RecordingConnector final : public DataChannelConnector {
 public:
  std::vector<std::vector<std::string>> tcp_calls;
  // When set, connect_tcp fails with this text, which the backend repeats in its log line before
  // it turns to QUIC.
  std::optional<std::string> refuse;
  asio::awaitable<Result<OpenedDataChannel>> connect_tcp(std::string,
                                                         std::vector<std::string> addrs,
                                                         std::uint32_t connections) override {
    // Recorded before the refusal is looked at, so a failed attempt counts as a call too.
    tcp_calls.push_back(addrs);
    if (refuse) co_return Error(Errc::kIo, *refuse);
    // There is no real channel behind the result, just the count the backend asked for. The tests
    // read that count back from the "Data channel established" log line.
    co_return OpenedDataChannel{nullptr, connections};
  }
  std::vector<platform::Ipv4Subnet> local_subnets() override {
    return {platform::Ipv4Subnet{{192, 168, 1, 20}, {255, 255, 255, 0}}};
  }
  // QUIC: sockets prepared under one address when |quic| is set; the connect is recorded.
  struct Prepared final : PreparedDataChannel {
    // This address has to turn up unchanged in the sender_dc_addrs of the Initiate.
    std::vector<std::string> addrs() const override { return {"100.64.0.2:7000"}; }
  };
  // prepared tells whether the backend passed on the sockets it had prepared before the Initiate,
  // instead of connecting without them. offered is the connection count from the peer's offer.
  struct QuicCall {
    bool prepared = false;
    std::vector<std::string> addrs;
    std::uint32_t connections = 0, offered = 0;
  };
  // Off by default, so both QUIC steps report kUnavailable. The TCP tests depend on that: once TCP
  // is out, nothing else can connect.
  bool quic = false;
  std::optional<std::string> refuse_quic;
  std::vector<QuicCall> quic_calls;
  asio::awaitable<Result<std::shared_ptr<PreparedDataChannel>>> prepare_quic(
      p2p::PeerId, std::uint32_t) override {
    if (!quic) co_return Error(Errc::kUnavailable, "no QUIC data channel");
    co_return std::make_shared<Prepared>();
  }
  asio::awaitable<Result<OpenedDataChannel>> connect_quic(
      std::shared_ptr<PreparedDataChannel> prepared, std::string, p2p::PeerId,
      std::vector<std::string> addrs, std::uint32_t connections, std::uint32_t offered) override {
    // Also recorded ahead of the failure checks, so the case that times out can still inspect what
    // the backend passed in.
    quic_calls.push_back({prepared != nullptr, addrs, connections, offered});
    if (!quic) co_return Error(Errc::kUnavailable, "no QUIC data channel");
    if (refuse_quic) co_return Error(Errc::kTimeout, *refuse_quic);
    // The smaller count wins. With 2 connections offered, the log reports 2 even if the backend
    // asked for more.
    co_return OpenedDataChannel{nullptr, std::min(connections, offered)};
  }
};

TEST(P2pBackendInitiate, AnOfferOffThisLanGoesOverTheQuicPoolThroughThePreparedSockets) {
  struct Case {
    const char* name;
    std::optional<std::string> refuse;
    std::string logged;
  };
  // The same offer is made in both rows and just the outcome of the connect differs. initiate()
  // has to succeed in both, since a transfer can go on over the single connection.
  const std::vector<Case> cases = {
      {"the pool connects", std::nullopt, "[P2pBackend] Data channel established: 2 connections"},
      {"the receiver is out of reach",
       "Data channel connect timed out (receiver may be behind NAT)",
       "[P2pBackend] Data channel failed, using single connection: Data channel connect timed out "
       "(receiver may be behind NAT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case lets the counts below be exact; lines from the previous case
    // would otherwise be counted again.
    testkit::LogCapture log;
    Fixture f;
    auto connector = std::make_shared<RecordingConnector>();
    connector->quic = true;
    connector->refuse_quic = c.refuse;
    // Must happen before initiate(), because the sockets are prepared first and their addresses
    // travel inside the Initiate.
    f.backend->set_data_channel_connector(connector);
    f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> {
      auto r = ok_answer(protocols::TransferReady{true});
      r.data_channel_offer = protocols::DataChannelOffer{
          {"100.64.0.1:5000", "198.18.0.1:5000"}, {"100.64.0.1:5001"}, 2, "tok"};
      return r;
    };
    auto resume = run_sync(f.backend->initiate(descriptor()));
    ASSERT_TRUE(resume) << resume.error().to_string();
    // The prepared addresses went out with the Initiate.
    auto init = std::get<protocols::TransferInitiate>(f.peer->requests().at(0));
    EXPECT_EQ(init.sender_dc_addrs, (std::vector<std::string>{"100.64.0.2:7000"}));
    // An empty record means that TCP was skipped altogether, not tried and given up.
    EXPECT_TRUE(connector->tcp_calls.empty());
    ASSERT_EQ(connector->quic_calls.size(), 1u);
    EXPECT_TRUE(connector->quic_calls[0].prepared);
    // Both QUIC addresses arrive in the order of the offer, and the TCP address on port 5001 is
    // not mixed in.
    EXPECT_EQ(connector->quic_calls[0].addrs,
              (std::vector<std::string>{"100.64.0.1:5000", "198.18.0.1:5000"}));
    EXPECT_EQ(connector->quic_calls[0].offered, 2u);
    EXPECT_EQ(
        log.matching("[P2pBackend] Sender DC addresses for hole punch: [100.64.0.2:7000]").size(),
        1u);
    EXPECT_EQ(log.matching(c.logged).size(), 1u) << c.logged;
  }
}

TEST(P2pBackendInitiate, TakesUpAnOfferedChannelOverTcpOnTheSameLan) {
  struct Case {
    const char* name;
    std::vector<std::string> tcp_addrs;
    std::optional<std::string> refuse;
    bool tcp_tried;
    std::string logged;
  };
  // The second row logs the fallback to QUIC, which then fails as well because the connector has
  // it switched off. The third expects the start of the failure line alone, since the QUIC error
  // text follows it.
  const std::vector<Case> cases = {
      {"same LAN",
       {"192.168.1.7:4000"},
       std::nullopt,
       true,
       "[P2pBackend] Data channel established: 3 connections"},
      {"same LAN, the receiver does not accept",
       {"192.168.1.7:4000"},
       "connection refused",
       true,
       "[P2pBackend] TCP data channel failed (connection refused), trying QUIC"},
      {"another network",
       {"10.9.9.9:4000"},
       std::nullopt,
       false,
       "[P2pBackend] Data channel failed, using single connection: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture log;
    Fixture f;
    auto connector = std::make_shared<RecordingConnector>();
    connector->refuse = c.refuse;
    f.backend->set_data_channel_connector(connector);
    f.peer->answer = [&c](const TransferRequest&) -> Result<TransferResponse> {
      auto r = ok_answer(protocols::TransferReady{true});
      // The QUIC address is the same in all rows, so the TCP address and the refusal are what
      // decides the outcome.
      r.data_channel_offer =
          protocols::DataChannelOffer{{"203.0.113.5:5000"}, c.tcp_addrs, 16, "tok"};
      return r;
    };
    // Success is required in each row, including those that end without a data channel: losing the
    // channel must not fail the transfer.
    ASSERT_TRUE(run_sync(f.backend->initiate(descriptor())));
    // Exactly one attempt on the same LAN, even when it is refused; a TCP connect is not repeated
    // before the backend moves on.
    EXPECT_EQ(connector->tcp_calls.size(), c.tcp_tried ? 1u : 0u);
    if (c.tcp_tried) {
      EXPECT_EQ(connector->tcp_calls[0], c.tcp_addrs);
    }
    EXPECT_EQ(log.matching("[P2pBackend] Same-LAN: using single TCP data channel").size(),
              c.tcp_tried ? 1u : 0u);
    EXPECT_EQ(log.matching(c.logged).size(), 1u) << c.logged;
  }
}

TEST(P2pBackendInitiate, WithoutAContextAnOfferIsNotTakenUp) {
  testkit::LogCapture log;
  Fixture f;
  f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> {
    auto r = ok_answer(protocols::TransferReady{true});
    // The address is the one taken up in the same-LAN test, so here it is the absent connector
    // that keeps the offer from being used.
    r.data_channel_offer = protocols::DataChannelOffer{{}, {"192.168.1.7:4000"}, 16, "tok"};
    return r;
  };
  ASSERT_TRUE(run_sync(f.backend->initiate(descriptor())));
  EXPECT_FALSE(f.backend->take_data_channel());
  // Stricter than checking for a missing channel: no line about data channels at all shows that
  // the backend did not try and fail, but left the offer alone.
  EXPECT_TRUE(log.matching("Data channel").empty());
}

TEST(P2pBackendInitiate, ReceiverKeyGivesASharedChunkKey) {
  auto keys = receiver_keys();
  Fixture f(keys.public_text);
  testkit::LogCapture log;
  ASSERT_TRUE(run_sync(f.backend->initiate(descriptor("t-key"))));

  auto init = std::get<protocols::TransferInitiate>(f.peer->requests().at(0));
  ASSERT_TRUE(init.sender_public_key);
  // The receiver's calculation: its own secret, the public key from the Initiate and the transfer
  // id. A different id on one side would give a different key, so the id here must match the
  // descriptor's.
  auto receiver_side =
      crypto::derive_transfer_key(keys.secret, *init.sender_public_key, as_bytes("t-key"));
  ASSERT_TRUE(receiver_side);
  ASSERT_TRUE(f.backend->chunk_key());
  EXPECT_EQ(*f.backend->chunk_key(), *receiver_side);
  EXPECT_EQ(log.matching("[P2pBackend] E2E encryption active for transfer t-key").size(), 1u);

  // Chunks are sealed with it and open on the receiving side; complete forgets the key.
  Bytes plain{1, 2, 3, 4, 5};
  auto sent = run_sync(f.backend->send_chunk("t-key", 0, SharedBytes(plain), std::string(64, '0')));
  ASSERT_TRUE(sent.has_value());
  // Index 0 is the Initiate, so the chunk is request 1.
  auto chunk = std::get<protocols::TransferChunk>(f.peer->requests().at(1));
  // The data grows by a fixed amount when sealed: 5 bytes become 5 + kSealOverhead. A receiver
  // that sizes buffers by the plain length has to allow for it.
  EXPECT_EQ(chunk.data.size(), plain.size() + crypto::kSealOverhead);
  auto opened = crypto::open_sealed_data(*receiver_side, chunk.data);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // The default answer will not do for complete(), which wants a TransferCompleted and treats
  // empty data as an error.
  f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> {
    return ok_answer(protocols::TransferCompleted{true, std::nullopt});
  };
  ASSERT_TRUE(run_sync(f.backend->complete("t-key", std::string(64, 'a'))));
  // The key belongs to one transfer. A backend that kept it would seal later chunks with a key
  // agreed for another id.
  EXPECT_FALSE(f.backend->chunk_key());
}

TEST(P2pBackendInitiate, InvalidReceiverKeyRefusesBeforeSending) {
  // These fail for different reasons: "not base64!" is not valid base64, "AAAA" decodes to 3
  // bytes, and the last one has 31 bytes, one short of an X25519 key.
  const std::vector<std::string> bad_keys{"", "not base64!", "AAAA",
                                          base64_encode(as_bytes(std::string(31, 'x')))};
  for (const std::string& key : bad_keys) {
    Fixture f(key);
    // The constructor accepts a bad key; the refusal comes when something is to be sent. Falling
    // back to plain data, as with no key at all, would expose content the user expects to be
    // encrypted.
    auto r = run_sync(f.backend->initiate(descriptor("t-9")));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message,
              "Receiver encryption key is invalid for transfer t-9 \u2014 refusing to send "
              "unencrypted. Re-pair the receiving endpoint to refresh its key.");
    // The single-request path has its own key agreement, so it needs the same refusal and is
    // checked for the same text.
    auto single = run_sync(f.backend->send_single(descriptor("t-9"), SharedBytes(Bytes{1}), "c"));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, r.error().message);
    // Covers both calls above: neither of them reached the peer, not even with an Initiate.
    EXPECT_TRUE(f.peer->requests().empty()) << key;
  }
}

TEST(P2pBackendInitiate, RefusalsAndTransportFailures) {
  struct Case {
    Result<TransferResponse> answer;
    std::string want;
  };
  // Three sources of error text: the peer's own words are passed on, a refusal without words gets
  // the backend's text, and a transport error keeps its message.
  std::vector<Case> cases;
  cases.push_back({refused("Share not found"), "Share not found"});
  cases.push_back({refused(std::nullopt), "Initiate failed"});
  cases.push_back({Error{Errc::kUnavailable, "No response received"}, "No response received"});
  for (auto& c : cases) {
    Fixture f;
    f.peer->answer = [&c](const TransferRequest&) { return c.answer; };
    auto r = run_sync(f.backend->initiate(descriptor()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // A failed Initiate must leave no parameters behind that a later step could take for agreed
    // ones.
    EXPECT_FALSE(f.backend->negotiated_params());
  }
}

// ---------------------------------------------------------------- send_chunk

TEST(P2pBackendSendChunk, PlainChunkAndItsFailures) {
  // No Initiate is sent here, so there is no chunk key and the data travels as given. One backend
  // serves all cases, with the peer's answer replaced in between.
  Fixture f;
  Bytes data{9, 8, 7};
  auto ok_send = run_sync(f.backend->send_chunk("t", 4, SharedBytes(data), "sum"));
  ASSERT_TRUE(ok_send.has_value());
  auto chunk = std::get<protocols::TransferChunk>(f.peer->requests().at(0));
  EXPECT_EQ(chunk.transfer_id, "t");
  EXPECT_EQ(chunk.chunk_index, 4u);
  EXPECT_EQ(chunk.checksum, "sum");
  EXPECT_EQ(chunk.data, data);

  struct Case {
    Result<TransferResponse> answer;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({refused(std::nullopt), "Chunk send failed"});
  cases.push_back({refused("disk full"), "disk full"});
  cases.push_back({Error{Errc::kUnavailable, "Transfer request failed: Timeout"},
                   "Transfer request failed: Timeout"});
  for (auto& c : cases) {
    f.peer->answer = [&c](const TransferRequest&) { return c.answer; };
    auto r = run_sync(f.backend->send_chunk("t", 0, SharedBytes(data), "sum"));
    ASSERT_FALSE(r.has_value());
    // Refusals and transport errors alike are reported as retryable, even a "disk full" from the
    // peer. Whether to give up is left to the caller.
    EXPECT_EQ(r.error(), ChunkError::retry(c.want));
  }
}

// ---------------------------------------------------------------- send_single

TEST(P2pBackendSendSingle, AnswersAndChecksums) {
  const std::string mine(64, 'a');
  struct Case {
    TransferResponse answer;
    std::optional<std::string> result;  // none: the failure text below
    std::string error;
  };
  // A completion without a digest returns the sender's own checksum, an equal digest is accepted
  // and a different one fails. A completion flagged false counts as an unexpected response, the
  // same as a Ready.
  std::vector<Case> cases{
      {ok_answer(protocols::TransferCompleted{true, std::nullopt}), mine, ""},
      {ok_answer(protocols::TransferCompleted{true, mine}), mine, ""},
      {ok_answer(protocols::TransferCompleted{true, std::string(64, 'b')}), std::nullopt,
       "Final checksum mismatch"},
      {ok_answer(protocols::TransferCompleted{false, std::nullopt}), std::nullopt,
       "Unexpected response to InitiateWithData"},
      {ok_answer(protocols::TransferReady{true}), std::nullopt,
       "Unexpected response to InitiateWithData"},
      {refused(std::nullopt), std::nullopt, "InitiateWithData failed"},
      {refused("no space"), std::nullopt, "no space"},
  };
  for (auto& c : cases) {
    Fixture f;
    f.peer->answer = [&c](const TransferRequest&) -> Result<TransferResponse> { return c.answer; };
    auto r = run_sync(f.backend->send_single(descriptor(), SharedBytes(Bytes{1, 2}), mine));
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(P2pBackendSendSingle, RequestFieldsCompressionAndSealing) {
  const std::string sum(64, 'c');
  // 5000 bytes, while the descriptor says 10. The mismatch shows which fields come from the
  // descriptor and which from the payload.
  Bytes payload(5000, 'x');
  {
    Fixture f;
    f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> {
      return ok_answer(protocols::TransferCompleted{true, std::nullopt});
    };
    // A compressor that declines: the payload goes as it is and no compression word is sent.
    f.backend->set_payload_compressor(
        [](std::span<const std::uint8_t>, std::string_view) { return std::optional<Bytes>(); });
    ASSERT_TRUE(run_sync(f.backend->send_single(descriptor(), SharedBytes(payload), sum)));
    auto req = std::get<protocols::TransferInitiateWithData>(f.peer->requests().at(0));
    EXPECT_EQ(req.transfer_id, "t-1");
    // Taken from the descriptor as it is; the backend does not compare it with the 5000 bytes it
    // was handed.
    EXPECT_EQ(req.file_size, 10u);
    EXPECT_EQ(req.checksum, sum);
    EXPECT_EQ(req.mtime, 1700000000);
    EXPECT_FALSE(req.compressed);
    EXPECT_FALSE(req.sender_public_key);
    EXPECT_EQ(req.data, payload);
  }
  {
    auto keys = receiver_keys();
    Fixture f(keys.public_text);
    f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> {
      return ok_answer(protocols::TransferCompleted{true, std::nullopt});
    };
    // The compressor sees the sealed payload; its output is what travels.
    std::size_t seen = 0;
    f.backend->set_payload_compressor(
        [&seen](std::span<const std::uint8_t> data, std::string_view name) {
          EXPECT_EQ(name, "a.bin");
          seen = data.size();
          // The leading 'z' marks the compressor's output. It proves that this output was sent,
          // and the test can undo the step by dropping one byte.
          Bytes marker{'z'};
          marker.insert(marker.end(), data.begin(), data.end());
          return std::optional<Bytes>(std::move(marker));
        });
    ASSERT_TRUE(run_sync(f.backend->send_single(descriptor("t-s"), SharedBytes(payload), sum)));
    // 5000 plus the sealing overhead, so sealing comes first and compression second. A receiver
    // has to undo them in the reverse order.
    EXPECT_EQ(seen, payload.size() + crypto::kSealOverhead);
    EXPECT_FALSE(f.backend->chunk_key());  // single sends use a key of their own
    auto req = std::get<protocols::TransferInitiateWithData>(f.peer->requests().at(0));
    // Set because the compressor returned a value. The backend does not look at the bytes, which
    // here are not zstd at all.
    EXPECT_EQ(req.compressed, "zstd");
    ASSERT_TRUE(req.sender_public_key);
    auto key = crypto::derive_transfer_key(keys.secret, *req.sender_public_key, as_bytes("t-s"));
    ASSERT_TRUE(key);
    ASSERT_EQ(req.data.front(), 'z');
    // Skips the marker byte, as decompressing would, and opens what is left. The front() check
    // before it makes sure that byte is really there.
    auto opened = crypto::open_sealed_data(*key, ByteSpan(req.data).subspan(1));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, payload);
  }
}

// ---------------------------------------------------------------- complete

TEST(P2pBackendComplete, ImmediateAnswers) {
  const std::string mine(64, 'a');
  struct Case {
    Result<TransferResponse> answer;
    std::optional<std::string> result;
    std::string error;
  };
  // The success flag is looked at as well as the digest: a completion flagged false fails even
  // with the right checksum. Verifying counts as a reason to poll when its flag is true; with
  // false it ends the call at once.
  std::vector<Case> cases;
  cases.push_back({ok_answer(protocols::TransferCompleted{true, std::nullopt}), mine, ""});
  cases.push_back({ok_answer(protocols::TransferCompleted{true, mine}), mine, ""});
  cases.push_back({ok_answer(protocols::TransferCompleted{true, std::string(64, 'f')}),
                   std::nullopt, "Final checksum mismatch"});
  cases.push_back({ok_answer(protocols::TransferCompleted{false, mine}), std::nullopt,
                   "Unexpected response to Complete"});
  cases.push_back({ok_answer(protocols::TransferVerifying{false}), std::nullopt,
                   "Unexpected response to Complete"});
  cases.push_back({ok_answer(), std::nullopt, "Unexpected response to Complete"});
  cases.push_back({refused(std::nullopt), std::nullopt, "Complete failed"});
  cases.push_back({refused("checksum mismatch"), std::nullopt, "checksum mismatch"});
  cases.push_back(
      {Error{Errc::kUnavailable, "No response received"}, std::nullopt, "No response received"});
  for (auto& c : cases) {
    Fixture f;
    f.peer->answer = [&c](const TransferRequest&) { return c.answer; };
    auto r = run_sync(f.backend->complete("t", mine));
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    // The request is on record in the transport failure case too, because the peer stores it
    // whatever the scripted answer is.
    auto req = std::get<protocols::TransferComplete>(f.peer->requests().at(0));
    EXPECT_EQ(req.checksum, mine);
  }
}

// The two counts are filler. The polling test depends on the status alone.
TransferResponse status_answer(protocols::TransferStatus s) {
  return ok_answer(protocols::TransferStatusData{s, 1, 1});
}

TEST(P2pBackendComplete, PollsStatusWhileTheReceiverVerifies) {
  using S = protocols::TransferStatus;
  const std::string mine(64, 'a');
  struct Case {
    std::vector<TransferResponse> polls;
    std::optional<std::string> result;
    std::string error;
  };
  // Pending, in progress and verifying keep the loop going. Completed ends it with the sender's
  // own checksum, failed and cancelled end it with one shared text, and an answer of another type
  // is an error, not a reason to poll again.
  std::vector<Case> cases{
      {{status_answer(S::kPending), status_answer(S::kVerifying), status_answer(S::kCompleted)},
       mine,
       ""},
      {{status_answer(S::kInProgress), status_answer(S::kCancelled)},
       std::nullopt,
       "Transfer verification failed"},
      {{status_answer(S::kFailed)}, std::nullopt, "Transfer verification failed"},
      {{refused(std::nullopt)}, std::nullopt, "Transfer verification failed"},
      {{refused("gone")}, std::nullopt, "gone"},
      {{ok_answer(protocols::TransferReady{true})},
       std::nullopt,
       "Unexpected response to async Complete status: Ready { ready: true }"},
  };
  for (auto& c : cases) {
    Fixture f;
    std::size_t polled = 0;
    f.peer->answer = [&](const TransferRequest& req) -> Result<TransferResponse> {
      // The Complete is answered with Verifying{true}, which starts the polling; all later
      // requests are taken from the script.
      if (std::holds_alternative<protocols::TransferComplete>(req)) {
        return ok_answer(protocols::TransferVerifying{true});
      }
      EXPECT_EQ(std::get<protocols::TransferStatusRequest>(req).transfer_id, "t");
      // at() throws if the backend polls beyond the script, and the count check after the call
      // catches it stopping too early. Together they pin the number of polls.
      return c.polls.at(polled++);
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = run_sync(f.backend->complete("t", mine));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(polled, c.polls.size());
    // Waits of 5, 10, 20, 20 ... ms before the polls.
    std::chrono::milliseconds least(0);
    // For three polls this adds 5 + 10 + 20 = 35 ms; a fourth would add min(40, 20) = 20 more.
    // There is no upper bound in the check, since a busy machine can stretch any wait.
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      least += std::min(std::chrono::milliseconds(5 << i), std::chrono::milliseconds(20));
    }
    EXPECT_GE(waited, least);
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// ---------------------------------------------------------------- enable_direct_pack

TEST(P2pBackendDirectPack, ResumePointAndFailures) {
  Fixture f;
  // The resume point comes from the same response field that initiate() reads. An answer without
  // it, tried next, means starting at chunk 0.
  f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> {
    auto r = ok_answer();
    r.resume_from_chunk = 12;
    return r;
  };
  auto resumed = run_sync(f.backend->enable_direct_pack("t", 40));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, 12u);
  auto req = std::get<protocols::TransferEnableDirectPack>(f.peer->requests().at(0));
  EXPECT_EQ(req.total_chunks, 40u);

  f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> { return ok_answer(); };
  auto fresh = run_sync(f.backend->enable_direct_pack("t", 40));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, 0u);

  f.peer->answer = [](const TransferRequest&) -> Result<TransferResponse> {
    return refused(std::nullopt);
  };
  auto failed = run_sync(f.backend->enable_direct_pack("t", 40));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "EnableDirectPack failed");
}

// ---------------------------------------------------------------- send_bulk

// Feeds |count| chunks of |size| bytes (byte i of chunk k is k) from a thread, as the sender's
// bulk feeder does.
std::thread feed(BulkChunkQueueSender tx, std::uint32_t count, std::size_t size) {
  // The queue's sending end moves into the thread, which is then its sole owner. The caller must
  // join the returned thread, as destroying a joinable std::thread ends the program.
  return std::thread([tx = std::move(tx), count, size]() mutable {
    for (std::uint32_t k = 0; k < count; ++k) {
      BulkChunk chunk{k, Bytes(size, static_cast<std::uint8_t>(k)), std::string(64, '0'), false,
                      nullptr};
      // put() gives false once the receiving side has stopped. Leaving here is what lets the
      // caller's join() return after a failed send.
      if (!tx.put(std::move(chunk))) return;
    }
  });
}

TEST(P2pBackendSendBulk, CutsSegmentsAtFiftySixMebibytes) {
  Fixture f;
  // Room for 4 chunks against 15 to send, so the feeder has to wait for the backend to drain the
  // queue.
  auto [tx, rx] = make_blocking_queue<BulkChunk>(4);
  auto feeder = feed(std::move(tx), 15, 4194304);
  auto r = run_sync(f.backend->send_bulk("t", 15, std::move(rx)));
  // Joined after the send, since nothing would empty the queue before it, and ahead of the ASSERT,
  // whose early return would destroy a thread that is still joinable.
  feeder.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 15u);
  auto bulk = f.peer->bulk_requests();
  // 14 chunks of 4194304 bytes are 58720256 bytes, exactly 56 MiB, so the limit itself still fits.
  // The fifteenth chunk opens a second segment.
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].size(), 14u);
  EXPECT_EQ(bulk[1].size(), 1u);
  // The index runs on across segments and does not restart at 0, so the receiver can place the
  // chunk without knowing about the cut.
  EXPECT_EQ(bulk[1][0].chunk_index, 14u);
  EXPECT_EQ(bulk[1][0].data.front(), 14);
}

TEST(P2pBackendSendBulk, OversizedChunkTravelsAloneAndSmallOnesFollow) {
  Fixture f;
  auto [tx, rx] = make_blocking_queue<BulkChunk>(4);
  std::thread feeder([tx = std::move(tx)]() mutable {
    tx.put(BulkChunk{0, Bytes(1000, 1), std::string(64, '0'), false, nullptr});
    // One byte over the limit, so it fits no segment by the usual rule. Chunk 0 has to go out
    // first, this one then travels in a request of its own, and chunk 2 starts the next: three
    // requests in order.
    tx.put(BulkChunk{1, Bytes(kBulkSegmentBytes + 1, 2), std::string(64, '0'), false, nullptr});
    tx.put(BulkChunk{2, Bytes(1000, 3), std::string(64, '0'), true, nullptr});
  });
  auto r = run_sync(f.backend->send_bulk("t", 3, std::move(rx)));
  feeder.join();
  ASSERT_TRUE(r) << r.error().message;
  auto bulk = f.peer->bulk_requests();
  ASSERT_EQ(bulk.size(), 3u);
  EXPECT_EQ(bulk[0][0].chunk_index, 0u);
  EXPECT_EQ(bulk[1][0].chunk_index, 1u);
  EXPECT_EQ(bulk[2][0].chunk_index, 2u);
  // The flag was set on chunk 2 by the feeder and must survive the cutting into segments, since
  // the receiver needs it to know what to do with the data.
  EXPECT_TRUE(bulk[2][0].compressed);
}

TEST(P2pBackendSendBulk, CountsAndFailures) {
  {
    // Nothing to send and nothing expected: no request, success.
    Fixture f;
    auto [tx, rx] = make_blocking_queue<BulkChunk>(1);
    tx.close();
    auto r = run_sync(f.backend->send_bulk("t", 0, std::move(rx)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_TRUE(f.peer->bulk_requests().empty());
  }
  {
    Fixture f;
    auto [tx, rx] = make_blocking_queue<BulkChunk>(1);
    tx.close();
    // The queue ends before the promised 3 chunks. That has to be an error, because a success with
    // 0 would look like a finished transfer.
    auto r = run_sync(f.backend->send_bulk("t", 3, std::move(rx)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Segmented bulk sent 0/3 frames");
    EXPECT_TRUE(f.peer->bulk_requests().empty());
  }
  struct Case {
    Result<BulkResponse> answer;
    std::string want;
  };
  std::vector<Case> cases;
  // Success with too few acknowledged frames is still a failure. The message counts within the
  // segment, 1 of 2, and numbers segments from 1.
  cases.push_back({BulkResponse{true, std::nullopt, 1},
                   "Segmented bulk receiver acknowledged 1/2 frames in segment 1"});
  cases.push_back({BulkResponse{false, std::nullopt, 0}, "Bulk transfer failed"});
  cases.push_back(
      {BulkResponse{false, std::string("chunk 1: no transfer"), 1}, "chunk 1: no transfer"});
  cases.push_back({Error{Errc::kUnavailable, "No response received"}, "No response received"});
  for (auto& c : cases) {
    Fixture f;
    f.peer->bulk_answer = [&c](const std::vector<BulkChunk>&) { return c.answer; };
    auto [tx, rx] = make_blocking_queue<BulkChunk>(4);
    // Two chunks of 100 bytes share one segment, which gives the 2 in the acknowledgement message.
    auto feeder = feed(std::move(tx), 2, 100);
    auto r = run_sync(f.backend->send_bulk("t", 2, std::move(rx)));
    feeder.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(P2pBackendSendBulk, FailureStopsAFeederThatIsStillSending) {
  Fixture f;
  f.peer->bulk_answer = [](const std::vector<BulkChunk>&) -> Result<BulkResponse> {
    return BulkResponse{false, std::string("refused"), 0};
  };
  // A capacity of 1 keeps the feeder close to the backend: it cannot run far ahead, so the number
  // it got rid of reflects what was consumed.
  auto [tx, rx] = make_blocking_queue<BulkChunk>(1);
  constexpr std::uint32_t kOffered = 1000;
  // Atomic because the feeder counts on its own thread while the test function holds a reference.
  std::atomic<std::uint32_t> queued{0};
  std::thread feeder([tx = std::move(tx), &queued]() mutable {
    for (std::uint32_t k = 0; k < kOffered; ++k) {
      // One MiB each, so 56 of them fill a segment. It counts after a successful put, so a chunk
      // turned away at the end is left out.
      if (!tx.put(BulkChunk{k, Bytes(1048576, 1), std::string(64, '0'), false, nullptr})) return;
      ++queued;
    }
  });
  auto r = run_sync(f.backend->send_bulk("t", kOffered, std::move(rx)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  // The sealing thread was stopped and joined when the call ended, with the feeder still
  // offering chunks.
  EXPECT_EQ(ThreadGroup::live(), 0u);
  // Joined after the check on live threads, which must hold without waiting for the feeder. The
  // join also makes sure the count below is final.
  feeder.join();
  // One segment (56 chunks) plus what the queues held: the rest was never produced.
  EXPECT_LT(queued.load(), 100u);
}

TEST(P2pBackendSendBulk, SealsEveryChunkWithTheTransferKey) {
  auto keys = receiver_keys();
  Fixture f(keys.public_text);
  // The chunk key comes out of the Initiate, so without this call send_bulk would have no key to
  // seal with.
  ASSERT_TRUE(run_sync(f.backend->initiate(descriptor("t-b"))));
  // A copy, so the test does not depend on how long the backend holds on to its key.
  auto key = *f.backend->chunk_key();
  auto [tx, rx] = make_blocking_queue<BulkChunk>(4);
  auto feeder = feed(std::move(tx), 3, 1000);
  auto r = run_sync(f.backend->send_bulk("t-b", 3, std::move(rx)));
  feeder.join();
  ASSERT_TRUE(r) << r.error().message;
  auto bulk = f.peer->bulk_requests();
  ASSERT_EQ(bulk.size(), 1u);
  ASSERT_EQ(bulk[0].size(), 3u);
  // A nonce used twice under one key breaks the encryption's secrecy. Each sealed chunk starts
  // with its nonce, and the set drops duplicates, so three entries mean three different ones.
  std::set<Bytes> nonces;
  for (std::uint32_t k = 0; k < 3; ++k) {
    auto opened = crypto::open_sealed_data(key, bulk[0][k].data);
    ASSERT_TRUE(opened);
    // Chunk k was filled with the byte k, so a match also shows that the chunks were not swapped
    // on their way through sealing.
    EXPECT_EQ(*opened, Bytes(1000, static_cast<std::uint8_t>(k)));
    nonces.insert(Bytes(bulk[0][k].data.begin(), bulk[0][k].data.begin() + crypto::kNonceSize));
  }
  EXPECT_EQ(nonces.size(), 3u);
}

}  // namespace
}  // namespace tarnbeck::transfer
