#include "core/transfer/backends/p2p_backend.h"

#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <utility>

#include "core/base/async/channel.h"
#include "core/base/async/thread_bridge.h"
#include "core/base/async/thread_group.h"
#include "core/base/log.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"
#include "core/transfer/backends/peer_addresses.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
using protocols::TransferRequest;
using protocols::TransferResponse;
using Clock = std::chrono::steady_clock;

namespace {

std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

constexpr char kTarget[] = "tarnbeck_core::transfer::bulk::p2p_backend";

// "12.345ms": the durations of the summary log lines.
std::string duration_text(Clock::duration d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

Error failure(std::string text) { return Error{Errc::kUnavailable, std::move(text)}; }

std::string answer_error_or(const TransferResponse& answer, std::string_view fallback) {
  if (answer.error) return *answer.error;
  return std::string(fallback);
}

// The answer's data variant in a short readable form, for the unexpected-answer text.
std::string describe_data(const protocols::TransferResponseData& data) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, protocols::TransferReady>) {
          return fmt::format("Ready {{ ready: {} }}", v.ready);
        } else if constexpr (std::is_same_v<T, protocols::TransferChunkAck>) {
          return fmt::format("ChunkAck {{ chunk_index: {}, received: {} }}", v.chunk_index,
                             v.received);
        } else if constexpr (std::is_same_v<T, protocols::TransferCompleted>) {
          return fmt::format("Completed {{ completed: {}, final_checksum: {} }}", v.completed,
                             v.final_checksum ? "Some(\"" + *v.final_checksum + "\")" : "None");
        } else if constexpr (std::is_same_v<T, protocols::TransferVerifying>) {
          return fmt::format("Verifying {{ verifying: {} }}", v.verifying);
        } else if constexpr (std::is_same_v<T, protocols::TransferStatusData>) {
          return "Status";
        } else {
          return "Empty";
        }
      },
      static_cast<const protocols::TransferResponseData::variant&>(data));
}

// Reads the final checksum out of a Completed answer: the receiver's, when it names one that
// agrees with ours; ours when it names none.
Result<std::string> checked_final_checksum(const protocols::TransferCompleted& completed,
                                           std::string checksum) {
  if (completed.final_checksum && *completed.final_checksum != checksum) {
    return failure("Final checksum mismatch");
  }
  if (completed.final_checksum) return *completed.final_checksum;
  return checksum;
}

// The chunks of one bulk request, handed to the node's writer in order.
class SegmentSource final : public protocols::BulkChunkSource {
 public:
  explicit SegmentSource(std::deque<protocols::BulkChunk> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<std::optional<protocols::BulkChunk>> next() override {
    std::optional<protocols::BulkChunk> out;
    {
      std::lock_guard lock(mu_);
      if (!chunks_.empty()) {
        out.emplace(std::move(chunks_.front()));
        chunks_.pop_front();
      }
    }
    co_return out;
  }

 private:
  std::mutex mu_;
  std::deque<protocols::BulkChunk> chunks_;
};

using SealedChannel = Channel<protocols::BulkChunk>;

// The sealing worker of send_bulk: takes chunks in order, seals them when a key is set, and
// queues them for the segmenter. Ends when the source is exhausted, when sealing fails, or
// when the segmenter stopped reading; closing the sealed channel tells the segmenter.
void run_bulk_sealer(BulkChunkQueueReceiver source, std::shared_ptr<SealedChannel> sealed,
                     std::optional<ChunkKey> key) {
  std::optional<crypto::SealingCipher> cipher;
  if (key) cipher.emplace(crypto::new_aes_gcm(*key));
  while (auto chunk = source.take()) {
    if (cipher) {
      // In the chunk's own storage: a second chunk-sized buffer per chunk would double what
      // the send holds.
      auto out = crypto::seal_in_place(*cipher, std::move(chunk->data));
      if (!out) {
        EP_LOG_ERROR(kTarget, "[P2pBackend] bulk encrypt failed: {}", out.error().message);
        break;
      }
      chunk->data = std::move(*out);
    }
    if (!send_from_thread(*sealed, std::move(*chunk))) break;
  }
  // Dropping the source first lets a feeder waiting on a full queue stop at once.
  source.close();
  sealed->close();
}

// Closes the sealed channel when send_bulk ends for any reason (including being dropped), so
// the sealing worker stops at its next hand-over.
struct ChannelCloser {
  std::shared_ptr<SealedChannel> channel;
  ~ChannelCloser() {
    if (channel) channel->close();
  }
};

}  // namespace

std::string invalid_receiver_key_text(std::string_view transfer_id) {
  return fmt::format(
      "Receiver encryption key is invalid for transfer {} \u2014 refusing to send unencrypted. "
      "Re-pair the receiving endpoint to refresh its key.",
      transfer_id);
}

Result<SealedPayload> seal_whole_payload(std::string_view receiver_public_key,
                                         std::string_view transfer_id,
                                         std::span<const std::uint8_t> plain) {
  auto derived = crypto::derive_transfer_key(receiver_public_key, as_bytes(transfer_id));
  if (!derived) return Error{Errc::kInvalidInput, invalid_receiver_key_text(transfer_id)};
  auto sealed = crypto::seal(derived->key, plain);
  if (!sealed) {
    return Error{Errc::kInvalidInput, fmt::format("Encryption failed: {}", sealed.error().message)};
  }
  return SealedPayload{std::move(*sealed), std::move(derived->ephemeral_public)};
}

Result<std::shared_ptr<P2pBackend>> P2pBackend::from_task_with_tuning(
    std::shared_ptr<p2p::PeerTransport> transport, const cloud::TransferTask& task,
    config::TransferTuning tuning) {
  if (!task.target_peer.peer_id) {
    return Error{Errc::kInvalidInput, "Target peer has no peer_id"};
  }
  auto peer = p2p::PeerId::parse(*task.target_peer.peer_id);
  if (!peer) {
    return Error{Errc::kInvalidInput, fmt::format("Invalid peer ID: {}", peer.error().message)};
  }
  return std::make_shared<P2pBackend>(std::move(transport), std::move(*peer),
                                      task.target_peer.x25519_public_key, tuning);
}

P2pBackend::P2pBackend(std::shared_ptr<p2p::PeerTransport> transport, p2p::PeerId peer,
                       std::optional<std::string> receiver_public_key)
    : P2pBackend(std::move(transport), std::move(peer), std::move(receiver_public_key),
                 config::detect_transfer_tuning()) {}

P2pBackend::P2pBackend(std::shared_ptr<p2p::PeerTransport> transport, p2p::PeerId peer,
                       std::optional<std::string> receiver_public_key,
                       config::TransferTuning tuning)
    : transport_(std::move(transport)),
      peer_(std::move(peer)),
      receiver_public_key_(std::move(receiver_public_key)),
      tuning_(tuning) {}

P2pBackend::~P2pBackend() = default;

void P2pBackend::set_payload_compressor(PayloadCompressor compressor) {
  std::lock_guard lock(options_mu_);
  compressor_ = std::move(compressor);
}

void P2pBackend::set_status_poll_delays(StatusPollDelays delays) {
  std::lock_guard lock(options_mu_);
  poll_delays_ = delays;
}

asio::awaitable<Result<TransferResponse>> P2pBackend::request(TransferRequest request) {
  p2p::PeerId peer = peer_;
  co_return co_await transport_->send_transfer_request(std::move(peer), std::move(request));
}

asio::awaitable<Result<std::uint32_t>> P2pBackend::initiate(TransferDescriptor descriptor) {
  // End-to-end key: derived before anything is sent, so an unusable receiver key never lets a
  // byte go out in the clear.
  std::optional<ChunkKey> key;
  std::optional<std::string> sender_public_key;
  if (receiver_public_key_) {
    auto derived =
        crypto::derive_transfer_key(*receiver_public_key_, as_bytes(descriptor.transfer_id));
    if (!derived) {
      co_return Error{Errc::kInvalidInput, invalid_receiver_key_text(descriptor.transfer_id)};
    }
    EP_LOG_INFO(kTarget, "[P2pBackend] E2E encryption active for transfer {}",
                descriptor.transfer_id);
    key = derived->key;
    sender_public_key = std::move(derived->ephemeral_public);
  }
  {
    std::lock_guard lock(key_mu_);
    chunk_key_ = key;
  }
  std::shared_ptr<DataChannelConnector> connector;
  {
    std::lock_guard lock(options_mu_);
    connector = connector_;
  }
  // The sender's QUIC sockets, prepared before the request so that their public addresses
  // travel with it; a failure only means no prepared sockets.
  std::shared_ptr<PreparedDataChannel> prepared;
  std::optional<std::vector<std::string>> sender_dc_addrs;
  if (connector) {
    p2p::PeerId receiver = peer_;
    auto made =
        co_await connector->prepare_quic(std::move(receiver), clamp_u32(tuning_.num_connections));
    if (made) {
      prepared = std::move(*made);
      sender_dc_addrs = prepared->addrs();
      EP_LOG_INFO(kTarget, "[P2pBackend] Sender DC addresses for hole punch: [{}]",
                  fmt::join(*sender_dc_addrs, ", "));
    } else {
      EP_LOG_WARN(kTarget, "[P2pBackend] Sender DC endpoint prepare failed: {}",
                  made.error().message);
    }
  }

  protocols::TransferInitiate initiate;
  initiate.transfer_id = descriptor.transfer_id;
  initiate.source_path = std::move(descriptor.source_path);
  initiate.dest_share_id = std::move(descriptor.dest_share_id);
  initiate.dest_path = std::move(descriptor.dest_path);
  initiate.file_name = std::move(descriptor.file_name);
  initiate.file_size = descriptor.file_size;
  initiate.chunk_size = descriptor.chunk_size;
  initiate.total_chunks = descriptor.total_chunks;
  initiate.checksum = "";  // the final checksum travels with Complete
  initiate.mtime = descriptor.mtime;
  initiate.sender_public_key = std::move(sender_public_key);
  initiate.bundle_manifest = std::move(descriptor.bundle_manifest);
  initiate.data_channel_supported = true;
  initiate.sender_capabilities = config::PeerCapabilities{};
  initiate.sender_capabilities->max_connections = tuning_.num_connections;
  initiate.sender_capabilities->max_chunk_size = tuning_.chunk_size;
  initiate.sender_capabilities->supports_zstd_chunks = true;
  initiate.sender_dc_addrs = std::move(sender_dc_addrs);
  initiate.supports_async_complete = true;
  initiate.sync_context = std::move(descriptor.sync_context);

  TransferRequest req(std::move(initiate));
  auto answer = co_await request(std::move(req));
  if (!answer) co_return failure(std::move(answer).error().message);
  if (!answer->success) {
    std::string text = answer_error_or(*answer, "Initiate failed");
    EP_LOG_ERROR(kTarget, "[P2pBackend] Initiate failed: {}", text);
    co_return failure(std::move(text));
  }

  const std::uint32_t resume = answer->resume_from_chunk.value_or(0);
  if (answer->negotiated_params) {
    EP_LOG_INFO(kTarget, "[P2pBackend] Negotiated: connections={}, chunk={}MB",
                answer->negotiated_params->num_connections,
                answer->negotiated_params->chunk_size / 1048576);
    std::lock_guard lock(negotiated_mu_);
    negotiated_ = answer->negotiated_params;
  }
  // Without a data-channel context of our own an offered channel is not taken up: the transfer
  // runs over the transfer protocol alone.
  if (answer->data_channel_offer && connector) {
    std::string id = descriptor.transfer_id;
    protocols::DataChannelOffer offer = std::move(*answer->data_channel_offer);
    auto op = open_data_channel(connector, std::move(prepared), std::move(id), std::move(offer));
    auto opened = co_await std::move(op);
    if (opened) {
      EP_LOG_INFO(kTarget, "[P2pBackend] Data channel established: {} connections",
                  opened->connections);
      std::lock_guard lock(channel_mu_);
      data_channel_ = std::move(opened->channel);
    } else {
      EP_LOG_WARN(kTarget, "[P2pBackend] Data channel failed, using single connection: {}",
                  opened.error().message);
    }
  }
  co_return resume;
}

asio::awaitable<Result<OpenedDataChannel>> P2pBackend::open_data_channel(
    std::shared_ptr<DataChannelConnector> connector, std::shared_ptr<PreparedDataChannel> prepared,
    std::string transfer_id, protocols::DataChannelOffer offer) {
  if (offer_on_same_lan(offer.tcp_addrs, connector->local_subnets())) {
    EP_LOG_INFO(kTarget, "[P2pBackend] Same-LAN: using single TCP data channel");
    const std::uint32_t count = tcp_data_channel_connections(config::process_env());
    std::string id = transfer_id;
    auto tcp = co_await connector->connect_tcp(std::move(id), offer.tcp_addrs, count);
    if (tcp) co_return std::move(*tcp);
    EP_LOG_WARN(kTarget, "[P2pBackend] TCP data channel failed ({}), trying QUIC",
                tcp.error().message);
  }
  p2p::PeerId receiver = peer_;
  auto quic = connector->connect_quic(
      std::move(prepared), std::move(transfer_id), std::move(receiver), std::move(offer.addrs),
      clamp_u32(tuning_.num_connections), clamp_u32(offer.num_connections));
  co_return co_await std::move(quic);
}

asio::awaitable<ChunkResult<void>> P2pBackend::send_chunk(std::string transfer_id,
                                                          std::uint32_t chunk_index,
                                                          SharedBytes data, std::string checksum) {
  const auto start = Clock::now();
  std::optional<ChunkKey> key = chunk_key();

  protocols::TransferChunk chunk;
  chunk.transfer_id = std::move(transfer_id);
  chunk.chunk_index = chunk_index;
  chunk.checksum = std::move(checksum);
  if (key) {
    auto sealed = crypto::seal(*key, data.bytes());
    if (!sealed) {
      co_return chunk_failure(
          ChunkError::permanent(fmt::format("Encryption failed: {}", sealed.error().message)));
    }
    chunk.data = std::move(*sealed);
  } else {
    chunk.data = data.to_vector();
  }
  const auto sealed_at = Clock::now();

  TransferRequest req(std::move(chunk));
  auto answer = co_await request(std::move(req));
  const auto answered_at = Clock::now();
  if (!answer) co_return chunk_failure(ChunkError::retry(std::move(answer).error().message));

  EP_LOG_INFO(kTarget, "[P2pBackend] chunk {} ({} MB): encrypt={} network={} total={}", chunk_index,
              data.size() / 1048576, duration_text(sealed_at - start),
              duration_text(answered_at - sealed_at), duration_text(answered_at - start));
  if (answer->success) co_return chunk_ok();
  co_return chunk_failure(ChunkError::retry(answer_error_or(*answer, "Chunk send failed")));
}

asio::awaitable<Result<std::string>> P2pBackend::send_single(TransferDescriptor descriptor,
                                                             SharedBytes payload,
                                                             std::string checksum) {
  const std::string& id = descriptor.transfer_id;
  EP_LOG_INFO(kTarget, "[P2pBackend] send_single START: {} ({} bytes, file: {})", id,
              payload.size(), descriptor.file_name);

  Bytes body;
  std::optional<std::string> sender_public_key;
  if (receiver_public_key_) {
    // A key of this request's own; the chunk key of the backend is neither read nor changed.
    auto derived = crypto::derive_transfer_key(*receiver_public_key_, as_bytes(id));
    if (!derived) co_return Error{Errc::kInvalidInput, invalid_receiver_key_text(id)};
    EP_LOG_INFO(kTarget, "[P2pBackend] E2E encryption active for single transfer {}", id);
    auto sealed = crypto::seal(derived->key, payload.bytes());
    if (!sealed) {
      co_return failure(fmt::format("Encryption failed: {}", sealed.error().message));
    }
    body = std::move(*sealed);
    EP_LOG_INFO(kTarget, "[P2pBackend] send_single ENCRYPTED: {} ({} bytes)", id, body.size());
    sender_public_key = std::move(derived->ephemeral_public);
  } else {
    body = payload.to_vector();
  }

  // Compression comes after sealing, so the receiver decompresses before it opens the seal.
  PayloadCompressor compressor;
  {
    std::lock_guard lock(options_mu_);
    compressor = compressor_;
  }
  std::optional<std::string> compressed;
  if (compressor) {
    if (auto smaller = compressor(body, descriptor.file_name)) {
      EP_LOG_INFO(kTarget, "[P2pBackend] send_single COMPRESSED: {} ({} \u2192 {} bytes)", id,
                  body.size(), smaller->size());
      body = std::move(*smaller);
      compressed = "zstd";
    }
  }
  EP_LOG_INFO(kTarget, "[P2pBackend] send_single SENDING: {} ({} bytes payload)", id, body.size());

  protocols::TransferInitiateWithData single;
  single.transfer_id = id;
  single.source_path = std::move(descriptor.source_path);
  single.dest_share_id = std::move(descriptor.dest_share_id);
  single.dest_path = std::move(descriptor.dest_path);
  single.file_name = std::move(descriptor.file_name);
  single.file_size = descriptor.file_size;
  single.checksum = checksum;
  single.mtime = descriptor.mtime;
  single.sender_public_key = std::move(sender_public_key);
  single.compressed = std::move(compressed);
  single.bundle_manifest = std::move(descriptor.bundle_manifest);
  single.sync_context = std::move(descriptor.sync_context);
  single.data = std::move(body);

  TransferRequest req(std::move(single));
  auto answer = co_await request(std::move(req));
  if (!answer) co_return failure(std::move(answer).error().message);
  EP_LOG_INFO(kTarget, "[P2pBackend] send_single RESPONSE: {} (success={})", id, answer->success);
  if (!answer->success) {
    std::string text = answer_error_or(*answer, "InitiateWithData failed");
    EP_LOG_ERROR(kTarget, "[P2pBackend] InitiateWithData failed: {}", text);
    co_return failure(std::move(text));
  }
  const auto* completed = std::get_if<protocols::TransferCompleted>(&answer->data);
  if (completed == nullptr || !completed->completed) {
    co_return failure("Unexpected response to InitiateWithData");
  }
  co_return checked_final_checksum(*completed, std::move(checksum));
}

namespace {

// The segmenter of send_bulk: cuts the sealed chunks into segments and sends each as one bulk
// request.
asio::awaitable<Result<std::uint32_t>> send_sealed_segments(
    std::shared_ptr<p2p::PeerTransport> transport, p2p::PeerId peer_id, std::string transfer_id,
    std::uint32_t total_chunks, std::shared_ptr<SealedChannel> sealed) {
  const auto start = Clock::now();
  std::uint32_t acknowledged = 0;
  std::uint32_t requests = 0;
  std::optional<protocols::BulkChunk> carried;
  bool exhausted = false;
  while (true) {
    std::deque<protocols::BulkChunk> segment;
    std::uint64_t bytes = 0;
    if (carried) {
      bytes += carried->data.size();
      segment.push_back(std::move(*carried));
      carried.reset();
    }
    while (!exhausted && bytes < kBulkSegmentBytes) {
      auto [ec, chunk] = co_await sealed->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        exhausted = true;
        break;
      }
      if (!segment.empty() && bytes + chunk.data.size() > kBulkSegmentBytes) {
        carried.emplace(std::move(chunk));
        break;
      }
      bytes += chunk.data.size();
      segment.push_back(std::move(chunk));
    }
    if (segment.empty()) break;

    ++requests;
    const auto count = static_cast<std::uint32_t>(segment.size());
    protocols::BulkRequest bulk;
    bulk.transfer_id = transfer_id;
    bulk.total_chunks = count;
    bulk.chunks_received = 0;
    bulk.chunk_rx = std::make_shared<SegmentSource>(std::move(segment));
    p2p::PeerId peer = peer_id;
    auto answer = co_await transport->send_bulk_transfer(std::move(peer), std::move(bulk));
    if (!answer) co_return failure(std::move(answer).error().message);
    if (!answer->success) {
      co_return failure(answer->error ? *answer->error : std::string("Bulk transfer failed"));
    }
    if (answer->chunks_received != count) {
      co_return failure(
          fmt::format("Segmented bulk receiver acknowledged {}/{} frames in segment {}",
                      answer->chunks_received, count, requests));
    }
    const std::uint64_t sum = std::uint64_t{acknowledged} + count;
    acknowledged = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    EP_LOG_DEBUG(kTarget, "[P2pBackend] segmented bulk request {} acknowledged {} chunks", requests,
                 count);
    if (exhausted && !carried) break;
  }

  EP_LOG_INFO(kTarget,
              "[P2pBackend] segmented bulk_send done: {}/{} chunks across {} requests in {}",
              acknowledged, total_chunks, requests, duration_text(Clock::now() - start));
  if (acknowledged != total_chunks) {
    co_return failure(fmt::format("Segmented bulk sent {}/{} frames", acknowledged, total_chunks));
  }
  co_return acknowledged;
}

}  // namespace

asio::awaitable<Result<std::uint32_t>> P2pBackend::send_bulk(std::string transfer_id,
                                                             std::uint32_t total_chunks,
                                                             BulkChunkQueueReceiver chunks) {
  auto sealed = std::make_shared<SealedChannel>(kBulkSealedQueueDepth);
  // Stopping the group closes both of the sealer's queues, so it stops at its next hand-over.
  // When this call returns, the sealer is stopped and its end awaited; when it is dropped
  // half-way, the group's destructor stops it and lets it end on its own.
  ThreadGroup sealer;
  sealer.on_stop([sealed] { sealed->close(); });
  sealer.on_stop(chunks.stopper());
  ChannelCloser closer{sealed};
  auto seal = [chunks = std::move(chunks), sealed, key = chunk_key()](std::stop_token) mutable {
    run_bulk_sealer(std::move(chunks), sealed, std::move(key));
  };
  if (auto started = sealer.start("bulk sealer", std::move(seal)); !started) {
    co_return failure(started.error().message);
  }
  std::shared_ptr<p2p::PeerTransport> transport = transport_;
  p2p::PeerId peer = peer_;
  Result<std::uint32_t> sent = co_await send_sealed_segments(
      std::move(transport), std::move(peer), std::move(transfer_id), total_chunks, sealed);
  sealer.stop();
  (void)co_await sealer.ended();
  co_return sent;
}

asio::awaitable<Result<std::string>> P2pBackend::complete(std::string transfer_id,
                                                          std::string checksum) {
  {
    // No payload of this transfer is sealed with its key after this point.
    std::lock_guard lock(key_mu_);
    chunk_key_.reset();
  }
  protocols::TransferComplete done{transfer_id, checksum};
  TransferRequest req(std::move(done));
  auto answer = co_await request(std::move(req));
  if (!answer) co_return failure(std::move(answer).error().message);
  if (!answer->success) {
    std::string text = answer_error_or(*answer, "Complete failed");
    EP_LOG_ERROR(kTarget, "[P2pBackend] Complete failed: {}", text);
    co_return failure(std::move(text));
  }
  if (const auto* completed = std::get_if<protocols::TransferCompleted>(&answer->data);
      completed != nullptr && completed->completed) {
    co_return checked_final_checksum(*completed, std::move(checksum));
  }
  if (const auto* verifying = std::get_if<protocols::TransferVerifying>(&answer->data);
      verifying != nullptr && verifying->verifying) {
    co_return co_await poll_verification(std::move(transfer_id), std::move(checksum));
  }
  co_return failure("Unexpected response to Complete");
}

asio::awaitable<Result<void>> P2pBackend::cancel(std::string transfer_id, std::string reason) {
  protocols::TransferCancel cancel{std::move(transfer_id), std::move(reason)};
  TransferRequest req(std::move(cancel));
  auto answer = co_await request(std::move(req));
  if (!answer) co_return failure(std::move(answer).error().message);
  if (!answer->success) co_return failure(answer_error_or(*answer, "Cancel failed"));
  co_return ok();
}

asio::awaitable<Result<std::string>> P2pBackend::poll_verification(std::string transfer_id,
                                                                   std::string checksum) {
  StatusPollDelays delays;
  {
    std::lock_guard lock(options_mu_);
    delays = poll_delays_;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = delays.initial;
  // No round limit: the receiver answers with a final status, an error, or the caller drops
  // this task.
  while (true) {
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error{Errc::kCancelled, "status polling cancelled"};
    delay = std::min(delay * 2, delays.cap);

    protocols::TransferStatusRequest status{transfer_id};
    TransferRequest req(std::move(status));
    auto answer = co_await request(std::move(req));
    if (!answer) co_return failure(std::move(answer).error().message);
    if (!answer->success) {
      std::string text = answer_error_or(*answer, "Transfer verification failed");
      EP_LOG_ERROR(kTarget, "[P2pBackend] Async Complete status failed: {}", text);
      co_return failure(std::move(text));
    }
    const auto* data = std::get_if<protocols::TransferStatusData>(&answer->data);
    if (data == nullptr) {
      co_return failure(fmt::format("Unexpected response to async Complete status: {}",
                                    describe_data(answer->data)));
    }
    switch (data->status) {
      case protocols::TransferStatus::kPending:
      case protocols::TransferStatus::kInProgress:
      case protocols::TransferStatus::kVerifying:
        continue;
      case protocols::TransferStatus::kCompleted:
        co_return checksum;
      case protocols::TransferStatus::kFailed:
      case protocols::TransferStatus::kCancelled:
        co_return failure("Transfer verification failed");
    }
  }
}

asio::awaitable<Result<std::uint32_t>> P2pBackend::enable_direct_pack(std::string transfer_id,
                                                                      std::uint32_t total_chunks) {
  protocols::TransferEnableDirectPack pack{std::move(transfer_id), total_chunks};
  TransferRequest req(std::move(pack));
  auto answer = co_await request(std::move(req));
  if (!answer) co_return failure(std::move(answer).error().message);
  if (!answer->success) {
    std::string text = answer_error_or(*answer, "EnableDirectPack failed");
    EP_LOG_ERROR(kTarget, "[P2pBackend] EnableDirectPack failed: {}", text);
    co_return failure(std::move(text));
  }
  co_return answer->resume_from_chunk.value_or(0);
}

bool P2pBackend::zstd_chunks_enabled() const {
  std::lock_guard lock(negotiated_mu_);
  return negotiated_ && negotiated_->zstd_chunks;
}

void P2pBackend::set_data_channel_connector(std::shared_ptr<DataChannelConnector> connector) {
  std::lock_guard lock(options_mu_);
  connector_ = std::move(connector);
}

std::shared_ptr<DataChannelSender> P2pBackend::take_data_channel() {
  std::lock_guard lock(channel_mu_);
  return std::exchange(data_channel_, nullptr);
}

std::optional<ChunkKey> P2pBackend::chunk_key() const {
  std::lock_guard lock(key_mu_);
  return chunk_key_;
}

std::optional<NegotiatedParams> P2pBackend::negotiated_params() const {
  std::lock_guard lock(negotiated_mu_);
  return negotiated_;
}

}  // namespace tarnbeck::transfer
