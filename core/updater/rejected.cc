#include "core/updater/rejected.h"

#include <system_error>

#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/base/rfc3339.h"
#include "core/base/utf8.h"
#include "core/codec/codec.h"
#include "core/config/env.h"
#include "core/config/utc_time.h"
#include "core/crypto/crypto_types.h"
#include "platform/files.h"

namespace tarnbeck::updater {

namespace fs = std::filesystem;

EP_ENUM(RejectReason, {kFastCrash, "fast_crash", "FastCrash"},
        {kIntegrityFail, "integrity_fail", "IntegrityFail"},
        {kRollbackTriggered, "rollback_triggered", "RollbackTriggered"});

namespace {

constexpr char kRejectedTarget[] = "tarnbeck::agent";
constexpr char kListFile[] = "rejected.json";
constexpr char kLegacyFile[] = "rejected";
constexpr std::chrono::seconds kLegacyLifetime{604800};

// The file form: timestamps stay text here and are checked when converted.
struct StoredEntry {
  std::string labeled_sha;
  std::optional<std::string> sha256;
  std::string rejected_at;
  RejectReason reason = RejectReason::kFastCrash;
  std::string expires_at;
};
EP_RECORD(StoredEntry, EP_FIELD(labeled_sha, "labeled_sha"),
          EP_FIELD(sha256, "sha256").skip_if_none(), EP_FIELD(rejected_at, "rejected_at"),
          EP_FIELD(reason, "reason"), EP_FIELD(expires_at, "expires_at"));

struct StoredList {
  std::vector<StoredEntry> entries;
};
EP_RECORD(StoredList, EP_FIELD(entries, "entries").defaulted());

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

Result<std::optional<std::string>> program_hash(const fs::path& root, Slot slot,
                                                std::string_view what) {
  fs::path program = slot_binary_path(root, slot);
  if (!metadata_readable(program)) return std::optional<std::string>();
  Result<std::string> bytes = platform::read_file(program);
  if (!bytes) {
    return std::move(bytes).error().wrap(std::string("Failed to read ") + program.string() +
                                         " for rejection " + std::string(what));
  }
  return std::optional<std::string>(sha256_hex(*bytes));
}

}  // namespace

std::string_view reject_reason_text(RejectReason reason) {
  switch (reason) {
    case RejectReason::kFastCrash:
      return "fast_crash";
    case RejectReason::kIntegrityFail:
      return "integrity_fail";
    case RejectReason::kRollbackTriggered:
      return "rollback_triggered";
  }
  return "fast_crash";
}

std::string_view reject_reason_log_name(RejectReason reason) {
  switch (reason) {
    case RejectReason::kFastCrash:
      return "FastCrash";
    case RejectReason::kIntegrityFail:
      return "IntegrityFail";
    case RejectReason::kRollbackTriggered:
      return "RollbackTriggered";
  }
  return "FastCrash";
}

std::chrono::seconds reject_lifetime(RejectReason reason) {
  switch (reason) {
    case RejectReason::kFastCrash:
      return std::chrono::seconds(604800);
    case RejectReason::kIntegrityFail:
      return std::chrono::seconds(259200);
    case RejectReason::kRollbackTriggered:
      return std::chrono::seconds(2592000);
  }
  return std::chrono::seconds(604800);
}

std::string sha256_hex(std::string_view bytes) {
  return crypto::to_lower_hex(crypto::sha256(as_bytes(bytes)));
}

fs::path rejected_list_path(const fs::path& root) { return root / kListFile; }

std::string rejection_time_text(WallTime t) {
  std::string text = config::format_rfc3339_utc(t);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  if (std::size_t pos = text.find('T'); pos != std::string::npos) text[pos] = ' ';
  return text + " UTC";
}

std::string rejected_list_text(const std::vector<RejectedEntry>& entries) {
  StoredList list;
  for (const RejectedEntry& e : entries) {
    list.entries.push_back({e.labeled_sha, e.sha256, config::format_rfc3339_utc(e.rejected_at),
                            e.reason, config::format_rfc3339_utc(e.expires_at)});
  }
  return codec::write_pretty(list);
}

Result<std::vector<RejectedEntry>> parse_rejected_list(std::string_view text) {
  Result<StoredList> list = codec::read<StoredList>(text);
  if (!list) return std::move(list).error();
  std::vector<RejectedEntry> out;
  for (StoredEntry& e : list->entries) {
    std::optional<WallTime> at = config::parse_rfc3339(e.rejected_at);
    std::optional<WallTime> until = config::parse_rfc3339(e.expires_at);
    if (!at || !until) return Error(Errc::kCorrupt, "rejected.json: invalid timestamp");
    out.push_back({std::move(e.labeled_sha), std::move(e.sha256), *at, e.reason, *until});
  }
  return out;
}

Result<void> save_rejected_builds(const fs::path& root, const std::vector<RejectedEntry>& entries) {
  return platform::write_file_atomically(rejected_list_path(root), rejected_list_text(entries),
                                         0644);
}

namespace {

// The slot root's lock for one read-and-rewrite of the list; none when it can't be taken (a
// missing root, where nothing can be written either).
std::optional<platform::FileLock> lock_list(const fs::path& root) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

std::vector<RejectedEntry> load_locked(const fs::path& root, WallTime now) {
  if (!metadata_readable(rejected_list_path(root))) {
    fs::path legacy = root / kLegacyFile;
    if (!metadata_readable(legacy)) return {};
    Result<std::string> text = platform::read_file(legacy);
    if (!text) return {};
    std::vector<RejectedEntry> migrated;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::string_view label = config::trim_white_space(line);
      if (label.empty()) continue;
      migrated.push_back(
          {std::string(label), std::nullopt, now, RejectReason::kFastCrash, now + kLegacyLifetime});
    }
    if (Result<void> saved = save_rejected_builds(root, migrated); !saved) {
      EP_LOG_WARN(kRejectedTarget, "Failed to write migrated rejected.json: {}",
                  saved.error().to_string());
    } else {
      std::error_code ec;
      fs::remove(legacy, ec);
    }
    return migrated;
  }
  Result<std::string> text = platform::read_file(rejected_list_path(root));
  if (!text) return {};
  Result<std::vector<RejectedEntry>> entries = parse_rejected_list(*text);
  if (!entries) return {};
  std::vector<RejectedEntry> kept;
  for (RejectedEntry& e : *entries) {
    if (e.expires_at > now) kept.push_back(std::move(e));
  }
  if (kept.size() != entries->size()) {
    if (Result<void> saved = save_rejected_builds(root, kept); !saved) {
      EP_LOG_WARN(kRejectedTarget, "Failed to compact rejected.json: {}",
                  saved.error().to_string());
    }
  }
  return kept;
}

}  // namespace

std::vector<RejectedEntry> load_rejected_builds(const fs::path& root, WallTime now) {
  std::optional<platform::FileLock> lock = lock_list(root);
  return load_locked(root, now);
}

std::vector<RejectedEntry> load_rejected_builds(const fs::path& root) {
  return load_rejected_builds(root, config::utc_now());
}

Result<void> mark_build_rejected(const fs::path& root, Slot slot, RejectReason reason,
                                 WallTime now) {
  std::string label = read_slot_build(root, slot).value_or("");
  Result<std::optional<std::string>> hash = program_hash(root, slot, "hashing");
  if (!hash) return std::move(hash).error();
  RejectedEntry entry{label, *hash, now, reason, now + reject_lifetime(reason)};
  std::optional<platform::FileLock> lock = lock_list(root);
  std::vector<RejectedEntry> entries = load_locked(root, now);
  entries.push_back(entry);
  if (Result<void> saved = save_rejected_builds(root, entries); !saved) return saved;
  EP_LOG_WARN(kRejectedTarget, "Build {} (sha256={}, reason={}) marked as rejected until {}",
              label.empty() ? std::string("(unknown label)") : label, hash->value_or("?"),
              reject_reason_log_name(reason), rejection_time_text(entry.expires_at));
  return ok();
}

Result<void> mark_build_rejected(const fs::path& root, Slot slot, RejectReason reason) {
  return mark_build_rejected(root, slot, reason, config::utc_now());
}

bool is_build_rejected(const fs::path& root, std::string_view program) {
  std::string hash = sha256_hex(program);
  for (const RejectedEntry& e : load_rejected_builds(root)) {
    if (e.sha256 && *e.sha256 == hash) return true;
  }
  return false;
}

bool is_legacy_rejected(const fs::path& root, std::string_view label) {
  for (const RejectedEntry& e : load_rejected_builds(root)) {
    if (!e.sha256 && e.labeled_sha == label) return true;
  }
  return false;
}

Result<void> unreject_sha256(const fs::path& root, std::string_view hash) {
  std::optional<platform::FileLock> lock = lock_list(root);
  std::vector<RejectedEntry> entries = load_locked(root, config::utc_now());
  std::size_t before = entries.size();
  std::erase_if(entries, [&](const RejectedEntry& e) { return e.sha256 && *e.sha256 == hash; });
  if (entries.size() == before) return ok();
  return save_rejected_builds(root, entries);
}

Result<void> unreject_slot_build(const fs::path& root, Slot slot) {
  Result<std::optional<std::string>> hash = program_hash(root, slot, "cleanup");
  if (!hash) return std::move(hash).error();
  if (!*hash) return ok();
  return unreject_sha256(root, **hash);
}

Result<void> clear_rejected_builds(const fs::path& root) {
  std::optional<platform::FileLock> lock = lock_list(root);
  if (metadata_readable(rejected_list_path(root))) {
    std::error_code ec;
    fs::remove(rejected_list_path(root), ec);
    if (ec) return io_error("remove " + rejected_list_path(root).string(), ec);
  }
  std::error_code ignored;
  fs::remove(root / kLegacyFile, ignored);
  return ok();
}

}  // namespace tarnbeck::updater
