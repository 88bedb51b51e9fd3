/*
 * Converts the replay and task revision maps to and from JSON text and replaces their files on
 * disk. Reading goes through private document records, whose version is checked before the entries
 * move into the unordered maps that callers use. Writing assembles the text by hand, and the save
 * functions pass it to one shared routine that reports any failure as a single error. The revision
 * reader also accepts version 1 and lifts it into the current form.
 */
#include "core/crypto/epk_stores.h"

#include <map>
#include <system_error>

#include "core/crypto/canonical_json.h"
#include "platform/files.h"

namespace tarnbeck::crypto {
namespace fs = std::filesystem;

namespace {

// The documents as read: the maps keep the last value of a repeated key.
struct NonceStoreDoc {
  std::uint8_t version = 0;
  std::map<std::string, std::uint64_t> entries;
};
EP_RECORD_NAMED(NonceStoreDoc, "DurableNonceCache", EP_FIELD(version, "version"),
                EP_FIELD(entries, "entries"));

// The version 2 form: each task id maps to an object, where version 1 below has a bare revision
// number.
struct RevisionStoreDoc {
  std::uint8_t version = 0;
  std::map<std::string, DurableTaskAcceptance> entries;
};
EP_RECORD_NAMED(RevisionStoreDoc, "DurableTaskRevisions", EP_FIELD(version, "version"),
                EP_FIELD(entries, "entries"));

struct LegacyRevisionStoreDoc {
  std::uint8_t version = 0;
  std::map<std::string, std::uint64_t> entries;
};
EP_RECORD_NAMED(LegacyRevisionStoreDoc, "LegacyDurableTaskRevisions", EP_FIELD(version, "version"),
                EP_FIELD(entries, "entries"));

Error unsupported_version(std::uint64_t v) {
  return Error(Errc::kCorrupt, "unsupported store version " + std::to_string(v));
}

// Entries follow the iteration order of an unordered map, so equal maps may give different text;
// compare stores by reading them back. `std::to_string` prints the 8-bit version as a number, not
// as a character.
std::string nonce_store_text(std::uint8_t version, const NonceMap& entries) {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"entries\":{";
  bool first = true;
  for (const auto& [key, at] : entries) {
    if (!first) out.push_back(',');
    first = false;
    // Keys go through the canonical string writer because they may hold characters that JSON must
    // escape, such as a quote.
    append_canonical_string(out, key);
    out.push_back(':');
    out += std::to_string(at);
  }
  out += "}}";
  return out;
}

std::string revision_store_text(std::uint8_t version, const RevisionMap& entries) {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"entries\":{";
  bool first = true;
  for (const auto& [task_id, acceptance] : entries) {
    if (!first) out.push_back(',');
    first = false;
    append_canonical_string(out, task_id);
    out += ":{\"revision\":" + std::to_string(acceptance.revision);
    // An absent optional is left out, not written as null: revision 2 without hash or signer gives
    // {"revision":2}.
    if (acceptance.payload_hash) {
      out += ",\"payloadHash\":";
      append_canonical_string(out, *acceptance.payload_hash);
    }
    if (acceptance.signer_fingerprint) {
      out += ",\"signerFingerprint\":";
      append_canonical_string(out, *acceptance.signer_fingerprint);
    }
    out.push_back('}');
  }
  out += "}}";
  return out;
}

}  // namespace

std::string write_nonce_store(const DurableNonceCache& cache) {
  return nonce_store_text(cache.version, cache.entries);
}

std::string write_task_revision_store(const DurableTaskRevisions& revisions) {
  return revision_store_text(revisions.version, revisions.entries);
}

// The returned cache keeps its default version 1, the only one accepted here.
Result<DurableNonceCache> read_nonce_store(std::string_view text) {
  auto doc = codec::read<NonceStoreDoc>(text);
  if (!doc) return std::move(doc).error();
  if (doc->version != 1) return unsupported_version(doc->version);
  DurableNonceCache cache;
  cache.entries.reserve(doc->entries.size());
  for (auto& [key, at] : doc->entries) cache.entries.emplace(key, at);
  return cache;
}

Result<DurableTaskRevisions> read_task_revision_store(std::string_view text) {
  // The version decides which form the rest is read in.
  auto any = codec::read<nlohmann::json>(text);
  if (!any) return std::move(any).error();
  const auto version = any->is_object() ? any->find("version") : any->end();
  // Looking the version up by name refuses the positional form [2,{}], which the record reader
  // alone would take. The unsigned test refuses "2", 2.0 and -2.
  if (!any->is_object() || version == any->end() || !version->is_number_unsigned()) {
    return Error(Errc::kCorrupt, "store version missing or not a non-negative integer");
  }
  // Kept at 64 bits so that 258 is refused as 258; narrowed to eight bits it would become 2 and
  // pass.
  const std::uint64_t v = version->get<std::uint64_t>();
  DurableTaskRevisions revisions;
  if (v == 1) {
    // The text is parsed a second time as a typed record, which applies the record rules, such as
    // refusing a repeated member.
    auto legacy = codec::read<LegacyRevisionStoreDoc>(text);
    if (!legacy) return std::move(legacy).error();
    revisions.entries.reserve(legacy->entries.size());
    for (auto& [task_id, revision] : legacy->entries) {
      // Version 1 recorded neither hash nor signer, so both stay absent. The result carries
      // version 2, and writing it produces the newer form.
      revisions.entries.emplace(task_id,
                                DurableTaskAcceptance{revision, std::nullopt, std::nullopt});
    }
    return revisions;
  }
  if (v != 2) return unsupported_version(v);
  auto doc = codec::read<RevisionStoreDoc>(text);
  if (!doc) return std::move(doc).error();
  revisions.entries.reserve(doc->entries.size());
  for (auto& [task_id, acceptance] : doc->entries) {
    revisions.entries.emplace(task_id, std::move(acceptance));
  }
  return revisions;
}

// A bare file name has an empty parent, which gives a path relative to the working directory.
fs::path nonce_store_path_for_config(const fs::path& config_file) {
  return config_file.parent_path() / kNonceStoreFileName;
}

fs::path task_revision_store_path(const fs::path& nonce_store) {
  return nonce_store.parent_path() / kTaskRevisionStoreFileName;
}

namespace {

EpkResult<void> replace_file_durably(const fs::path& path, std::string_view data) {
  const fs::path dir = path.parent_path();
  // An empty parent means the working directory, so there is nothing to create.
  if (!dir.empty()) {
    std::error_code ec;
    // Only a missing directory is created (owner-only); an existing configuration directory
    // keeps the mode it was given.
    if (!fs::exists(dir, ec)) {
      // A directory that is simply missing leaves `ec` clear. A set `ec` means its state could not
      // be determined, and the save fails without trying to create it.
      if (ec || !platform::ensure_directory(dir, 0700)) {
        return std::unexpected(EpkError::kReplayStoreUnavailable);
      }
    }
  }
  // A parent that exists but is a regular file passes the check above and fails here.
  if (!platform::write_file_atomically(path, data, 0600)) {
    return std::unexpected(EpkError::kReplayStoreUnavailable);
  }
  return {};
}

}  // namespace

// Takes the bare map and fixes the version at 1, whereas `write_nonce_store` writes whatever
// version its record holds.
EpkResult<void> save_nonce_store(const fs::path& path, const NonceMap& entries) {
  return replace_file_durably(path, nonce_store_text(1, entries));
}

EpkResult<void> save_task_revision_store(const fs::path& path, const RevisionMap& entries) {
  return replace_file_durably(path, revision_store_text(2, entries));
}

}  // namespace tarnbeck::crypto
