/*
 * Turns sync paths into local paths, compares them as text and keeps backups of losing files.
 * split_sync_path is the gate: join_sync_path builds only from its result, resolve_local_sync_path
 * from the join, and backup_conflict_copy starts from the resolved path. Resolving follows links
 * when it looks for a file, whereas the backup reopens the path through a confined directory
 * handle before it reads or writes. The only shared state is the backup counter.
 */
#include "core/sync/files/sync_path.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <span>

#include "core/base/log.h"
#include "core/base/unicode_text.h"
#include "core/base/utf8.h"
#include "core/sync/files/source_walker.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

// Starts at 0 in each process, so after a restart a number can meet a name already on disk; the
// creation loop in backup_conflict_copy deals with that.
std::atomic<std::uint64_t> g_backup_counter{0};

Error invalid(std::string text) { return Error(Errc::kInvalidInput, std::move(text)); }

// A link whose target is missing counts as absent.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

Result<SplitSyncPath> split_sync_path(std::string_view path) {
  const std::string quoted(path);
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return invalid("Invalid sync path: " + quoted);
  }
  if (path.front() == '/') return invalid("Invalid sync path component in " + quoted);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  // The end of the text counts as a last separator, which moves start to size + 1 and ends the
  // loop. For "a/" the round at start == size sees an empty part and skips it.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    // A "." vanishes only after a first component: "a/./b" gives "a/b", but "./a" reaches the
    // refusal below.
    if (part == "." && !first) continue;
    first = false;
    if (part == "." || part == "..") return invalid("Invalid sync path component in " + quoted);
    parts.push_back(part);
  }
  if (parts.empty()) return invalid("Sync path has no file name: " + quoted);
  SplitSyncPath out;
  out.name = std::string(parts.back());
  // Writing i + 1 < size stops before the last part, which is the name, without subtracting from
  // an unsigned size.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!out.parent.empty()) out.parent += '/';
    out.parent += parts[i];
  }
  return out;
}

// The split refuses a leading "/", which matters here: appending an absolute path with /= would
// replace the root instead of extending it.
Result<fs::path> join_sync_path(const fs::path& root, std::string_view path) {
  EP_ASSIGN_OR_RETURN(SplitSyncPath split, split_sync_path(path));
  fs::path out = root;
  if (!split.parent.empty()) out /= split.parent;
  out /= split.name;
  return out;
}

Result<fs::path> resolve_local_sync_path(const fs::path& root, std::string_view path) {
  EP_ASSIGN_OR_RETURN(fs::path first, join_sync_path(root, path));
  if (exists_following_links(first)) return first;
  const std::string decomposed = normalize_nfd(path);
  // Equal forms, as with plain ASCII, need no second look at the disk.
  if (decomposed == path) return first;
  EP_ASSIGN_OR_RETURN(fs::path second, join_sync_path(root, decomposed));
  if (exists_following_links(second)) return second;
  return first;
}

bool is_same_or_descendant(std::string_view path, std::string_view base) {
  if (path == base) return true;
  // The length test comes first so that the index is in range. The "/" test keeps "ab" from
  // counting as below "a".
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

std::vector<CollisionPair> find_case_collisions(const std::vector<std::string>& paths,
                                                std::size_t limit) {
  // Maps each lower-case form to the spelling met first. Later spellings are paired with that one
  // only, not with each other.
  std::map<std::string, std::string> seen;
  std::set<std::pair<std::string, std::string>> reported;
  std::vector<CollisionPair> out;
  for (const std::string& path : paths) {
    std::string_view cur = path;
    for (;;) {
      auto [it, inserted] = seen.try_emplace(unicode_lower(cur), std::string(cur));
      // The same spelling met again is no collision; this is the usual case for a directory shared
      // by many paths.
      if (!inserted && it->second != cur && out.size() < limit) {
        auto key = std::make_pair(it->second, std::string(cur));
        if (reported.insert(key).second) out.push_back(CollisionPair{key.first, key.second});
      }
      // Goes on with the parent directory, so "Docs/Report.txt" is followed by "Docs".
      std::size_t slash = cur.rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      cur = cur.substr(0, slash);
    }
  }
  return out;
}

Result<void> backup_conflict_copy(const fs::path& root, std::string_view path) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock set before 1970 gives 0, so the name never holds a negative number.
  return backup_conflict_copy(root, path, now < 0 ? 0 : now, nullptr);
}

Result<void> backup_conflict_copy(const fs::path& root, std::string_view path,
                                  std::int64_t now_secs, fs::path* made) {
  const std::string quoted(path);
  Result<fs::path> target = resolve_local_sync_path(root, path);
  if (!target) {
    return invalid("conflict backup invalid path " + quoted + ": " + target.error().message);
  }
  // Keeps the code and cause, so callers can still tell errors apart after the text is extended.
  auto failed = [&](const Error& e) {
    return Error(e.code, "conflict backup failed for " + quoted + ": " + e.message, e.cause);
  };
  // The target below the root, opened one component at a time without following links.
  const fs::path relative = target->lexically_relative(root);
  Result<platform::ConfinedDir> top = platform::ConfinedDir::open(root);
  if (!top) return failed(top.error());
  Result<platform::ConfinedDir> dir = top->open_dir(relative.parent_path());
  if (!dir) {
    if (dir.error().code == Errc::kNotFound) return ok();
    return failed(dir.error());
  }
  const std::string name = relative.filename().native();
  Result<platform::EntryInfo> info = dir->entry_status(name);
  if (!info || info->type != platform::EntryType::kRegular) return ok();
  Result<platform::ConfinedFile> source = dir->open_file(name);
  if (!source) return failed(source.error());
  // The mode is taken from the opened file, so it belongs to the same file as the bytes copied,
  // even if the name is replaced meanwhile.
  Result<platform::EntryInfo> source_info = source->status();
  if (!source_info) return failed(source_info.error());
  // The walker skips names that are not UTF-8, so a backup keeping such a name would never be
  // synced.
  const std::string base = is_valid_utf8(name) ? name : "file";
  std::string backup_name;
  platform::ConfinedFile copy;
  // The backup keeps the file's permission bits but not its set-user-ID and set-group-ID bits
  // (06000): it belongs to the agent, not to the file's owner, and would run as the agent (root).
  constexpr std::uint32_t kSetIdBits = 06000;
  const std::uint32_t mode = source_info->mode & ~kSetIdBits;
  // Creation fails when the name exists, so nothing is overwritten; each clash takes the next
  // number, and any other error ends the loop.
  for (;;) {
    const std::uint64_t n = g_backup_counter.fetch_add(1);
    backup_name = base + ".sync-conflict-" + std::to_string(now_secs) + "-" + std::to_string(n);
    Result<platform::ConfinedFile> created = dir->create_file(backup_name, mode);
    if (created) {
      copy = std::move(*created);
      break;
    }
    if (!platform::is_already_exists(created.error())) return failed(created.error());
  }
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    Result<std::size_t> got = source->read(buffer);
    // A read error is turned into a write result, so both kinds of failure share the one clean-up
    // below.
    Result<void> wrote = got ? copy.write_all(std::span<const std::uint8_t>(buffer.data(), *got))
                             : Result<void>(got.error());
    if (!wrote) {
      (void)dir->remove_file(backup_name);
      return failed(wrote.error());
    }
    if (*got == 0) break;
  }
  // Created under the process's creation mask, which may have taken bits the file has.
  if (Result<void> kept = copy.set_mode(mode); !kept) {
    (void)dir->remove_file(backup_name);
    return failed(kept.error());
  }
  const fs::path full = target->parent_path() / backup_name;
  EP_LOG_INFO(kSyncLogTarget, "[Sync] Conflict: backed up losing copy {} → {}", quoted,
              utf8_lossy(full.native()));
  // Written only here, so a caller's path stays untouched when there was nothing to keep or the
  // backup failed.
  if (made != nullptr) *made = full;
  return ok();
}

}  // namespace tarnbeck::sync
