// OVERVIEW: checks made before a transfer is accepted: the end-to-end transfer key, whether the
// file name can exist on any destination file system, and whether the announced chunk plan
// describes the file. None touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.h"
#include "core/crypto/crypto_types.h"

namespace tarnbeck::transfer {

// No key (the transfer is received unencrypted: only by a receiver without a static key), or the
// 32-byte key every chunk payload is sealed with. Refusals (kPermission; message is the whole
// text, sent back to the sender):
//   "Transfer <id> is not end-to-end encrypted, but this receiver requires encryption —
//    refusing to receive unencrypted data."
//   "Sender provided an E2E key for transfer <id>, but this receiver has no static key.
//    Re-pair this endpoint to refresh its key."
//   "Failed to derive E2E key for transfer <id> — refusing to receive unencrypted data.
//    Re-pair this endpoint to refresh its key."
Result<std::optional<crypto::Key32>> resolve_transfer_key(
    const std::optional<crypto::Key32>& static_secret,
    const std::optional<std::string>& sender_public_key, std::string_view transfer_id);

// Checks |name| with the Windows rules of check_portable_file_name.
// Errors (kInvalidInput): "Filename '<name>' is not valid on the destination filesystem:
// <problem>", the problem in its text form (e.g. ReservedDeviceName("CON")).
Result<void> check_destination_file_name(std::string_view name);

// Smallest chunk a chunk plan may use: the floor the negotiation applies (64 KiB).
inline constexpr std::uint32_t kMinReceiveChunkSize = 65536;

// Refuses a chunk plan that the receiver must not size its per-chunk state by. A plan of 0
// chunks (a folder received over the data channel) has no per-chunk state and passes. Otherwise
// the chunk size must be at least kMinReceiveChunkSize and the count must be exactly
// ceil(file_size / chunk_size), or 1 for an empty file.
// Errors (kInvalidInput; message is the whole text, sent back to the sender):
//   "Invalid chunk plan: chunk size <c> is below the minimum of 65536 bytes"
//   "Invalid chunk plan: <t> chunks of <c> bytes do not cover <f> bytes (expected <e>)"
Result<void> check_chunk_plan(std::uint64_t file_size, std::uint32_t chunk_size,
                              std::uint32_t total_chunks);

// Refuses a direct-pack count that no send of |file_size| bytes in |file_count| files (0 when the
// receiver does not know it) can need, before any per-pack state is sized by it. A pack holds at
// least one file, so a send never needs more packs than it has files. Without a file count the
// bytes bound it: a pack closed for want of room holds more than a chunk together with the pack
// after it, and a chunk is at least kMinReceiveChunkSize, so 2 x ceil(file_size / 65536) + 1
// packs. The larger of the two is the limit. Errors (kInvalidInput; the whole text is sent back
// to the sender):
//   "Direct-pack total_chunks <n> exceeds the <limit> packs a transfer of <f> bytes in <c> files
//    can take"
Result<void> check_direct_pack_count(std::uint32_t total_chunks, std::uint64_t file_size,
                                     std::uint64_t file_count);

}  // namespace tarnbeck::transfer
