/*
 * Judges a transfer by its announced values alone and keeps no state, so the checks can run in any
 * order. A refusal is an Error with finished text: kPermission from the key decision,
 * kInvalidInput from the name and count checks. The key decision has a third outcome, success
 * holding an empty optional, which a caller must tell apart from an error because it means the
 * data arrives unencrypted.
 */
#include "core/transfer/receiver/io/receive_checks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/crypto/key_agreement.h"
#include "core/transfer/common/portable_name.h"
#include "core/transfer/receiver/io/log_target.h"

namespace tarnbeck::transfer {

Result<std::optional<crypto::Key32>> resolve_transfer_key(
    const std::optional<crypto::Key32>& static_secret,
    const std::optional<std::string>& sender_public_key, std::string_view transfer_id) {
  // Only an absent key counts as unencrypted; a present but empty string goes on to the checks
  // below.
  if (!sender_public_key) {
    // A receiver that holds a key takes sealed transfers only: every sender of this system
    // seals toward a receiver whose key it knows.
    if (static_secret) {
      return Error(Errc::kPermission,
                   fmt::format("Transfer {} is not end-to-end encrypted, but this receiver "
                               "requires encryption — refusing to receive unencrypted data.",
                               transfer_id));
    }
    return std::optional<crypto::Key32>{};
  }
  if (!static_secret) {
    return Error(Errc::kPermission,
                 fmt::format("Sender provided an E2E key for transfer {}, but this receiver has no "
                             "static key. Re-pair this endpoint to refresh its key.",
                             transfer_id));
  }
  // The salt borrows the bytes of transfer_id, so both ends reach the same key only if they use
  // the same id.
  std::span<const std::uint8_t> salt(reinterpret_cast<const std::uint8_t*>(transfer_id.data()),
                                     transfer_id.size());
  std::optional<crypto::Key32> key =
      crypto::derive_transfer_key(*static_secret, *sender_public_key, salt);
  // Without this refusal the empty optional would be returned as a success, and the caller would
  // read it as permission to receive unencrypted data.
  if (!key) {
    return Error(Errc::kPermission,
                 fmt::format("Failed to derive E2E key for transfer {} — refusing to receive "
                             "unencrypted data. Re-pair this endpoint to refresh its key.",
                             transfer_id));
  }
  EP_LOG_INFO(detail::kReceiverTarget, "[Receiver] E2E encryption active for transfer {}",
              transfer_id);
  return key;
}

Result<void> check_destination_file_name(std::string_view name) {
  if (std::optional<PortableNameError> problem = check_portable_file_name(name, true)) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Filename '{}' is not valid on the destination filesystem: {}", name,
                             problem->to_string()));
  }
  return ok();
}

Result<void> check_chunk_plan(std::uint64_t file_size, std::uint32_t chunk_size,
                              std::uint32_t total_chunks) {
  if (total_chunks == 0) return ok();
  // Comes before the division below, which a chunk size of 0 would break.
  if (chunk_size < kMinReceiveChunkSize) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Invalid chunk plan: chunk size {} is below the minimum of {} bytes",
                             chunk_size, kMinReceiveChunkSize));
  }
  // Adding the remainder's chunk after dividing cannot overflow, unlike rounding file_size up
  // first. 131073 bytes in chunks of 65536 give 2 + 1 = 3. The 64-bit result keeps a count of 2^32
  // from wrapping to 0.
  const std::uint64_t expected =
      file_size == 0 ? 1 : file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  if (expected != total_chunks) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Invalid chunk plan: {} chunks of {} bytes do not cover {} bytes "
                             "(expected {})",
                             total_chunks, chunk_size, file_size, expected));
  }
  return ok();
}

Result<void> check_direct_pack_count(std::uint32_t total_chunks, std::uint64_t file_size,
                                     std::uint64_t file_count) {
  const std::uint64_t floors =
      file_size / kMinReceiveChunkSize + (file_size % kMinReceiveChunkSize != 0 ? 1 : 0);
  // floors <= 2^48, so the doubling cannot overflow.
  const std::uint64_t by_bytes = 2 * floors + 1;
  // 1 MiB gives 16 floors and by_bytes 33, while 5000 empty files give by_bytes 1 and a limit of
  // 5000. An unknown count of 0 leaves by_bytes, which is at least 1.
  const std::uint64_t limit = std::max(by_bytes, file_count);
  if (total_chunks > limit) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Direct-pack total_chunks {} exceeds the {} packs a transfer of {} "
                             "bytes in {} files can take",
                             total_chunks, limit, file_size, file_count));
  }
  return ok();
}

}  // namespace tarnbeck::transfer
