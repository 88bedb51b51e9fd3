/*
 * Keeps the receiver's clock, bounds the byte counts of chunks still in flight, and derives
 * temporary names from transfer ids. Activity stamps are seconds since a base private to this
 * process, so they compare only with other monotonic_now_secs() values. note_chunk_bytes() shares
 * the partial_bytes mutex with mark_chunk_received() and received_bytes() in chunk_io.cc, which
 * move an entry into bytes_done and add the entries up. Names that must be found again go through
 * transfer_file_id(); unique_temp_path() draws a random suffix instead.
 */
#include "core/transfer/receiver/io/chunk_accounting.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>

#include "core/base/blake3_hasher.h"
#include "platform/machine_facts.h"

namespace tarnbeck::transfer {
namespace {

// A function-local static is initialised once even when several threads make the first call, so
// all of them measure from one instant.
SteadyTime clock_base() {
  static const SteadyTime base = std::chrono::steady_clock::now();
  return base;
}

// Length of the UTF-8 sequence starting with |lead|, or 1 for a byte that cannot start one
// (each such byte counts as one character and is replaced).
std::size_t utf8_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading one bits give the length: 0xE2 >> 4 is 0xE, so a sequence starting with that byte
  // has 3 bytes.
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 1;
  // A sequence cut off by the end of the text counts as a single byte. This test also keeps s[i +
  // k] below in bounds.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::chrono::nanoseconds monotonic_now() {
  // The base is read before now; in the other order the very first call would find now earlier
  // than the base.
  SteadyTime base = clock_base();
  SteadyTime now = std::chrono::steady_clock::now();
  if (now < base) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - base);
}

std::uint64_t monotonic_now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(monotonic_now()).count());
}

void stamp_transfer_activity(ReceiveFile& state) {
  state.last_activity_secs.store(monotonic_now_secs(), std::memory_order_relaxed);
}

void touch_transfer_activity(ReceiveFile& state) {
  stamp_transfer_activity(state);
  state.first_data_at.set_if_unset(std::chrono::steady_clock::now());
}

std::uint64_t expected_chunk_length(std::uint64_t file_size, std::uint32_t chunk_size,
                                    std::uint32_t index) {
  // index * chunk_size fits 64 bits (both are at most 32 bits wide).
  std::uint64_t start = static_cast<std::uint64_t>(index) * chunk_size;
  // Tested before the subtraction, which would otherwise wrap. With file_size 10 and chunk_size 4,
  // index 2 starts at 8 and gives 2, while index 3 starts at 12 and gives 0.
  if (start >= file_size) return 0;
  return std::min<std::uint64_t>(chunk_size, file_size - start);
}

void note_chunk_bytes(ReceiveFile& state, std::uint32_t chunk_index, std::uint64_t bytes_so_far) {
  stamp_transfer_activity(state);
  if (chunk_index >= state.received.size()) return;
  std::lock_guard lock(state.partial_bytes.mu);
  // Read under the lock: mark_chunk_received() sets the flag before it takes this mutex to erase
  // the entry, so a late call cannot bring back an entry whose bytes are already in bytes_done.
  if (state.received[chunk_index].load() == kChunkRecorded) return;
  std::uint64_t v =
      std::min(bytes_so_far, expected_chunk_length(state.file_size, state.chunk_size, chunk_index));
  std::uint64_t& entry = state.partial_bytes.value[chunk_index];
  entry = std::max(entry, v);
}

std::string sanitize_id64(std::string_view identifier) {
  std::string out;
  std::size_t chars = 0;
  // The limit counts characters while i moves by bytes: "é/1" is 4 bytes but 3 characters, and
  // becomes "__1".
  for (std::size_t i = 0; i < identifier.size() && chars < 64; ++chars) {
    char c = identifier[i];
    std::size_t n = utf8_length(identifier, i);
    bool keep = n == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? c : '_');
    i += n;
  }
  return out;
}

std::string transfer_file_id(std::string_view transfer_id) {
  constexpr std::size_t kMaxPlain = 64;
  constexpr std::size_t kPrefix = 31;
  constexpr std::size_t kDigestHex = 32;
  const bool plain = !transfer_id.empty() && transfer_id.size() <= kMaxPlain &&
                     std::all_of(transfer_id.begin(), transfer_id.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-';
                     });
  if (plain) return std::string(transfer_id);
  std::string prefix = sanitize_id64(transfer_id);
  // sanitize_id64 gives one ASCII byte per character, so the cut keeps whole characters.
  if (prefix.size() > kPrefix) prefix.resize(kPrefix);
  // The parts add up to at most 31 + 1 + 32 = 64 characters. The empty id has an empty prefix and
  // yields "_" and 32 digits.
  return prefix + "_" + blake3_hex(blake3(transfer_id)).substr(0, kDigestHex);
}

TempPaths temp_paths_for(const std::filesystem::path& dir, std::string_view transfer_id,
                         std::string_view file_name) {
  // With id "a1" and name "x.bin" the paths end in ".a1.x.bin.tmp" and ".a1.x.bin.progress".
  std::string base = "." + transfer_file_id(transfer_id) + "." + std::string(file_name);
  return TempPaths{dir / (base + ".tmp"), dir / (base + ".progress")};
}

std::string bundle_staging_name(std::string_view transfer_id) {
  return ".tb-" + transfer_file_id(transfer_id) + ".tmp";
}

std::filesystem::path unique_temp_path(const std::filesystem::path& dir, std::string_view name) {
  std::array<std::uint8_t, 4> bytes{};
  if (!platform::secure_random_bytes(bytes)) {
    // The system's random source is unavailable: fall back to the library's generator; the
    // name only has to differ from other one-off files, it guards nothing.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  }
  // The first 8 characters of a version-4 UUID text are its first 4 bytes in lower-case hex;
  // the version bits live later in the UUID, so these are random as drawn.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (std::uint8_t b : bytes) {
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 0xF]);
  }
  return dir / ("." + std::string(name) + "." + suffix + ".tarnbeck-tmp");
}

bool is_sync_transfer_id(std::string_view identifier) { return identifier.starts_with("sync-"); }

std::uint32_t chunk_count_for(std::uint64_t file_size, std::uint32_t requested_total,
                              std::uint32_t chunk_size) {
  if (requested_total == 0) return 0;
  if (file_size == 0) return 1;
  std::uint64_t c = std::max<std::uint32_t>(chunk_size, 1);
  // Rounding up by the remainder avoids the overflow that adding c - 1 first could cause. 10 bytes
  // in chunks of 4 give 2 + 1 = 3.
  return static_cast<std::uint32_t>(file_size / c + (file_size % c != 0 ? 1 : 0));
}

bool progress_due(std::optional<SteadyTime>& last_progress_at, SteadyTime now) {
  if (last_progress_at) {
    // A now earlier than the last stamp counts as no time passed, so the gate stays shut. At 249
    // ms it is still shut, at 250 ms it opens.
    SteadyTime::duration since =
        now > *last_progress_at ? now - *last_progress_at : SteadyTime::duration::zero();
    if (since < std::chrono::milliseconds(250)) return false;
  }
  last_progress_at = now;
  return true;
}

}  // namespace tarnbeck::transfer
