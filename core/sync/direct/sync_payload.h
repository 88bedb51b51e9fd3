// OVERVIEW: preparing one file of at most 64 MiB for a direct sync transfer: the whole content,
// or an rsync-style delta against the copy the receiver holds (described by its librsync
// signature, base64 in the plan), each zstd-compressed when that pays off; and the single
// transfer request ("initiatewithdata" or "delta") that carries it.
//
// A delta is used only when it is smaller than 70 % of the file (rounded down) and at most
// 64 MiB; any delta failure falls back to the whole content after a warn line.
//
// prepare_sync_payload and compute_sync_delta are blocking (they read the file): run them on the
// blocking pool. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/cloud/records/sync_transfer_context.h"
#include "core/protocols/transfer_records.h"
#include "platform/file_reader.h"

namespace tarnbeck::sync {

inline constexpr std::uint64_t kMaxSyncDeltaBytes = 67'108'864;

enum class PayloadKind : std::uint8_t { kWhole, kDelta };

struct SyncPreparedPayload {
  PayloadKind kind = PayloadKind::kWhole;
  std::string checksum;  // BLAKE3 hex of the whole current content
  Bytes bytes;           // what goes on the wire
  bool bytes_taken = false;
  std::uint64_t raw_delta_size = 0;
  std::optional<std::string> compression;  // "zstd" or none
  std::uint64_t file_length = 0;
};

// True when a delta of |delta_len| bytes is worth sending for a file of |file_len| bytes.
bool delta_worthwhile(std::uint64_t delta_len, std::uint64_t file_len);

// With |pinned|, only the file that was examined is read (a file swapped in since is refused).
// With |sealed| the bytes (whole file or delta) are left uncompressed: they are sealed when the
// request is built, and sealed bytes do not compress. Errors (text): "read failed: <error>".
Result<SyncPreparedPayload> prepare_sync_payload(
    const std::filesystem::path& local_path, std::string_view relative_path,
    const std::optional<std::string>& signature,
    const std::optional<platform::FileIdentity>& pinned = std::nullopt, bool sealed = false);

// The librsync delta of the file at |local_path| against |signature_b64|. Errors (text): "Failed
// to decode base64 signature", "Failed to deserialize signature", "Failed to read new file:
// <error>", "Failed to compute delta for <path>: <error>".
Result<Bytes> compute_sync_delta(const std::filesystem::path& local_path,
                                 std::string_view signature_b64);
// The same for content already read from |local_path| (named in the error texts).
Result<Bytes> compute_sync_delta_of(std::string_view content, std::string_view signature_b64,
                                    const std::filesystem::path& local_path);

struct TransferPlacement {
  std::string transfer_id;
  std::string relative_path;
  std::string target_share_id;
  std::string parent;
  std::string file_name;
  std::optional<std::int64_t> mtime;
  cloud::SyncTransferContext sync_context;
};

// Moves |payload|'s bytes into the request, sealed toward |receiver_key| (the
// target's base64 X25519 key) when there is one. Errors: "payload buffer unavailable" when they
// were already taken; those of transfer::seal_whole_payload.
Result<protocols::TransferRequest> build_sync_transfer_request(
    SyncPreparedPayload& payload, TransferPlacement placement,
    const std::optional<std::string>& receiver_key = std::nullopt);

}  // namespace tarnbeck::sync
