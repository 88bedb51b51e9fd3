/*
 * Tracks which chunk indexes were sealed under one key, with the digest and the chunk and frame
 * sizes used, so that a nonce is not reused for different content. A caller asks claim() before
 * sealing a chunk. The first claim runs open_locked(), which settles on memory only,
 * journal-backed, or a state in which claims are refused because earlier use of the key cannot be
 * established. In journal mode a new claim reaches the file through persist_locked() before
 * claim() reports success. The mutex taken in claim() covers all of this state.
 */
#include "core/transfer/backends/object_store/seal_ledger.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/hex.h"
#include "core/base/log.h"
#include "platform/files.h"

namespace tarnbeck::transfer {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kLogTarget[] = "tarnbeck_core::transfer::r2_backend";
constexpr char kMember[] = "sealedChunks";

Error refused(std::string text) { return Error(Errc::kInvalidInput, std::move(text)); }

// Negative numbers, fractions and strings give nullopt, as does anything over 32 bits: 4294967295
// passes, 4294967296 does not.
std::optional<std::uint32_t> read_u32(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Only lowercase hex is accepted because claim() compares digests as text, where "AB" and "ab"
// would count as different content.
bool is_digest(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The journal file as a JSON object, or nothing when it is missing. kCorrupt when it is not an
// object; kIo when it cannot be read.
Result<std::optional<Json>> read_journal(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    if (text.error().code == Errc::kNotFound) return std::optional<Json>();
    return std::move(text.error());
  }
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check turns into kCorrupt.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error(Errc::kCorrupt, "not a JSON object: " + path.string());
  }
  return std::optional<Json>(std::move(doc));
}

// Whether the journal holds |key| as its "fileKeyHex".
bool holds_key(const Json& doc, const crypto::Key32& key) {
  auto it = doc.find("fileKeyHex");
  if (it == doc.end() || !it->is_string()) return false;
  auto bytes = hex_decode(it->get_ref<const std::string&>());
  if (!bytes || bytes->size() != key.size()) return false;
  return constant_time_equal(ByteSpan(*bytes), ByteSpan(key.data(), key.size()));
}

}  // namespace

// Hashes the frame digests in sequence, so the result depends on their order as well as their
// values.
std::string chunk_print_digest(std::span<const Blake3Digest> frame_digests) {
  Blake3Hasher hasher;
  for (const auto& d : frame_digests) hasher.update(std::span<const std::uint8_t>(d));
  return blake3_hex(hasher.finalize());
}

SealLedger::SealLedger(const crypto::Key32& key, std::optional<SealKeyJournal> journal)
    : key_(key), journal_(std::move(journal)) {}

SealLedger::~SealLedger() { crypto::secure_zero(key_); }

// Needs mu_ held and runs once, since every path leaves kUnopened. Memory mode is set first so
// that the early returns for a ledger without a journal, or for a new key the journal lacks, end
// there.
void SealLedger::open_locked() {
  mode_ = Mode::kMemory;
  if (!journal_) return;
  const bool recovered = !journal_->key_is_new;
  // The reason is a clause that claim() places after "was used before and", so it has to read on
  // from those words.
  auto unknown = [this](std::string why) {
    mode_ = Mode::kUnknownUse;
    unknown_use_reason_ = std::move(why);
  };

  auto loaded = read_journal(journal_->path);
  if (!loaded || !*loaded || !holds_key(**loaded, key_)) {
    // A new key that the journal does not hold can never be handed out again: memory suffices.
    if (recovered) unknown("its journal no longer holds it");
    return;
  }
  Json& doc = **loaded;
  auto member = doc.find(kMember);
  if (member == doc.end()) {
    if (recovered) {
      unknown("its journal holds no record of what it sealed");
      return;
    }
    // Nothing is sealed yet: the empty record goes in first, so that a later run reading this
    // key back knows it was bound from the start.
    mode_ = Mode::kJournal;
    if (auto written = persist_locked(); !written) {
      EP_LOG_WARN(kLogTarget, "[R2Backend] Could not record sealed chunks in {}: {}",
                  journal_->path.string(), written.error().to_string());
      mode_ = Mode::kMemory;
    }
    return;
  }

  const Json& record = *member;
  auto bad = [&] { unknown("its journal's record of sealed chunks is unreadable"); };
  if (!record.is_object()) return bad();
  auto cs = record.find("chunkSize");
  auto fs = record.find("frameSize");
  auto digests = record.find("digests");
  if (cs == record.end() || fs == record.end() || digests == record.end() ||
      !digests->is_object()) {
    return bad();
  }
  // The sizes are both null before the first claim and both numbers afterwards. Digests alongside
  // null sizes contradict that, so such a record is rejected too.
  if (cs->is_null() != fs->is_null()) return bad();
  if (!cs->is_null()) {
    chunk_size_ = read_u32(*cs);
    frame_size_ = read_u32(*fs);
    if (!chunk_size_ || !frame_size_ || *frame_size_ == 0) return bad();
  } else if (!digests->empty()) {
    return bad();
  }
  for (const auto& [name, value] : digests->items()) {
    std::uint32_t index = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
    // Each index has one accepted spelling: "7" and "0" pass, while "07", "7x", "-1" and
    // "4294967296" fail. Without the leading-zero rule, "7" and "07" would land on the same entry
    // and one digest would replace the other.
    if (ec != std::errc() || end != name.data() + name.size() || name.empty() ||
        (name.size() > 1 && name[0] == '0') || !is_digest(value)) {
      digests_.clear();
      return bad();
    }
    digests_[index] = value.get<std::string>();
  }
  mode_ = Mode::kJournal;
}

// Rereads the file and replaces just the record, which keeps the journal's other members. Success
// does not always mean a write took place: when the key is gone, the mode falls back to kMemory
// and the result is still ok.
Result<void> SealLedger::persist_locked() {
  auto loaded = read_journal(journal_->path);
  if (!loaded) return std::move(loaded.error());
  if (!*loaded || !holds_key(**loaded, key_)) {
    // The journal was removed or now holds another key: ours can no longer be read back.
    mode_ = Mode::kMemory;
    return ok();
  }
  Json record = Json::object();
  record["chunkSize"] = chunk_size_ ? Json(*chunk_size_) : Json(nullptr);
  record["frameSize"] = frame_size_ ? Json(*frame_size_) : Json(nullptr);
  Json digests = Json::object();
  for (const auto& [index, digest] : digests_) digests[std::to_string(index)] = digest;
  record["digests"] = std::move(digests);
  Json& doc = **loaded;
  doc[kMember] = std::move(record);
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::strict);
  // The journal contains the key in hex, so the file is readable and writable by its owner alone.
  return platform::write_file_atomically(journal_->path, text, 0600);
}

// Seal only after this returns ok. Claiming index 4 with digest A succeeds, repeating it succeeds
// without another write, and claiming index 4 with digest B is refused.
Result<void> SealLedger::claim(std::uint32_t chunk_size, std::uint32_t frame_size,
                               std::uint32_t index, const std::string& digest) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kUnopened) open_locked();
  if (mode_ == Mode::kUnknownUse) {
    return refused(fmt::format(
        "Chunk {}: the transfer's sealing key was used before and {}; refusing to seal with it "
        "again (restart the transfer to seal under a fresh key)",
        index, unknown_use_reason_));
  }
  // Both sizes are set and reset together, so a present chunk size implies a present frame size.
  if (chunk_size_ && (*chunk_size_ != chunk_size || *frame_size_ != frame_size)) {
    return refused(fmt::format(
        "Chunk {}: chunk size {} and frame size {} differ from the {} and {} the transfer's key "
        "sealed with; refusing to seal again under the same nonces",
        index, chunk_size, frame_size, *chunk_size_, *frame_size_));
  }
  if (auto it = digests_.find(index); it != digests_.end()) {
    if (it->second == digest) return ok();
    return refused(
        fmt::format("Chunk {} changed since it was first sealed; refusing to seal it again under "
                    "the same nonces",
                    index));
  }

  // Remembers whether this call is the one fixing the sizes, so that a failed write undoes no more
  // than this call added.
  const bool had_geometry = chunk_size_.has_value();
  chunk_size_ = chunk_size;
  frame_size_ = frame_size;
  // Goes in before persisting, because persist_locked() writes out whatever digests_ holds.
  digests_.emplace(index, digest);
  if (mode_ != Mode::kJournal) return ok();
  auto written = persist_locked();
  if (!written) {
    // The caller gets an error and must not seal, so the entry is withdrawn. Left in place, it
    // would let a retry with the same digest return ok with nothing in the journal.
    digests_.erase(index);
    if (!had_geometry) {
      chunk_size_.reset();
      frame_size_.reset();
    }
    return Error(Errc::kIo, fmt::format("Failed to record sealed chunk {} in the transfer's "
                                        "sealing-key journal: {}",
                                        index, written.error().to_string()));
  }
  return ok();
}

}  // namespace tarnbeck::transfer
