/*
 * Turns the source paths of a transfer task into the list of files to send, plans concurrency and
 * chunk size for an object-store upload, and after a move deletes the sources that were sent. A
 * path is first reduced to normal components beneath the share, then looked up through the share's
 * open directory handle, which yields the identity and size of a file. Those values travel with
 * the item, and delete_move_sources compares them with what is on disk before it removes a file.
 * Failures are returned as values, with a flag on those that waiting would not cure.
 */
#include "core/tasks/send_item_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/transfer/sender/send_folder.h"
#include "platform/confined_dir.h"
#include "platform/dir_walker.h"
#include "platform/folder_access.h"

namespace tarnbeck::tasks {

namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck_agent::tasks";

// |text| without its leading "/" as a relative path of normal components; none when a
// component is "." or ".." or the rest starts with a drive ("C:x"), or when it holds NUL (the
// system would read the name only up to it, so "a.txt\0.pdf" would reach "a.txt"). Empty
// components ("a//b", a trailing "/") are dropped.
std::optional<fs::path> normal_relative(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  // This runs after the leading slashes are gone, so "/C:x" is caught as well as "C:x".
  if (starts_with_drive(text)) return std::nullopt;
  fs::path out;
  for (const fs::path& part : fs::path(std::string(text))) {
    const std::string s = part.string();
    if (s.empty()) continue;
    // A ".." is refused, not resolved: "a/../b" fails although it would end up inside the share.
    if (s == "." || s == ".." || part.is_absolute()) return std::nullopt;
    out /= part;
  }
  // The result is empty for "" or "/" and then means the share folder itself. resolve_beneath
  // accepts that, while resolve_move_sources refuses it.
  return out;
}

constexpr char kNotReadableText[] = "Path is not readable by the operator's account";

// The share's canonical folder and its open handle, read on behalf of the share's reader.
struct OpenShare {
  fs::path root;
  platform::ConfinedDir dir;
};

// The root is made canonical before it is opened, and the paths handed out are built on that form.
// delete_move_sources depends on this when it strips the root from the paths of sent items by text
// alone.
Expected<OpenShare, GatherError> open_share(const fs::path& share_root, Reader reader) {
  auto canonical = platform::canonical_path(share_root);
  if (!canonical) {
    return std::unexpected(GatherError{
        fmt::format("share folder {}: {}", share_root.string(), canonical.error().message)});
  }
  auto dir = platform::ConfinedDir::open(*canonical);
  if (!dir) {
    return std::unexpected(
        GatherError{fmt::format("share folder {}: {}", canonical->string(), dir.error().message)});
  }
  dir->read_as(std::move(reader));
  return OpenShare{*canonical, std::move(*dir)};
}

// One source path resolved beneath the share.
struct Resolved {
  fs::path local;
  bool is_dir = false;
  bool missing = false;  // nothing there (or its metadata could not be read)
  bool absent = false;   // nothing there at all
  std::string failure;   // with |missing|: the system's text of what went wrong
  std::uint64_t size = 0;
  std::optional<platform::FileIdentity> identity;  // of a file, or of a folder that was opened
};

// A failed status gives no identity instead of an error, so the folder is still passed on, only
// without a value to compare.
std::optional<platform::FileIdentity> identity_of(const platform::ConfinedDir& dir) {
  auto info = dir.status();
  if (!info) return std::nullopt;
  return platform::FileIdentity{info->device, info->inode};
}

// There are three outcomes. A path that is refused (it leaves the share, is a link, or is closed
// to the reader) is an error; a source that is not there, or whose metadata cannot be read, is a
// result with |missing| set; anything else is a found file or folder. Callers must look at
// |missing| before they use the size or the identity.
Expected<Resolved, GatherError> resolve_beneath(const OpenShare& share, std::string_view text) {
  auto rel = relative_source_path(text);
  if (!rel) return std::unexpected(GatherError{rel.error(), true});
  Resolved r;
  r.local = rel->empty() ? share.root : share.root / *rel;
  // The share folder has no name to look up in a parent, and its handle is already open, so it is
  // answered from that handle.
  if (rel->empty()) {
    r.is_dir = true;
    r.identity = identity_of(share.dir);
    return r;
  }
  // The parent is opened beneath the share's handle and the last component is looked up in it, so
  // the later steps work on that one directory even if the path to it is renamed meanwhile.
  auto parent = share.dir.open_dir(rel->parent_path());
  // A folder on the way that the reader could not search.
  if (!parent && share.dir.reader() && parent.error().code == Errc::kPermission) {
    return std::unexpected(GatherError{fmt::format("{}: {}", text, kNotReadableText), true});
  }
  if (!parent) {
    // Only a component that is not there makes the source missing; a link or a file on the way
    // (ELOOP, ENOTDIR) is refused.
    if (parent.error().cause == std::errc::no_such_file_or_directory) {
      r.missing = true;
      r.absent = true;
      r.failure = parent.error().message;
      return r;
    }
    return std::unexpected(GatherError{fmt::format("{}: {}", text, parent.error().message), true});
  }
  const std::string name = rel->filename().string();
  auto info = parent->entry_status(name);
  if (!info) {
    r.missing = true;
    // Other errors here, such as a failed metadata read, leave |absent| false: the source may
    // exist, so it must not be reported as gone.
    r.absent = info.error().cause == std::errc::no_such_file_or_directory;
    r.failure = info.error().message;
    return r;
  }
  // An entry there that the reader could not read (a folder: list) is refused as it is named.
  if (share.dir.reader() && info->type != platform::EntryType::kSymlink &&
      !platform::may_read_entry(*share.dir.reader(), r.local)) {
    return std::unexpected(GatherError{fmt::format("{}: {}", text, kNotReadableText), true});
  }
  switch (info->type) {
    case platform::EntryType::kSymlink:
      return std::unexpected(
          GatherError{fmt::format("{} is a link; links are not followed", text), true});
    case platform::EntryType::kDirectory: {
      auto opened = parent->open_dir(name);
      if (!opened) {
        return std::unexpected(
            GatherError{fmt::format("{}: {}", text, opened.error().message), true});
      }
      r.is_dir = true;
      r.identity = identity_of(*opened);
      return r;
    }
    case platform::EntryType::kRegular: {
      // Unlike the refusals around it, a file that is there but does not open is returned without
      // the flag, so it is not marked as beyond waiting.
      auto file = parent->open_file(name);
      if (!file)
        return std::unexpected(GatherError{fmt::format("{}: {}", text, file.error().message)});
      // Identity and size come from the opened file, not from the entry status above, so both
      // describe one and the same file even if the name was given to another in between.
      auto id = file->identity();
      auto status = file->status();
      if (!id || !status) {
        r.missing = true;
        r.failure = !id ? id.error().message : status.error().message;
        return r;
      }
      r.identity = *id;
      r.size = status->size;
      return r;
    }
    case platform::EntryType::kOther:
      break;
  }
  return std::unexpected(
      GatherError{fmt::format("{} is not a regular file or folder", text), true});
}

// The bundle name of |local|: its last component, "file"/"folder" when it has none.
Expected<std::string, GatherError> bundle_name(const fs::path& local, std::string_view kind) {
  std::string name = local.filename().string();
  if (name.empty()) return std::string(kind);
  // An invalid name is refused instead of repaired; the lossy text serves only the message.
  // Sending a repaired name would give the file a name it does not have at the source.
  if (!is_valid_utf8(name)) {
    return std::unexpected(
        GatherError{fmt::format("Non-UTF-8 {} name cannot be sent safely in a bundle manifest: {}",
                                kind, utf8_lossy(local.native()))});
  }
  return name;
}

std::string too_many(std::uint64_t count, std::uint64_t limit) {
  return fmt::format("Too many files in one transfer ({}+). Select at most {} files.", count,
                     limit);
}

// The folder |local| as checked (|checked|: its identity then), listed.
Expected<std::vector<transfer::SendItem>, GatherError> list_folder(
    const fs::path& local, std::uint64_t limit, std::optional<platform::FileIdentity> checked,
    Reader reader) {
  auto name = bundle_name(local, "folder");
  if (!name) return std::unexpected(name.error());
  // The identity from the earlier check goes along, so that the listing can be tied to the folder
  // that was checked and not just to its path.
  auto files = transfer::send_folder(local, *name, limit, checked, std::move(reader));
  if (!files) {
    return std::unexpected(
        GatherError{files.error().message, platform::is_not_readable_by_reader(files.error())});
  }
  if (files->empty()) {
    // SendAttempts treats this exact text as a terminal error, so the wording is part of the retry
    // policy and cannot be changed on its own.
    return std::unexpected(GatherError{"Nothing to transfer: the folder contains no files"});
  }
  return std::move(*files);
}

}  // namespace

Expected<fs::path, std::string> relative_source_path(std::string_view text) {
  auto rel = normal_relative(text);
  if (!rel) return std::unexpected(fmt::format("source path {} leaves the share", text));
  return std::move(*rel);
}

// Returns |name| if it is free, else the first free numbered form, and records the result in
// |used|. A second "a.txt" becomes "a (2).txt" and a third "a (3).txt". Since numbered names are
// recorded too, a real "a (2).txt" that comes later becomes "a (2) (2).txt".
std::string unique_bundle_name(std::set<std::string>& used, const std::string& name) {
  if (used.insert(name).second) return name;
  const auto dot = name.rfind('.');
  // A dot in first place starts no extension: a second ".profile" becomes ".profile (2)", not "
  // (2).profile".
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : std::string();
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (used.insert(candidate).second) return candidate;
  }
}

// Entries are handled in the order of the selection, and the first one that fails ends the call
// with no items. A file selected twice is listed twice, the second time under a numbered name.
Expected<std::vector<transfer::SendItem>, GatherError> collect_selection_items(
    const fs::path& share_root, const std::vector<std::string>& selection, std::uint64_t limit,
    Reader reader) {
  auto share = open_share(share_root, std::move(reader));
  if (!share) return std::unexpected(share.error());
  std::vector<transfer::SendItem> items;
  std::set<std::string> used;
  for (const std::string& text : selection) {
    auto r = resolve_beneath(*share, text);
    if (!r) return std::unexpected(r.error());
    if (r->is_dir) {
      auto name = bundle_name(r->local, "folder");
      if (!name) return std::unexpected(name.error());
      // The full limit applies to each folder by itself; the sum over the entries is checked at
      // the end of each round.
      auto files = transfer::send_folder(r->local, *name, limit, r->identity, share->dir.reader());
      if (!files) {
        return std::unexpected(GatherError{fmt::format("scan {}: {}", text, files.error().message),
                                           platform::is_not_readable_by_reader(files.error())});
      }
      for (auto& f : *files) {
        f.bundle_path = unique_bundle_name(used, f.bundle_path);
        items.push_back(std::move(f));
      }
    } else if (r->missing) {
      // In a selection a missing entry is an error, whereas gather_items still lists a missing
      // single file. Only a source that is truly absent sets the flag.
      return std::unexpected(GatherError{fmt::format("stat {}: {}", text, r->failure), r->absent});
    } else {
      auto name = bundle_name(r->local, "file");
      if (!name) return std::unexpected(name.error());
      items.push_back(
          transfer::SendItem{r->local, unique_bundle_name(used, *name), r->size, r->identity});
    }
    // With a limit of 100 and two folders of 60 files, the first round passes at 60 and the second
    // fails at 120. Exactly 100 items are accepted.
    if (items.size() > limit) return std::unexpected(GatherError{too_many(items.size(), limit)});
  }
  return items;
}

namespace {

// When a selection's paths are checked against the share: all before anything is listed (a
// send, whose attempt a path leaving the share ends for good), or each as its entry comes.
enum class PathCheck { kAllFirst, kInOrder };

// Picks one of three sources: a non-empty selection, else a folder, else a single file. An empty
// selection counts as none and falls back to source_path.
Expected<std::vector<transfer::SendItem>, GatherError> gather_items(const fs::path& share_root,
                                                                    const cloud::TransferTask& task,
                                                                    std::uint64_t limit,
                                                                    Reader reader,
                                                                    PathCheck check) {
  if (task.source_paths && !task.source_paths->empty()) {
    if (check == PathCheck::kAllFirst) {
      // With the selection "big", "../x" this fails before "big" is walked, so a bad path costs no
      // listing and is reported ahead of any other failure.
      for (const std::string& text : *task.source_paths) {
        if (auto rel = relative_source_path(text); !rel) {
          return std::unexpected(GatherError{rel.error(), true});
        }
      }
    }
    auto items = collect_selection_items(share_root, *task.source_paths, limit, std::move(reader));
    if (items && items->empty()) {
      return std::unexpected(GatherError{"Nothing to transfer: the selection contains no files"});
    }
    return items;
  }
  // resolve_beneath makes the same check, but doing it here first reports a path that leaves the
  // share even when the share cannot be opened.
  if (auto rel = relative_source_path(task.source_path); !rel) {
    return std::unexpected(GatherError{rel.error(), true});
  }
  auto share = open_share(share_root, std::move(reader));
  if (!share) return std::unexpected(share.error());
  auto r = resolve_beneath(*share, task.source_path);
  if (!r) return std::unexpected(r.error());
  if (task.is_folder) {
    if (!r->is_dir) {
      // Waiting makes no folder of a file or of nothing; only unreadable metadata may pass.
      return std::unexpected(
          GatherError{fmt::format("Failed to walk directory: {}: {}", r->local.string(),
                                  r->missing ? r->failure : "Not a directory"),
                      !r->missing || r->absent});
    }
    return list_folder(r->local, limit, r->identity, share->dir.reader());
  }
  if (r->is_dir) {
    return std::unexpected(GatherError{fmt::format("{} is a directory", task.source_path), true});
  }
  std::vector<transfer::SendItem> items;
  // A missing single file is still listed, with the name and size the task gives and no identity.
  // The list alone therefore does not prove that the file exists, and without an identity
  // delete_move_sources will not count it as sent.
  if (r->missing) {
    items.push_back(transfer::SendItem{r->local, task.file_name, task.file_size, std::nullopt});
  } else {
    items.push_back(transfer::SendItem{r->local, task.file_name, r->size, r->identity});
  }
  return items;
}

}  // namespace

Expected<std::vector<transfer::SendItem>, GatherError> gather_send_items(
    const fs::path& share_root, const cloud::TransferTask& task, std::uint64_t limit,
    Reader reader) {
  return gather_items(share_root, task, limit, std::move(reader), PathCheck::kAllFirst);
}

// True only when the lookup found nothing at the path. Folder tasks, selections, a share that does
// not open, refused paths and unreadable metadata all give false, so false does not mean that the
// file is there.
bool single_file_source_absent(const fs::path& share_root, const cloud::TransferTask& task) {
  if (task.is_folder || (task.source_paths && !task.source_paths->empty())) return false;
  auto share = open_share(share_root, nullptr);
  if (!share) return false;
  auto r = resolve_beneath(*share, task.source_path);
  return r && r->absent;
}

namespace {

// The default object-store upload concurrency: 48 with the server profile, else 16.
std::uint64_t r2_server_profile_enabled(const config::EnvLookup& env) {
  const auto profile = config::env_text(env, "TARNBECK_R2_SERVER_PROFILE");
  // The comparison is exact: "true" and "TRUE" select 48, but "True" or "ON" leave 16.
  const bool server = profile && (*profile == "1" || *profile == "on" || *profile == "yes" ||
                                  *profile == "true" || *profile == "TRUE");
  return server ? 48 : 16;
}

}  // namespace

// No value means the transfer does not use an object store. Otherwise the result lies between 1
// and the default, because a missing, malformed or zero setting falls back to that default.
std::optional<std::uint64_t> r2_upload_concurrency(bool object_store,
                                                   const config::EnvLookup& env) {
  if (!object_store) return std::nullopt;
  const std::uint64_t fallback = r2_server_profile_enabled(env);
  const auto value = config::env_text(env, "TARNBECK_R2_UPLOAD_CONCURRENCY");
  if (!value) return fallback;
  std::string_view digits(*value);
  // One leading plus sign is allowed, so "+8" reads as 8; a lone "+" leaves no digits and is
  // invalid.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t parsed = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying, so parsed * 10 + digit cannot wrap around and pass
    // as a small number. For a character below '0' the digit has wrapped, but the first test
    // rejects it before that value matters.
    if (c < '0' || c > '9' || parsed > (UINT64_MAX - digit) / 10) {
      valid = false;
      break;
    }
    parsed = parsed * 10 + digit;
  }
  if (!valid || parsed == 0) {
    EP_LOG_WARN(kLog, "Ignoring invalid TARNBECK_R2_UPLOAD_CONCURRENCY={}; using {}", *value,
                fallback);
    return fallback;
  }
  // The setting can lower the concurrency but not raise it: with a default of 16, "8" gives 8 and
  // "64" gives 16.
  return std::min(fallback, parsed);
}

// Shrinks the backend's chunk for spread transfers so that the data can fill the parallel uploads,
// but not below the smaller of that chunk and the default size. With a chunk of 64 MiB, a default
// of 8 MiB, 320 MiB in total and a concurrency of 16, the share is 20 MiB and so is the result. At
// 64 MiB in total the share is 4 MiB and the default of 8 MiB wins.
std::uint32_t plan_r2_chunk_size(const transfer::TransferBackend& backend,
                                 std::uint64_t total_bytes, bool spread, std::uint32_t requested,
                                 std::uint64_t concurrency) {
  const std::uint32_t chunk = backend.chunk_size_for(total_bytes, requested);
  if (total_bytes == 0 || !spread) return std::max<std::uint32_t>(chunk, 1);
  const std::uint64_t share = total_bytes / std::max<std::uint64_t>(concurrency, 1);
  const std::uint64_t floor = std::max<std::uint64_t>(share, backend.default_chunk_size());
  // The cast loses nothing, since the minimum is never above the 32-bit |chunk|. The outer maximum
  // keeps the result from being 0.
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk, floor)));
}

R2ResumeContext build_r2_resume_context(const cloud::TransferTask& task, const fs::path& share_root,
                                        const transfer::TransferBackend& planner,
                                        const config::EnvLookup& env, Reader reader) {
  // The first entry of the selection that fails, in order, is the one reported.
  auto items =
      gather_items(share_root, task, kMaxSendItems, std::move(reader), PathCheck::kInOrder);
  if (!items) {
    EP_LOG_WARN(kLog,
                "[R2] Could not build E2E resume context for {}; forcing fresh-key chunk-0 "
                "policy: {}",
                task.transfer_id, items.error().text);
    // An empty context has neither fingerprint nor chunk size, so no journaled sealing key can
    // match it and the send starts with a fresh one.
    return {};
  }
  R2ResumeContext ctx;
  const std::uint64_t concurrency = r2_upload_concurrency(true, env).value_or(16);
  std::uint64_t total = 0;
  for (const auto& i : *items) total += i.size;
  // A folder counts as spread even when it holds a single file.
  const bool spread = items->size() >= 2 || task.is_folder;
  ctx.chunk_size = plan_r2_chunk_size(planner, total, spread, task.chunk_size, concurrency);
  auto print = transfer::compute_source_fingerprint(*items);
  // A failed fingerprint is not fatal: the context keeps its chunk size, and the absent
  // fingerprint alone is enough to rule out reuse of a journaled key.
  if (print) {
    ctx.fingerprint = std::move(*print);
  } else {
    EP_LOG_WARN(kLog,
                "[R2] Could not fingerprint source for {}; encrypted resume will require a fresh "
                "key from chunk 0: {}",
                task.transfer_id, print.error().to_string());
  }
  return ctx;
}

// All or nothing: one bad path returns an error and no list, so a deletion cannot begin with only
// part of the selection checked. An empty selection falls back to |source_path|, as in
// gather_items.
Expected<std::vector<fs::path>, std::string> resolve_move_sources(
    const std::optional<std::vector<std::string>>& selection, std::string_view source_path) {
  std::vector<std::string_view> texts;
  if (selection && !selection->empty()) {
    for (const auto& s : *selection) texts.push_back(s);
  } else {
    texts.push_back(source_path);
  }
  std::vector<fs::path> out;
  for (std::string_view text : texts) {
    auto rel = normal_relative(text);
    if (!rel) {
      return std::unexpected(
          fmt::format("illegal component in move source path {} — refusing to delete", text));
    }
    // Paths such as "" or "/" have no components left. Passing them on would make the whole share
    // the thing to delete.
    if (rel->empty()) {
      return std::unexpected(
          fmt::format("source path {} resolves to the share root — refusing to delete", text));
    }
    out.push_back(std::move(*rel));
  }
  return out;
}

namespace {

struct SentFile {
  platform::FileIdentity identity;
  std::uint64_t size = 0;
};
using SentFiles = std::map<fs::path, SentFile>;

// A file counts as sent only if path, device, inode and size all agree. One that has grown since,
// or another file now under the same name, therefore stays, and so does a link.
bool still_sent(const SentFiles& sent, const fs::path& rel, const platform::EntryInfo& info) {
  if (info.type != platform::EntryType::kRegular) return false;
  auto it = sent.find(rel);
  return it != sent.end() && it->second.identity.device == info.device &&
         it->second.identity.inode == info.inode && it->second.size == info.size;
}

// Removes the sent files below the directory |name| of |parent| (|rel| beneath the share), then
// the directory when it is left empty. True when it is gone.
bool prune_sent(const platform::ConfinedDir& parent, const std::string& name, const fs::path& rel,
                const SentFiles& sent, MoveSourceCleanup& out) {
  // The directory is opened through its parent's handle, and the entries are removed through its
  // own, so no full path is looked up again during the deletion.
  auto dir = parent.open_dir(name);
  if (!dir) {
    EP_LOG_ERROR(kLog, "Failed to delete move source {}: {}", rel.string(), dir.error().message);
    out.kept.push_back(rel);
    return false;
  }
  auto entries = dir->list();
  if (!entries) {
    EP_LOG_ERROR(kLog, "Failed to delete move source {}: {}", rel.string(),
                 entries.error().message);
    out.kept.push_back(rel);
    return false;
  }
  // Stays true for a directory without entries, so folders that were empty from the start are
  // removed too.
  bool empty = true;
  for (const platform::DirEntry& e : *entries) {
    const fs::path child = rel / e.name;
    if (e.info.type == platform::EntryType::kDirectory) {
      // Children go first, because a directory can only be removed once it is empty. A subfolder
      // that stays does not stop the work on its siblings.
      if (!prune_sent(*dir, e.name, child, sent, out)) empty = false;
    } else if (still_sent(sent, child, e.info)) {
      if (auto removed = dir->remove_file(e.name); removed) {
        out.deleted.push_back(child);
      } else {
        EP_LOG_ERROR(kLog, "Failed to delete move source {}: {}", child.string(),
                     removed.error().message);
        out.kept.push_back(child);
        empty = false;
      }
    } else {
      // Files that were not sent or have changed, links and special files end up here, and each
      // keeps the folders above it in place.
      out.kept.push_back(child);
      empty = false;
    }
  }
  // The folder itself is not added to |kept|, because the entries that hold it are already listed
  // there or were logged.
  if (!empty) return false;
  if (auto removed = parent.remove_empty_dir(name); !removed) {
    // Something was put there meanwhile, or it cannot be removed: it stays.
    out.kept.push_back(rel);
    return false;
  }
  return true;
}

// Joins at most five paths, beginning at index |from|, which must not exceed the size or the
// subtraction below would wrap. Seven paths from index 0 give five names and then ", ...".
std::string first_paths(const std::vector<fs::path>& paths, std::size_t from) {
  constexpr std::size_t kShown = 5;
  std::string text;
  for (std::size_t i = from; i < paths.size() && i < from + kShown; ++i) {
    if (!text.empty()) text += ", ";
    text += paths[i].string();
  }
  if (paths.size() - from > kShown) text += ", ...";
  return text;
}

}  // namespace

MoveSourceCleanup delete_move_sources(const fs::path& share_root,
                                      const std::vector<fs::path>& relative,
                                      const std::vector<transfer::SendItem>& sent) {
  MoveSourceCleanup out;
  // Only what was sent goes, and a share's reader only ever had sent what it could read.
  auto share = open_share(share_root, nullptr);
  if (!share) {
    for (const fs::path& rel : relative) {
      EP_LOG_ERROR(kLog, "Failed to delete move source {}: {}", (share_root / rel).string(),
                   share.error().text);
      out.kept.push_back(rel);
    }
    return out;
  }
  SentFiles files;
  for (const transfer::SendItem& item : sent) {
    // Without a recorded identity nothing can show that the file on disk is the one sent, so the
    // item is left out and its file is kept.
    if (!item.pinned) continue;
    const fs::path rel = item.source_path.lexically_relative(share->root);
    // An item outside the share gives an empty path or one that starts with "..", and neither can
    // name a source beneath it.
    if (rel.empty() || *rel.begin() == "..") continue;
    // The key has the same form as the paths prune_sent builds, relative and normalized, or the
    // lookup would miss. A file sent under two bundle names takes one entry.
    files.insert_or_assign(rel.lexically_normal(), SentFile{*item.pinned, item.size});
  }
  for (const fs::path& rel : relative) {
    const fs::path shown = share->root / rel;
    auto parent = share->dir.open_dir(rel.parent_path());
    const std::string name = rel.filename().string();
    // A parent that did not open hands its error to |info|, so a single branch reports both
    // failures.
    auto info = parent ? parent->entry_status(name) : Result<platform::EntryInfo>(parent.error());
    if (!info) {
      EP_LOG_ERROR(kLog, "Failed to delete move source {}: {}", shown.string(),
                   info.error().message);
      continue;
    }
    // |kept| gathers entries across all sources; this mark lets the warning below count and show
    // only those of the current one. With 3 kept before and 5 after, it reports 2.
    const std::size_t kept_before = out.kept.size();
    bool gone = false;
    if (info->type == platform::EntryType::kDirectory) {
      gone = prune_sent(*parent, name, rel, files, out);
    } else if (still_sent(files, rel, *info)) {
      if (auto removed = parent->remove_file(name); removed) {
        out.deleted.push_back(rel);
        gone = true;
      } else {
        EP_LOG_ERROR(kLog, "Failed to delete move source {}: {}", shown.string(),
                     removed.error().message);
        out.kept.push_back(rel);
      }
    } else {
      out.kept.push_back(rel);
    }
    if (gone) {
      EP_LOG_INFO(kLog, "Deleted move source {} after successful transfer", shown.string());
    } else if (out.kept.size() > kept_before) {
      EP_LOG_WARN(kLog, "Kept {} entr(ies) of move source {}: not sent as they are now: {}",
                  out.kept.size() - kept_before, shown.string(),
                  first_paths(out.kept, kept_before));
    }
  }
  return out;
}

}  // namespace tarnbeck::tasks
