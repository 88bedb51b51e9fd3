// OVERVIEW: P2pBackend, the TransferBackend that sends a transfer straight to the receiving
// endpoint over the transfer and bulk protocols, reached through the node's PeerTransport.
//
// State (each behind its own short mutex, held only to copy, store or take a value):
//   negotiated   what the receiver decided at initiate (NegotiatedParams), or none
//   chunk_key    the per-transfer end-to-end key, set by initiate when the receiver has an
//                X25519 public key, cleared by complete before anything is sent
//   data_channel the direct data channel (handed out once by take_data_channel); initiate opens
//                one only with a data-channel context (set_data_channel_connector) and an
//                offer in the receiver's answer: TCP when the offer is on this machine's LAN
//                ("[P2pBackend] Same-LAN: using single TCP data channel"); a failure is logged
//                ("[P2pBackend] Data channel failed, using single connection: {}") and the
//                transfer runs over the transfer protocol alone
//
// End-to-end encryption: with a receiver key every payload of the transfer is sealed (AES-256-GCM,
// a fresh random nonce per seal) and nothing is sent in the clear; a receiver key text that is
// not a key refuses the transfer before any request leaves.
//
// Log lines begin with "[P2pBackend]" (target "tarnbeck_core::transfer::bulk::p2p_backend").
// Thread-safe: every operation may run on several coroutines at once, on any executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/cloud/records/transfer_task.h"
#include "core/config/transfer_tuning.h"
#include "core/node/peer_transport.h"
#include "core/peer/peer_id.h"
#include "core/transfer/backends/data_channel_connector.h"
#include "core/transfer/backends/transfer_backend.h"

namespace tarnbeck::transfer {

// A bulk request carries at most this many bytes of chunks (a single larger chunk excepted).
inline constexpr std::uint64_t kBulkSegmentBytes = 58'720'256;  // 56 MiB
// Chunks sealed ahead of the segmenter in send_bulk.
inline constexpr std::size_t kBulkSealedQueueDepth = 4;
inline constexpr std::uint32_t kP2pDefaultChunkSize = 4'194'304;  // 4 MiB

// The zstd form of a payload, or none when compressing it is not worth it (the send routine's
// chunk compression rule). Given the payload and its file name.
using PayloadCompressor =
    std::function<std::optional<Bytes>(std::span<const std::uint8_t>, std::string_view)>;

// Waits between status polls while the receiver verifies in the background: |initial|, then
// doubled after every wait, never above |cap|.
struct StatusPollDelays {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds cap{15000};
};

// One whole payload sealed toward the receiver key |receiver_public_key| (base64) for
// |transfer_id|: the sealed bytes and the sender key its request carries. Errors (kInvalidInput):
// "Receiver encryption key is invalid for transfer <id> — refusing to send unencrypted. Re-pair
// the receiving endpoint to refresh its key."; "Encryption failed: <error>".
struct SealedPayload {
  Bytes data;
  std::string sender_public_key;
};
Result<SealedPayload> seal_whole_payload(std::string_view receiver_public_key,
                                         std::string_view transfer_id,
                                         std::span<const std::uint8_t> plain);

class P2pBackend final : public TransferBackend {
 public:
  // A backend for the task's target peer: its peerId and x25519PublicKey. Errors (kInvalidInput):
  // "Target peer has no peer_id"; "Invalid peer ID: {}" when the id does not parse.
  static Result<std::shared_ptr<P2pBackend>> from_task_with_tuning(
      std::shared_ptr<p2p::PeerTransport> transport, const cloud::TransferTask& task,
      config::TransferTuning tuning);

  // A backend with this machine's automatic tuning.
  P2pBackend(std::shared_ptr<p2p::PeerTransport> transport, p2p::PeerId peer,
             std::optional<std::string> receiver_public_key);
  P2pBackend(std::shared_ptr<p2p::PeerTransport> transport, p2p::PeerId peer,
             std::optional<std::string> receiver_public_key, config::TransferTuning tuning);
  ~P2pBackend() override;

  // The compression send_single applies to its payload; without one, payloads go uncompressed.
  void set_payload_compressor(PayloadCompressor compressor);
  void set_status_poll_delays(StatusPollDelays delays);
  // The data-channel context; without one an offered channel is not taken up.
  void set_data_channel_connector(std::shared_ptr<DataChannelConnector> connector);

  const p2p::PeerId& peer() const { return peer_; }

  // Errors: "Receiver encryption key is invalid for transfer {} — refusing to send unencrypted.
  // Re-pair the receiving endpoint to refresh its key." (no request sent); the transport's text;
  // the answer's error or "Initiate failed".
  boost::asio::awaitable<Result<std::uint32_t>> initiate(TransferDescriptor descriptor) override;

  // Errors: permanent "Encryption failed: {}"; retryable with the transport's text, the answer's
  // error, or "Chunk send failed".
  boost::asio::awaitable<ChunkResult<void>> send_chunk(std::string transfer_id,
                                                       std::uint32_t chunk_index, SharedBytes data,
                                                       std::string checksum) override;

  // Errors: the transport's text; the answer's error or "Complete failed"; "Final checksum
  // mismatch"; "Unexpected response to Complete"; while polling: the answer's error or
  // "Transfer verification failed", "Unexpected response to async Complete status: {}".
  boost::asio::awaitable<Result<std::string>> complete(std::string transfer_id,
                                                       std::string checksum) override;

  // Errors: the invalid-key text of initiate; "Encryption failed: {}"; the transport's text;
  // the answer's error or "InitiateWithData failed"; "Final checksum mismatch";
  // "Unexpected response to InitiateWithData".
  boost::asio::awaitable<Result<std::string>> send_single(TransferDescriptor descriptor,
                                                          SharedBytes payload,
                                                          std::string checksum) override;

  // Seals on a thread of its own, cuts the chunks into segments of at most kBulkSegmentBytes
  // and sends one bulk request per segment. Errors: "Segmented bulk receiver acknowledged
  // {}/{} frames in segment {}"; the answer's error or "Bulk transfer failed"; the transport's
  // text; "Segmented bulk sent {}/{} frames".
  boost::asio::awaitable<Result<std::uint32_t>> send_bulk(std::string transfer_id,
                                                          std::uint32_t total_chunks,
                                                          BulkChunkQueueReceiver chunks) override;

  // Errors: the transport's text; the answer's error or "EnableDirectPack failed".
  boost::asio::awaitable<Result<std::uint32_t>> enable_direct_pack(
      std::string transfer_id, std::uint32_t total_chunks) override;

  // Sends Cancel with |reason|. Errors: the transport's text; the answer's error or "Cancel
  // failed".
  boost::asio::awaitable<Result<void>> cancel(std::string transfer_id, std::string reason) override;

  bool zstd_chunks_enabled() const override;
  bool has_sealing_key() const override { return false; }
  std::vector<ChunkRange> completed_ranges() const override { return {}; }
  std::shared_ptr<DataChannelSender> take_data_channel() override;
  std::optional<ChunkKey> chunk_key() const override;
  std::optional<NegotiatedParams> negotiated_params() const override;
  bool supports_streaming_bulk() const override { return true; }
  bool supports_direct_pack() const override { return true; }
  std::string_view final_status() const override { return "completed"; }
  std::uint32_t chunk_size_for(std::uint64_t, std::uint32_t requested) const override {
    return requested;
  }
  std::uint32_t default_chunk_size() const override { return kP2pDefaultChunkSize; }
  bool is_relay() const override { return false; }
  bool streams_sealed() const override { return false; }
  std::string_view name() const override { return "p2p"; }

 private:
  boost::asio::awaitable<Result<protocols::TransferResponse>> request(
      protocols::TransferRequest request);
  boost::asio::awaitable<Result<std::string>> poll_verification(std::string transfer_id,
                                                                std::string checksum);
  // The TCP channel on this machine's LAN, else (or when TCP fails) the QUIC pool through
  // |prepared| (none: a socket made on the spot).
  boost::asio::awaitable<Result<OpenedDataChannel>> open_data_channel(
      std::shared_ptr<DataChannelConnector> connector,
      std::shared_ptr<PreparedDataChannel> prepared, std::string transfer_id,
      protocols::DataChannelOffer offer);

  const std::shared_ptr<p2p::PeerTransport> transport_;
  const p2p::PeerId peer_;
  const std::optional<std::string> receiver_public_key_;
  const config::TransferTuning tuning_;

  mutable std::mutex options_mu_;
  PayloadCompressor compressor_;
  StatusPollDelays poll_delays_;

  mutable std::mutex negotiated_mu_;
  std::optional<NegotiatedParams> negotiated_;
  mutable std::mutex key_mu_;
  std::optional<ChunkKey> chunk_key_;
  std::shared_ptr<DataChannelConnector> connector_;  // guarded by options_mu_
  mutable std::mutex channel_mu_;
  std::shared_ptr<DataChannelSender> data_channel_;
};

// The invalid receiver key text of initiate and send_single.
std::string invalid_receiver_key_text(std::string_view transfer_id);

}  // namespace tarnbeck::transfer
