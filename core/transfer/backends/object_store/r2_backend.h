// OVERVIEW: R2Backend, the transfer backend that relays a send through the object store.
//
// Every chunk, and the manifest, is PUT to a presigned URL that the cloud API hands out; the
// cloud keeps the transfer record whose status and chunk plan the receiving endpoint follows.
//
//   initiate             PATCH status "uploading" with the chunk plan (4 attempts, jittered 2 s,
//                        5 s, 10 s), then GET r2-resume: the resume prefix and the ranges the
//                        store already holds (completed_ranges)
//   send_chunk           presign one URL for that chunk, PUT the bytes (time-out max(120 s,
//                        one second per started 32 KiB))
//   send_streaming       sealed path: a thread of its own reads the chunk's source pieces, seals
//                        them frame by frame and streams the ciphertext into the PUT body
//   prepare_chunk_urls   batch-presigns URLs that send_streaming takes one by one
//   upload_(early_)manifest  the wrapped bundle manifest ("format": "bundle", the chunk plan,
//                        the checksum, the encryption block when sealed)
//   complete             PATCH status "ready" with the checksum (7 attempts, jittered 1 s ...
//                        120 s)
//
// Sealed stream of one chunk: frames of frame_size plaintext bytes (the last one shorter), each
// sealed with AES-256-GCM under counter c = chunk index x frames per chunk + frame number (nonce:
// 4 zero bytes then c big-endian; associated data: c big-endian) and written as ciphertext then
// tag. No counter is ever used twice under one key with different bytes: before the first frame
// of a chunk is sealed, the key is bound to the chunk size, the frame size and the chunk's
// plaintext digest (SealLedger; durably in the transfer's sealing-key journal when the key is
// journaled, so the binding outlives retries and restarts). A chunk whose bytes differ from its
// binding, another geometry under the same key, or a journaled key whose earlier use is not
// recorded is refused as a permanent failure before anything is sealed; each frame is checked
// against the bound chunk as it is sealed, so a file that changes mid-chunk stops the upload
// before the changed frame.
//
// Presigned URLs are secrets: no log line and no error text holds one (their query signs the
// request). Failures of the object store without an HTTP answer read as the relay failure texts.
//
// Log target "tarnbeck_core::transfer::r2_backend"; lines begin with "[R2Backend]".
// Thread-safety: as every backend, all operations may run concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/http_client.h"
#include "core/cloud/records/presign.h"
#include "core/config/retry.h"
#include "core/crypto/crypto_types.h"
#include "core/crypto/sealing.h"
#include "core/transfer/backends/object_store/seal_ledger.h"
#include "core/transfer/backends/transfer_backend.h"

namespace tarnbeck::transfer {

inline constexpr char kR2LogTarget[] = "tarnbeck_core::transfer::r2_backend";

// End-to-end sealing of an object-store send.
struct R2Sealing {
  std::string ephemeral_pub;  // written into the manifest's encryption block
  std::shared_ptr<const crypto::SealingCipher> cipher;
  std::uint32_t frame_size = 1;  // never 0
  // The chunks already in the store were sealed with this same content key; otherwise the
  // upload starts over from chunk 0.
  bool resumable = false;
  // What the key has sealed (never null for a sealed backend).
  std::shared_ptr<SealLedger> ledger;
};

// Frame arithmetic of the sealed stream (frame size 0 counts as 1).
std::uint64_t sealed_frames_per_chunk(std::uint32_t chunk_size, std::uint32_t frame_size);
std::uint64_t sealed_length(std::uint64_t plaintext_len, std::uint32_t frame_size);

// The chunk-size setting named |name| in MiB: the default (bytes) when unset, not valid, empty,
// 0 or not an unsigned decimal number ("+" allowed); saturated at 4,294,967,295 bytes.
std::uint32_t env_chunk_mib(const char* name, std::uint32_t default_bytes);

// Checks that a batch presign answer covers exactly the requested chunks; the URL per chunk.
Result<std::map<std::uint32_t, std::string>> validate_upload_presign_answer(
    const std::vector<std::uint32_t>& requested, std::vector<cloud::BatchPresignUrl> urls);

// The rate of an upload of |bytes| that took |elapsed|, in MiB per second (a zero time counts as
// a nanosecond).
double upload_rate_mib_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

// The retryable failure of an object-store request that got no HTTP answer: the "relay
// unreachable" text for connection failures and time-outs, else "TarnBeck transfer network
// error: {}" with the error's text, any URL removed from it.
ChunkError relay_unreachable_error(const cloud::HttpError& error);

// The compact wrapped manifest, keys in byte order: "checksum" (when given), "chunk_size",
// "encryption" (when sealed), "files" (the manifest text embedded as JSON), "format",
// "total_chunks", "total_size". Errors: "Invalid manifest JSON: {}", "Failed to serialize wrapped
// manifest: {}" (a text member that is not UTF-8).
Result<std::string> build_wrapped_manifest(const std::optional<R2Sealing>& sealing,
                                           std::string_view manifest_json, std::uint64_t total_size,
                                           std::uint32_t total_chunks, std::uint32_t chunk_size,
                                           const std::optional<std::string>& checksum);

class R2Backend : public TransferBackend, public std::enable_shared_from_this<R2Backend> {
 public:
  struct Options {
    // Jitter applied to the retry waits; empty: the random [d/2, d] of the retry loop.
    config::JitterFn jitter;
    // Called by send_streaming with the chunk index once the chunk is bound and before its
    // first frame is read for sealing.
    std::function<void(std::uint32_t)> after_bind_for_testing;
  };

  // REQUIRES: for new_sealed, |content_key| is the transfer's 32-byte content key.
  // |key_journal|: the sealing-key journal that holds |content_key|, when it is journaled; what
  // the key seals is then recorded there (see SealLedger). Without one the record lives in this
  // backend only, which is safe only for a key that no journal holds.
  static std::shared_ptr<R2Backend> create(cloud::ApiClient api, Options options = {});
  static std::shared_ptr<R2Backend> new_sealed(
      cloud::ApiClient api, const crypto::Key32& content_key, std::string ephemeral_pub,
      std::uint32_t frame_size, bool resumable, Options options = {},
      std::optional<SealKeyJournal> key_journal = std::nullopt);

  boost::asio::awaitable<Result<std::uint32_t>> initiate(TransferDescriptor descriptor) override;
  boost::asio::awaitable<ChunkResult<void>> send_chunk(std::string transfer_id,
                                                       std::uint32_t chunk_index, SharedBytes data,
                                                       std::string checksum) override;
  boost::asio::awaitable<Result<std::string>> complete(std::string transfer_id,
                                                       std::string checksum) override;
  boost::asio::awaitable<Result<std::string>> send_single(TransferDescriptor descriptor,
                                                          SharedBytes payload,
                                                          std::string checksum) override;
  bool zstd_chunks_enabled() const override { return false; }
  bool has_sealing_key() const override { return sealing_.has_value(); }
  std::vector<ChunkRange> completed_ranges() const override;
  boost::asio::awaitable<ChunkResult<void>> prepare_chunk_urls(
      std::string transfer_id, std::vector<std::uint32_t> chunk_indices) override;
  boost::asio::awaitable<ChunkResult<std::uint64_t>> send_streaming(
      std::string transfer_id, std::uint32_t chunk_index, std::uint32_t chunk_size,
      std::vector<FileSegment> segments, std::uint64_t plaintext_len) override;
  std::shared_ptr<DataChannelSender> take_data_channel() override { return nullptr; }
  std::optional<ChunkKey> chunk_key() const override { return std::nullopt; }
  std::optional<NegotiatedParams> negotiated_params() const override { return std::nullopt; }
  bool supports_streaming_bulk() const override { return false; }
  bool supports_direct_pack() const override { return false; }
  std::string_view final_status() const override { return "ready"; }
  std::uint32_t chunk_size_for(std::uint64_t file_size, std::uint32_t requested) const override;
  std::uint32_t default_chunk_size() const override;
  bool is_relay() const override { return true; }
  boost::asio::awaitable<Result<void>> upload_manifest(
      std::string transfer_id, std::string manifest_json, std::uint64_t total_size,
      std::uint32_t total_chunks, std::uint32_t chunk_size,
      std::optional<std::string> checksum) override;
  boost::asio::awaitable<Result<void>> upload_early_manifest(std::string transfer_id,
                                                             std::string manifest_json,
                                                             std::uint64_t total_size,
                                                             std::uint32_t total_chunks,
                                                             std::uint32_t chunk_size) override;
  bool streams_sealed() const override { return sealing_.has_value(); }
  std::string_view name() const override { return "r2"; }

  // Makes the prepared chunk URLs exactly |urls|.
  void replace_prepared_chunk_urls(std::map<std::uint32_t, std::string> urls);

 private:
  R2Backend(cloud::ApiClient api, std::optional<R2Sealing> sealing, Options options);

  boost::asio::awaitable<config::AttemptResult<bool, std::string>> publish_attempt(
      TransferDescriptor d);
  boost::asio::awaitable<config::AttemptResult<bool, std::string>> ready_attempt(
      std::string transfer_id, std::string checksum, std::uint32_t attempt);
  boost::asio::awaitable<Result<void>> put_wrapped_manifest(std::string transfer_id,
                                                            std::string wrapped, bool early);
  // A presigned URL of one chunk: the retryable or permanent failure of the presign step. An
  // answer with no URL at all is the retryable "No presigned URL returned", unless
  // |check_answer|: then it fails the answer check like any other short answer (permanent).
  boost::asio::awaitable<ChunkResult<std::string>> presign_one(std::string transfer_id,
                                                               std::uint32_t chunk_index,
                                                               std::string checksum,
                                                               bool check_answer);
  std::optional<std::string> take_prepared_url(std::uint32_t chunk_index);

  cloud::ApiClient api_;
  std::optional<R2Sealing> sealing_;
  Options options_;
  std::shared_ptr<cloud::HttpClient> upload_client_;

  mutable std::shared_mutex ranges_mu_;
  std::vector<ChunkRange> uploaded_ranges_;

  std::mutex urls_mu_;
  std::map<std::uint32_t, std::string> chunk_urls_;

  // Reads and binds chunks before they are sealed (blocking file work).
  std::shared_ptr<BlockingPool> pool_;
};

}  // namespace tarnbeck::transfer
