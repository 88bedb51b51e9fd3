// OVERVIEW: the sealing key of an encrypted object-store send and its journal,
// "<config dir>/pending-r2-sealing-keys", one R2SenderSealingKeyRecord per transfer, from which
// a new task for the same transfer (also after a restart) recovers the key, so the chunks
// already uploaded stay usable.
//
//   {
//     "schemaVersion": 1,
//     "transferId": "t-1",
//     "targetEndpointId": "ep-b",
//     "receiverX25519PublicKey": "<base64 as the task carries it>",
//     "frameSize": 1048576,
//     "sourceFingerprint": {"kind": "single", ...} or null,
//     "chunkSize": 16777216 or null,
//     "fileKeyHex": "<64 hex>",
//     "ephemeralPubB64": "<base64>"
//   }
//
// The records hold file keys in clear: the directory is 0700 and every file 0600, written
// atomically; no key ever reaches a log line. The file name is the transfer id in the sender
// hash cache's reversible encoding (transfer::sanitize_cache_key) followed by ".json". Readers
// ignore keys they do not know (the backend's record of sealed chunks lives in the same file).
//
// Log target "tarnbeck_agent::tasks".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/transfer_task.h"
#include "core/codec/codec.h"
#include "core/crypto/crypto_types.h"
#include "core/tasks/send_item_list.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "core/transfer/sender/source_fingerprint.h"

namespace tarnbeck::tasks {

inline constexpr char kSealingKeysDirName[] = "pending-r2-sealing-keys";
inline constexpr std::uint32_t kSealFrameSize = 1'048'576;

struct R2SenderSealingKeyRecord {
  std::uint8_t schema_version = 1;
  std::string transfer_id;
  std::string target_endpoint_id;
  std::string receiver_x25519_public_key;
  std::uint32_t frame_size = kSealFrameSize;
  std::optional<transfer::SourceFingerprint> source_fingerprint;
  std::optional<std::uint32_t> chunk_size;
  std::string file_key_hex;
  std::string ephemeral_pub_b64;
};
EP_RECORD(R2SenderSealingKeyRecord, EP_FIELD(schema_version, "schemaVersion"),
          EP_FIELD(transfer_id, "transferId"), EP_FIELD(target_endpoint_id, "targetEndpointId"),
          EP_FIELD(receiver_x25519_public_key, "receiverX25519PublicKey"),
          EP_FIELD(frame_size, "frameSize"), EP_FIELD(source_fingerprint, "sourceFingerprint"),
          EP_FIELD(chunk_size, "chunkSize"), EP_FIELD(file_key_hex, "fileKeyHex"),
          EP_FIELD(ephemeral_pub_b64, "ephemeralPubB64"));

// A file key and the ephemeral public key (base64) the receiver derives it from.
struct SealingKey {
  crypto::Key32 key{};
  std::string ephemeral_pub;
};

// The send a record is matched against.
struct SealedSend {
  std::string transfer_id;
  std::string target_endpoint_id;
  std::string receiver_key;  // base64, as the task carries it
  R2ResumeContext context;
};

std::filesystem::path sealing_keys_dir(const std::filesystem::path& config_dir);
std::filesystem::path sealing_key_journal_path(const std::filesystem::path& dir,
                                               std::string_view transfer_id);

// A fresh key agreed with |receiver_key_b64|, salted with the transfer id's bytes; none when the
// receiver key is not base64 of 32 bytes.
std::optional<SealingKey> fresh_sealing_key(std::string_view receiver_key_b64,
                                            std::string_view transfer_id);
// The record's key: 64 hex digits (either case) and a non-empty ephemeral key, else none.
std::optional<SealingKey> journaled_sealing_key(const R2SenderSealingKeyRecord& record);
// Schema 1, the same transfer id, target endpoint and receiver key (byte for byte), frame size
// 1048576, and both a fingerprint and a chunk size on both sides, equal.
bool sealing_key_record_matches(const R2SenderSealingKeyRecord& record, const SealedSend& send);

// Writes the record of |send| and |key| atomically beneath |dir| (created 0700; file 0600).
// Errors: "Failed to create R2 sealing-key dir: {}", "Failed to write R2 sealing-key journal: {}".
Result<void> write_sealing_key_journal(const std::filesystem::path& dir, const SealedSend& send,
                                       const SealingKey& key);
// The record of |transfer_id|, none when missing or unreadable.
std::optional<R2SenderSealingKeyRecord> read_sealing_key_journal(const std::filesystem::path& dir,
                                                                 std::string_view transfer_id);
// Deletes the record: debug "[R2] Removed sealing-key journal: {}", nothing when missing, warn
// "[R2] Failed to remove sealing-key journal {}: {}" otherwise.
void remove_sealing_key_journal(const std::filesystem::path& dir, std::string_view transfer_id);

// The key decision of one encrypted send, from the cloud's resume probe (none: inconclusive;
// else the uploaded prefix in chunks) and whether a matching journal key exists.
struct SealingKeyPlan {
  bool reuse_journal = false;  // use the journaled key (resume allowed), write nothing
  bool remove_first = false;   // remove the old journal before making the fresh key
  // For a fresh key: resume is allowed only when this holds, the journal was written and the
  // send has both a fingerprint and a chunk size.
  bool fresh_may_resume = false;
};
SealingKeyPlan plan_sealing_key(std::optional<std::uint32_t> probe_prefix, bool journal_key);

// Chooses the key of an encrypted object-store send and builds its sealed backend; none when
// the target has no usable X25519 key (no request and no file access without one).
boost::asio::awaitable<std::shared_ptr<transfer::R2Backend>> prepare_r2_sealing_key(
    cloud::TransferTask task, R2ResumeContext context, cloud::ApiClient client,
    std::filesystem::path config_dir, std::shared_ptr<BlockingPool> pool);

}  // namespace tarnbeck::tasks
