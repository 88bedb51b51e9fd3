#include "core/transfer/receiver/io/receive_checks.h"

#include <array>
#include <cctype>
#include <span>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/crypto/key_agreement.h"
#include "core/transfer/receiver/io/log_target.h"

namespace tarnbeck::transfer {
namespace {

bool is_reserved_device_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view r : kPlain) {
    if (ascii_iequals(stem, r)) return true;
  }
  if (stem.size() == 4 &&
      (ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '1' && stem[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

Result<std::optional<crypto::Key32>> resolve_transfer_key(
    const std::optional<crypto::Key32>& static_secret,
    const std::optional<std::string>& sender_public_key, std::string_view transfer_id) {
  if (!sender_public_key) return std::optional<crypto::Key32>{};
  if (!static_secret) {
    return Error(Errc::kPermission,
                 fmt::format("Sender provided an E2E key for transfer {}, but this receiver has no "
                             "static key. Re-pair this endpoint to refresh its key.",
                             transfer_id));
  }
  std::span<const std::uint8_t> salt(reinterpret_cast<const std::uint8_t*>(transfer_id.data()),
                                     transfer_id.size());
  std::optional<crypto::Key32> key =
      crypto::derive_transfer_key(*static_secret, *sender_public_key, salt);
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

std::optional<std::string> check_portable_file_name(std::string_view name) {
  if (name.empty()) return "file name is empty";
  if (name.size() >= 256) return "file name is 256 bytes or longer";
  for (char c : name) {
    if (c == '\0') return "file name contains a NUL character";
    if (c == '/' || c == '\\') return "file name contains a path separator";
  }
  std::string_view stem = name.substr(0, name.find('.'));
  if (is_reserved_device_stem(stem)) {
    return "file name '" + std::string(stem) + "' is a reserved device name";
  }
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32) return "file name contains a control character";
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return std::string("file name contains the character '") + c + "'";
    }
  }
  if (name.back() == ' ' || name.back() == '.') return "file name ends with a space or a dot";
  return std::nullopt;
}

Result<void> check_destination_file_name(std::string_view name) {
  if (std::optional<std::string> problem = check_portable_file_name(name)) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Filename '{}' is not valid on the destination filesystem: {}", name,
                             *problem));
  }
  return ok();
}

Result<void> check_chunk_plan(std::uint64_t file_size, std::uint32_t chunk_size,
                              std::uint32_t total_chunks) {
  if (total_chunks == 0) return ok();
  if (chunk_size < kMinReceiveChunkSize) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Invalid chunk plan: chunk size {} is below the minimum of {} bytes",
                             chunk_size, kMinReceiveChunkSize));
  }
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

}  // namespace tarnbeck::transfer
