#include "core/tasks/sealing_key_journal.h"

#include <algorithm>

#include "core/base/base64.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/cloud/api_error.h"
#include "core/cloud/transfer_ops.h"
#include "core/crypto/key_agreement.h"
#include "core/transfer/sender/sender_hash_cache.h"
#include "platform/files.h"

namespace tarnbeck::tasks {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr char kSealingKeyJournalLog[] = "tarnbeck_agent::tasks";

// The probe's uploaded prefix, or none when the answer is inconclusive (logged).
asio::awaitable<std::optional<std::uint32_t>> probe_uploaded_prefix(cloud::ApiClient client,
                                                                    std::string transfer_id) {
  auto answer = co_await cloud::get_r2_resume(client, transfer_id);
  if (!answer) {
    EP_LOG_WARN(kSealingKeyJournalLog,
                "[R2] r2-resume probe failed for {}; encrypted sender will use the conservative "
                "key policy: {}",
                transfer_id, cloud::describe_api_error(answer.error()));
    co_return std::nullopt;
  }
  if (const auto* data = answer->payload()) co_return data->resume_from_chunk;
  std::string error = answer->success ? std::string("Response success but no data")
                                      : answer->error.value_or("Unknown error");
  EP_LOG_WARN(kSealingKeyJournalLog,
              "[R2] r2-resume probe returned an application error for {}: {}", transfer_id, error);
  co_return std::nullopt;
}

}  // namespace

fs::path sealing_keys_dir(const fs::path& config_dir) { return config_dir / kSealingKeysDirName; }

fs::path sealing_key_journal_path(const fs::path& dir, std::string_view transfer_id) {
  return dir / (transfer::sanitize_cache_key(transfer_id) + ".json");
}

std::optional<SealingKey> fresh_sealing_key(std::string_view receiver_key_b64,
                                            std::string_view transfer_id) {
  const auto salt = as_bytes(transfer_id);
  auto derived = crypto::derive_transfer_key(receiver_key_b64, salt);
  if (!derived) return std::nullopt;
  SealingKey key{derived->key, std::move(derived->ephemeral_public)};
  crypto::secure_zero(derived->key);
  return key;
}

std::optional<SealingKey> journaled_sealing_key(const R2SenderSealingKeyRecord& record) {
  if (record.ephemeral_pub_b64.empty()) return std::nullopt;
  auto bytes = hex_decode(record.file_key_hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  SealingKey key;
  std::copy(bytes->begin(), bytes->end(), key.key.begin());
  crypto::secure_zero(std::span<std::uint8_t>(bytes->data(), bytes->size()));
  key.ephemeral_pub = record.ephemeral_pub_b64;
  return key;
}

bool sealing_key_record_matches(const R2SenderSealingKeyRecord& record, const SealedSend& send) {
  if (record.schema_version != 1 || record.transfer_id != send.transfer_id ||
      record.target_endpoint_id != send.target_endpoint_id ||
      record.receiver_x25519_public_key != send.receiver_key ||
      record.frame_size != kSealFrameSize) {
    return false;
  }
  if (!record.source_fingerprint || !send.context.fingerprint ||
      !transfer::same_fingerprint(*record.source_fingerprint, *send.context.fingerprint)) {
    return false;
  }
  return record.chunk_size && send.context.chunk_size &&
         *record.chunk_size == *send.context.chunk_size;
}

Result<void> write_sealing_key_journal(const fs::path& dir, const SealedSend& send,
                                       const SealingKey& key) {
  if (auto made = platform::ensure_directory(dir, 0700); !made) {
    return Error(made.error().code, "Failed to create R2 sealing-key dir: " + made.error().message);
  }
  R2SenderSealingKeyRecord record;
  record.transfer_id = send.transfer_id;
  record.target_endpoint_id = send.target_endpoint_id;
  record.receiver_x25519_public_key = send.receiver_key;
  record.source_fingerprint = send.context.fingerprint;
  record.chunk_size = send.context.chunk_size;
  record.file_key_hex = hex_encode(ByteSpan(key.key.data(), key.key.size()));
  record.ephemeral_pub_b64 = key.ephemeral_pub;
  std::string text = codec::write_pretty(record);
  auto written =
      platform::write_file_atomically(sealing_key_journal_path(dir, send.transfer_id), text, 0600);
  std::fill(text.begin(), text.end(), '\0');
  std::fill(record.file_key_hex.begin(), record.file_key_hex.end(), '\0');
  if (!written) {
    return Error(written.error().code,
                 "Failed to write R2 sealing-key journal: " + written.error().message);
  }
  return ok();
}

std::optional<R2SenderSealingKeyRecord> read_sealing_key_journal(const fs::path& dir,
                                                                 std::string_view transfer_id) {
  auto text = platform::read_file(sealing_key_journal_path(dir, transfer_id));
  if (!text) return std::nullopt;
  auto record = codec::read<R2SenderSealingKeyRecord>(*text);
  std::fill(text->begin(), text->end(), '\0');
  if (!record) return std::nullopt;
  return std::move(*record);
}

void remove_sealing_key_journal(const fs::path& dir, std::string_view transfer_id) {
  const fs::path path = sealing_key_journal_path(dir, transfer_id);
  std::error_code ec;
  if (fs::remove(path, ec)) {
    EP_LOG_DEBUG(kSealingKeyJournalLog, "[R2] Removed sealing-key journal: {}", path.string());
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    EP_LOG_WARN(kSealingKeyJournalLog, "[R2] Failed to remove sealing-key journal {}: {}",
                path.string(), ec.message());
  }
}

SealingKeyPlan plan_sealing_key(std::optional<std::uint32_t> probe_prefix, bool journal_key) {
  SealingKeyPlan plan;
  if (probe_prefix && *probe_prefix == 0) {
    plan.remove_first = true;
    plan.fresh_may_resume = true;
    return plan;
  }
  plan.reuse_journal = journal_key;
  return plan;
}

asio::awaitable<std::shared_ptr<transfer::R2Backend>> prepare_r2_sealing_key(
    cloud::TransferTask task, R2ResumeContext context, cloud::ApiClient client, fs::path config_dir,
    std::shared_ptr<BlockingPool> pool) {
  const auto& receiver_key = task.target_peer.x25519_public_key;
  if (!receiver_key) co_return nullptr;
  const std::string id = task.transfer_id;
  const std::optional<std::uint32_t> prefix = co_await probe_uploaded_prefix(client, id);

  SealedSend send{id, task.target_peer.endpoint_id, *receiver_key, std::move(context)};
  const fs::path dir = sealing_keys_dir(config_dir);
  auto lookup = [dir, send]() -> std::optional<SealingKey> {
    auto record = read_sealing_key_journal(dir, send.transfer_id);
    if (!record || !sealing_key_record_matches(*record, send)) return std::nullopt;
    return journaled_sealing_key(*record);
  };
  std::optional<SealingKey> journal_key = co_await pool->run(std::move(lookup));
  const SealingKeyPlan plan = plan_sealing_key(prefix, journal_key.has_value());
  const fs::path path = sealing_key_journal_path(dir, id);

  if (plan.reuse_journal) {
    if (prefix) {
      EP_LOG_INFO(kSealingKeyJournalLog,
                  "[R2] Reusing persisted E2E sealing key for transfer {} (uploaded prefix: {} "
                  "chunks)",
                  id, *prefix);
    } else {
      EP_LOG_INFO(kSealingKeyJournalLog,
                  "[R2] Reusing persisted E2E sealing key for transfer {}; resume probe will be "
                  "retried during initiate",
                  id);
    }
    auto backend = transfer::R2Backend::new_sealed(client, journal_key->key,
                                                   journal_key->ephemeral_pub, kSealFrameSize, true,
                                                   {}, transfer::SealKeyJournal{path, false});
    crypto::secure_zero(journal_key->key);
    co_return backend;
  }
  if (journal_key) crypto::secure_zero(journal_key->key);

  if (!prefix) {
    EP_LOG_WARN(kSealingKeyJournalLog,
                "[R2] No matching E2E sealing-key journal for {} and resume probe was "
                "inconclusive; using a fresh key and forcing chunk-0 restart",
                id);
  } else if (*prefix > 0) {
    EP_LOG_WARN(kSealingKeyJournalLog,
                "[R2] Encrypted transfer {} has an uploaded prefix ({} chunks) but no matching "
                "sealing-key journal; restarting from chunk 0 with a fresh key",
                id, *prefix);
  }
  if (plan.remove_first) {
    auto remove = [dir, id] { remove_sealing_key_journal(dir, id); };
    co_await pool->run(std::move(remove));
  }
  std::optional<SealingKey> fresh = fresh_sealing_key(*receiver_key, id);
  if (!fresh) co_return nullptr;
  auto write = [dir, send, key = *fresh] { return write_sealing_key_journal(dir, send, key); };
  Result<void> written = co_await pool->run(std::move(write));
  if (!written) {
    const std::string error = written.error().message;
    if (!prefix) {
      EP_LOG_WARN(kSealingKeyJournalLog,
                  "[R2] Could not persist conservative E2E sealing key for {}: {}", id, error);
    } else if (*prefix == 0) {
      EP_LOG_WARN(kSealingKeyJournalLog,
                  "[R2] Could not persist fresh E2E sealing key for {}; encrypted resume will "
                  "restart from chunk 0: {}",
                  id, error);
    } else {
      EP_LOG_WARN(kSealingKeyJournalLog,
                  "[R2] Could not persist replacement E2E sealing key for {}: {}", id, error);
    }
  }
  const bool resume = plan.fresh_may_resume && written && send.context.fingerprint.has_value() &&
                      send.context.chunk_size.has_value();
  std::optional<transfer::SealKeyJournal> journal;
  if (written) journal = transfer::SealKeyJournal{path, true};
  auto backend = transfer::R2Backend::new_sealed(client, fresh->key, fresh->ephemeral_pub,
                                                 kSealFrameSize, resume, {}, journal);
  crypto::secure_zero(fresh->key);
  co_return backend;
}

}  // namespace tarnbeck::tasks
