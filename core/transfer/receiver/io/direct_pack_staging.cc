#include "core/transfer/receiver/io/direct_pack_staging.h"

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/base/blake3_hasher.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/base/parallel_for.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/share_path.h"
#include "platform/confined_dir.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadPiece = 1024 * 1024;
constexpr char kNoParent[] = "DirectPack destination has no parent directory";

Error fail(std::string text) { return Error(Errc::kIo, std::move(text)); }

// The parent directory of |final_path|, or none when it has no parent ("/" or a bare name).
std::optional<fs::path> parent_of(const fs::path& final_path) {
  if (!final_path.has_relative_path()) return std::nullopt;  // a root
  fs::path parent = final_path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

Result<std::vector<BundleEntry>> decode_manifest(const std::string& text, std::size_t chunk) {
  Result<std::vector<BundleEntry>> entries = read_bundle_entries(text);
  if (!entries) {
    return Error(Errc::kCorrupt, fmt::format("Invalid DirectPack manifest for chunk {}: {}", chunk,
                                             entries.error().message));
  }
  return entries;
}

// Folder handles below one base folder, reached by their paths relative to it. The entries of a
// transfer come grouped by folder, so most entries reuse the handle of the one before; a folder
// not open is opened from the nearest of its ancestors that is (one step for the next folder of a
// walk down a tree). At most kOpenFolderHandles stay open, the least recently used going first, so
// a tree of any width or depth costs a few descriptors: a handle in use stays open until its user
// lets it go. Safe to share between threads.
constexpr std::size_t kOpenFolderHandles = 16;
class FolderHandles {
 public:
  using Handle = std::shared_ptr<const platform::ConfinedDir>;

  FolderHandles(const platform::ConfinedDir& base, bool make) : base_(base), make_(make) {}

  Result<Handle> get(std::string_view relative) {
    std::lock_guard lock(mu_);
    if (Handle* open = find(relative)) return *open;
    // The nearest ancestor that is open, else the base.
    const platform::ConfinedDir* from = &base_;
    Handle ancestor;
    std::string_view rest = relative;
    for (std::size_t slash = relative.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = relative.rfind('/', slash - 1)) {
      if (Handle* open = find(relative.substr(0, slash))) {
        ancestor = *open;
        from = ancestor.get();
        rest = relative.substr(slash + 1);
        break;
      }
    }
    const fs::path rel(rest);
    Result<platform::ConfinedDir> dir = make_ ? from->open_or_make_dir(rel) : from->open_dir(rel);
    if (!dir) return std::move(dir).error();
    auto made = std::make_shared<const platform::ConfinedDir>(std::move(*dir));
    if (order_.size() >= kOpenFolderHandles) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::string(relative), made);
    index_.emplace(order_.front().first, order_.begin());
    return made;
  }

 private:
  using Order = std::list<std::pair<std::string, Handle>>;
  // REQUIRES: mu_ held. The open handle of |relative|, moved to the front, or null.
  Handle* find(std::string_view relative) {
    auto found = index_.find(std::string(relative));
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return &found->second->second;
  }

  const platform::ConfinedDir& base_;
  const bool make_;
  std::mutex mu_;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Order::iterator> index_;
};

// check_staged for the entry |name| of the open folder |dir|, without following a link.
Result<void> check_staged_in(const platform::ConfinedDir& dir, std::string_view name,
                             const fs::path& staged, std::uint64_t size) {
  Result<platform::EntryInfo> st = dir.entry_status(name);
  if (!st) {
    return fail(fmt::format("DirectPack staged output {} missing: {}", staged.string(),
                            st.error().message));
  }
  const bool regular = st->type == platform::EntryType::kRegular;
  const std::uint64_t actual = regular ? st->size : 0;
  if (!regular || actual != size) {
    return fail(fmt::format("DirectPack staged output {} size mismatch: expected {}, got {}",
                            staged.string(), size, actual));
  }
  return ok();
}

// One staged file the verification reads back: where it is, the folder holding it (below the
// staging folder, whose handles |folders| keeps) and the size its manifest gives; |offset| is its
// place in the batch buffer, |failure| what went wrong.
struct DpStagedRead {
  fs::path staged;
  FolderHandles* folders = nullptr;
  std::string folder;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<Error> failure;
};

// Files up to this size are read back in batches of at most kDpBatchBytes by kDpReaders threads.
constexpr std::uint64_t kDpBatchFileMax = 1024 * 1024;
constexpr std::uint64_t kDpBatchBytes = 16 * 1024 * 1024;
constexpr std::size_t kDpReaders = 4;
// Fewer files than this in a batch are read on the calling thread alone.
constexpr std::size_t kDpParallelMin = 32;

// Checks the staged file of |read| and opens it. Errors: the texts of check_staged_in and
// "DirectPack open <p>: <e>".
Result<platform::PositionedFile> dp_open_staged(const DpStagedRead& read) {
  Result<FolderHandles::Handle> dir = read.folders->get(read.folder);
  if (!dir) {
    return fail(fmt::format("DirectPack staged output {} missing: {}", read.staged.string(),
                            dir.error().message));
  }
  EP_TRY(check_staged_in(**dir, read.name, read.staged, read.size));
  Result<platform::PositionedFile> file = platform::PositionedFile::open_in(
      **dir, read.name, platform::PositionedFile::Mode::kReadOnly);
  if (!file) {
    return fail(fmt::format("DirectPack open {}: {}", read.staged.string(), file.error().message));
  }
  return file;
}

// Fills |out| from the start of |file|. Errors: "DirectPack read <p>: <e>",
// "DirectPack output <p> truncated with <n> bytes remaining" (n counted from |remaining_base|).
Result<void> dp_read_exactly(const platform::PositionedFile& file, const DpStagedRead& read,
                             std::uint64_t offset, std::span<std::uint8_t> out,
                             std::uint64_t remaining_base) {
  std::size_t done = 0;
  while (done < out.size()) {
    Result<std::size_t> n = file.read_at(offset + done, out.subspan(done));
    if (!n) {
      return fail(fmt::format("DirectPack read {}: {}", read.staged.string(), n.error().message));
    }
    if (*n == 0) {
      return fail(fmt::format("DirectPack output {} truncated with {} bytes remaining",
                              read.staged.string(), remaining_base - done));
    }
    done += *n;
  }
  return ok();
}

// Reads the staged file of |read| into |out| (its size), recording any failure in |read|.
void dp_read_staged(DpStagedRead& read, std::span<std::uint8_t> out) {
  if (read.failure) return;
  Result<platform::PositionedFile> file = dp_open_staged(read);
  if (!file) {
    read.failure = std::move(file).error();
    return;
  }
  if (Result<void> got = dp_read_exactly(*file, read, 0, out, read.size); !got) {
    read.failure = std::move(got).error();
  }
}

// Runs fn(i) for every i below |count|, on kDpReaders threads when there are many. The threads
// share the folder handles (FolderHandles is safe to share) only for lookups and opens, each one
// system call on the handle's descriptor, which nothing changes meanwhile.
template <class Fn>
void dp_for_each(std::size_t count, const Fn& fn) {
  for_each_index_on_threads(count, count >= kDpParallelMin ? kDpReaders : 1, fn);
}

// Reads every file of |batch| into its place in |buffer|, on several threads when it is long.
void dp_read_batch(std::span<DpStagedRead> batch, Bytes& buffer) {
  dp_for_each(batch.size(), [&](std::size_t i) {
    DpStagedRead& read = batch[i];
    dp_read_staged(read, std::span<std::uint8_t>(buffer.data() + read.offset,
                                                 static_cast<std::size_t>(read.size)));
  });
}

// Pieces above this size go to the hasher's multi-threaded update.
constexpr std::size_t kDpWideHashMin = 256 * 1024;

void dp_hash_piece(Blake3Hasher& hasher, std::span<const std::uint8_t> piece) {
  if (piece.size() > kDpWideHashMin) {
    hasher.update_wide(piece);
  } else {
    hasher.update(piece);
  }
}

// Reads and hashes the staged file of |read| piece by piece through |buffer|.
Result<void> dp_hash_staged(DpStagedRead& read, Blake3Hasher& hasher, Bytes& buffer) {
  if (read.failure) return std::move(*read.failure);
  EP_ASSIGN_OR_RETURN(platform::PositionedFile file, dp_open_staged(read));
  std::uint64_t offset = 0;
  while (offset < read.size) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(read.size - offset, buffer.size()));
    std::span<std::uint8_t> piece(buffer.data(), want);
    EP_TRY(dp_read_exactly(file, read, offset, piece, read.size - offset));
    dp_hash_piece(hasher, piece);
    offset += want;
  }
  return ok();
}

// Removes |path| (a tree when it is a directory, removed below its parent's handle, so its depth
// costs no descriptors); "not found" counts as done.
std::error_code remove_any(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  Result<platform::ConfinedDir> parent =
      fs::is_directory(st) && path.has_filename()
          ? platform::ConfinedDir::open(path.has_parent_path() ? path.parent_path() : fs::path("."))
          : Result<platform::ConfinedDir>(Error(Errc::kNotFound, ""));
  if (parent) {
    Result<void> removed = parent->remove_tree(path.filename().string());
    if (!removed) {
      ec =
          removed.error().cause ? removed.error().cause : std::make_error_code(std::errc::io_error);
    }
  } else if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

}  // namespace

Result<fs::path> direct_pack_staging_dir(const fs::path& final_path, std::string_view transfer_id) {
  std::optional<fs::path> parent = parent_of(final_path);
  if (!parent) return fail(kNoParent);
  return *parent / (".tarnbeck-direct-pack-" + transfer_file_id(transfer_id));
}

Result<std::vector<std::string>> load_direct_pack_manifests(const ReceiveFile& state) {
  std::lock_guard lock(state.direct_pack_manifests.mu);
  const auto& slots = state.direct_pack_manifests.value;
  if (!slots) return fail("DirectPack manifests missing");
  std::vector<std::string> out;
  out.reserve(slots->size());
  for (std::uint32_t i = 0; i < state.total_chunks; ++i) {
    auto it = slots->find(i);
    if (it == slots->end()) return fail(fmt::format("DirectPack manifest missing for chunk {}", i));
    out.push_back(it->second);
  }
  return out;
}

namespace {

// Reads back the staged files of |manifests| (the manifests of chunks first_chunk, first_chunk
// + 1, ...) and feeds them to |hasher| in order. Errors: those of verify_direct_pack_output
// before the checksum comparison.
Result<void> dp_hash_staged_packs(const ReceiveFile& state, std::span<const std::string> manifests,
                                  std::size_t first_chunk, Blake3Hasher& hasher, Bytes& buffer) {
  // The staged files are read through the staging folder's handle and the handles of its
  // folders, so each file costs no walk of its whole path.
  Result<platform::ConfinedDir> staged_root = platform::ConfinedDir::open(state.temp_path);
  std::optional<FolderHandles> folders;
  if (staged_root) folders.emplace(*staged_root, false);
  // Every file to read back, in hash order. A manifest or path error ends the list; it is
  // reported only when no file before it failed, as a walk in order would.
  std::vector<DpStagedRead> reads;
  std::optional<Error> list_error;
  auto list_files = [&]() -> Result<void> {
    for (std::size_t i = 0; i < manifests.size(); ++i) {
      EP_ASSIGN_OR_RETURN(std::vector<BundleEntry> entries,
                          decode_manifest(manifests[i], first_chunk + i));
      for (const BundleEntry& entry : entries) {
        EP_TRY(validate_bundle_entry_path(entry.path));
        DpStagedRead& read = reads.emplace_back();
        read.staged = state.temp_path / entry.path;
        read.size = entry.size;
        const fs::path rel = fs::path(entry.path).lexically_normal();
        read.name = rel.filename().string();
        if (!folders) {
          read.failure = fail(fmt::format("DirectPack staged output {} missing: {}",
                                          read.staged.string(), staged_root.error().message));
          return ok();  // nothing after this file can be reported
        }
        read.folder = rel.parent_path().string();
        Result<FolderHandles::Handle> dir = folders->get(read.folder);
        if (!dir) {
          read.failure = fail(fmt::format("DirectPack staged output {} missing: {}",
                                          read.staged.string(), dir.error().message));
          return ok();
        }
        read.folders = &*folders;
      }
    }
    return ok();
  };
  if (Result<void> listed = list_files(); !listed) list_error = std::move(listed).error();

  std::size_t next = 0;
  while (next < reads.size()) {
    if (reads[next].size > kDpBatchFileMax) {
      // A large file is read and hashed piece by piece.
      if (buffer.size() < kReadPiece) buffer.resize(kReadPiece);
      EP_TRY(dp_hash_staged(reads[next], hasher, buffer));
      ++next;
      continue;
    }
    // A run of small files is read into one buffer by several threads, then hashed in order:
    // for many small files the opening and reading costs more than the hashing.
    std::size_t end = next;
    std::uint64_t batch_bytes = 0;
    while (end < reads.size() && reads[end].size <= kDpBatchFileMax &&
           batch_bytes + reads[end].size <= kDpBatchBytes) {
      reads[end].offset = batch_bytes;
      batch_bytes += reads[end].size;
      ++end;
    }
    if (buffer.size() < batch_bytes) buffer.resize(static_cast<std::size_t>(batch_bytes));
    std::span<DpStagedRead> batch(reads.data() + next, end - next);
    dp_read_batch(batch, buffer);
    for (DpStagedRead& read : batch) {
      if (read.failure) return std::move(*read.failure);
      dp_hash_piece(hasher, std::span<const std::uint8_t>(buffer.data() + read.offset,
                                                          static_cast<std::size_t>(read.size)));
    }
    next = end;
  }
  if (list_error) return std::move(*list_error);
  return ok();
}

// The manifest text of chunk |index| once its pack is recorded, else none.
std::optional<std::string> dp_recorded_manifest(const ReceiveFile& state, std::size_t index) {
  std::lock_guard lock(state.direct_pack_manifests.mu);
  const auto& slots = state.direct_pack_manifests.value;
  if (!slots || index >= state.total_chunks) return std::nullopt;
  auto it = slots->find(static_cast<std::uint32_t>(index));
  if (it == slots->end()) return std::nullopt;
  return it->second;
}

}  // namespace

void read_back_direct_packs(const ReceiveFile& state) {
  std::unique_lock lock(state.direct_pack_read_back.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a read-back or the verification is at work
  ReceiveFile::DirectPackReadBack& done = state.direct_pack_read_back.value;
  Bytes buffer;
  while (!done.failed && !state.direct_pack_read_back_stale.load()) {
    std::optional<std::string> manifest = dp_recorded_manifest(state, done.next);
    if (!manifest) return;
    if (!done.hasher) done.hasher.emplace();
    bool read = false;
    try {
      read = static_cast<bool>(dp_hash_staged_packs(
          state, std::span<const std::string>(&*manifest, 1), done.next, *done.hasher, buffer));
    } catch (...) {
      // A reader thread that could not start: the hasher may hold part of the pack.
    }
    if (!read) {
      // The verification reads everything again and reports what is wrong.
      done.failed = true;
      done.hasher.reset();
      return;
    }
    ++done.next;
  }
}

void mark_direct_pack_rewritten(const ReceiveFile& state) {
  state.direct_pack_read_back_stale.store(true);
}

Result<std::string> verify_direct_pack_output(const ReceiveFile& state,
                                              std::string_view expected_checksum) {
  if (expected_checksum.empty()) return fail("DirectPack complete missing expected checksum");
  EP_ASSIGN_OR_RETURN(std::vector<std::string> manifests, load_direct_pack_manifests(state));
  // Waits for a read-back at work, then goes on from the packs it read, if it still counts.
  std::lock_guard lock(state.direct_pack_read_back.mu);
  const ReceiveFile::DirectPackReadBack& done = state.direct_pack_read_back.value;
  Blake3Hasher hasher;
  std::size_t first = 0;
  if (done.hasher && !done.failed && !state.direct_pack_read_back_stale.load() &&
      done.next <= manifests.size()) {
    hasher = *done.hasher;
    first = done.next;
  }
  Bytes buffer;
  auto digest_from = [&](std::size_t from) -> Result<std::string> {
    EP_TRY(dp_hash_staged_packs(state, std::span<const std::string>(manifests).subspan(from), from,
                                hasher, buffer));
    return blake3_hex(hasher.finalize());
  };
  Result<std::string> digest = digest_from(first);
  if (first > 0 && (!digest || *digest != expected_checksum)) {
    // What was read back earlier may differ from the disk now: judge by one whole read.
    hasher.reset();
    digest = digest_from(0);
  }
  if (!digest) return digest;
  if (*digest != expected_checksum) {
    return fail(fmt::format("DirectPack checksum mismatch: expected {}, got {}", expected_checksum,
                            *digest));
  }
  return digest;
}

namespace {

// One staged file of the commit: its entry path (checked, so its components are plain names
// split at "/"), where its folder part ends, its size and what its check found. Its full paths are
// made only for messages.
struct DpCommitFile {
  std::string path;
  std::size_t slash = std::string::npos;  // of the last "/", none for a file at the top
  std::uint64_t size = 0;
  std::optional<Error> failure;

  std::string_view folder() const {
    return slash == std::string::npos ? std::string_view()
                                      : std::string_view(path).substr(0, slash);
  }
  std::string_view name() const {
    return slash == std::string::npos ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
  }
};

// What the staged folders hold by the manifests: for each folder (relative, "" the top) the
// names of its files and of its sub-folders.
struct DpFolderContents {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
};
using DpTree = std::unordered_map<std::string, DpFolderContents>;

// |rel| split at its last "/": the folder ("" at the top) and the last name.
std::pair<std::string_view, std::string_view> dp_split_last(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string dp_join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append("/").append(name);
  return out;
}

// True when the staged folder |rel| (in |tree|, opened through |staged|) holds exactly what the
// manifests put there, in every folder below it: nothing the verification did not read would
// move with it. The folders are visited one at a time, so a tree of any depth holds no more
// handles than |staged| keeps open.
bool dp_holds_only_manifest(FolderHandles& staged, const std::string& rel, const DpTree& tree) {
  std::vector<std::string> pending{rel};
  while (!pending.empty()) {
    const std::string at = std::move(pending.back());
    pending.pop_back();
    auto found = tree.find(at);
    if (found == tree.end()) return false;
    const DpFolderContents& want = found->second;
    Result<FolderHandles::Handle> dir = staged.get(std::string_view(at));
    if (!dir) return false;
    Result<std::vector<std::string>> names = (*dir)->list_names();
    if (!names || names->size() != want.files.size() + want.folders.size()) return false;
    for (const std::string& name : *names) {
      if (want.files.contains(name)) continue;
      if (!want.folders.contains(name)) return false;
      pending.push_back(dp_join(at, name));
    }
  }
  return true;
}

// The commit through handles: the destination folder reached from the share root and the staging
// folder inside it, with every folder on the way opened or made without following a link.
// Every staged file is checked first, and every destination folder once. A staged folder whose
// destination does not exist yet and that holds only its manifest files then moves whole, in
// one rename that never replaces anything; other files move one by one.
Result<void> commit_confined(const ReceiveFile& state, const fs::path& root,
                             const std::vector<std::string>& manifests) {
  const fs::path& staging = state.temp_path;
  Result<platform::ConfinedDir> dest = open_share_folder(state.folder, false);
  if (!dest) {
    return fail(fmt::format("DirectPack create {}: {}", root.string(), dest.error().message));
  }
  Result<platform::ConfinedDir> staged_root = dest->open_dir(staging.filename());
  if (!staged_root) {
    return fail(fmt::format("DirectPack staged output {} missing: {}", staging.string(),
                            staged_root.error().message));
  }
  // Folders are opened about once each (a few at a time), and each destination folder is
  // checked once: the check depends on the folder only.
  FolderHandles from_folders(*staged_root, false);
  FolderHandles to_folders(*dest, true);
  std::unordered_set<std::string> checked_folders;
  std::vector<DpCommitFile> files;
  DpTree tree;
  std::unordered_set<std::string> seen;
  bool whole_folders = true;  // a path named twice moves file by file, as listed
  auto staged_of = [&](const DpCommitFile& file) { return staging / file.path; };
  auto dest_of = [&](const DpCommitFile& file) { return root / file.path; };
  // The files are listed in order first and then checked together; a listing error is
  // reported only when no file before it failed its check, as a walk in order would.
  auto list_files = [&]() -> Result<void> {
    for (std::size_t chunk = 0; chunk < manifests.size(); ++chunk) {
      EP_ASSIGN_OR_RETURN(std::vector<BundleEntry> entries,
                          decode_manifest(manifests[chunk], chunk));
      for (BundleEntry& entry : entries) {
        EP_TRY(validate_bundle_entry_path(entry.path));
        DpCommitFile file;
        file.path = std::move(entry.path);
        file.slash = file.path.rfind('/');
        file.size = entry.size;
        Result<FolderHandles::Handle> from = from_folders.get(file.folder());
        if (!from) {
          return fail(fmt::format("DirectPack staged output {} missing: {}",
                                  staged_of(file).string(), from.error().message));
        }
        files.push_back(std::move(file));
        const DpCommitFile& listed = files.back();
        const std::string_view folder = listed.folder();
        if (!checked_folders.contains(std::string(folder))) {
          if (Result<void> inside = check_beneath(root, dest_of(listed)); !inside) {
            return fail(fmt::format("DirectPack destination {}: {}", dest_of(listed).string(),
                                    inside.error().message));
          }
          checked_folders.emplace(folder);
        }
        if (!seen.insert(listed.path).second) whole_folders = false;
        tree[std::string(folder)].files.emplace(listed.name());
        for (std::string_view at = folder; !at.empty();) {
          auto [parent, name] = dp_split_last(at);
          if (!tree[std::string(parent)].folders.emplace(name).second) break;
          at = parent;
        }
      }
    }
    return ok();
  };
  Result<void> listed = list_files();
  dp_for_each(files.size(), [&](std::size_t i) {
    DpCommitFile& file = files[i];
    Result<FolderHandles::Handle> from = from_folders.get(file.folder());
    if (!from) {
      file.failure = fail(fmt::format("DirectPack staged output {} missing: {}",
                                      staged_of(file).string(), from.error().message));
      return;
    }
    Result<platform::EntryInfo> st = (*from)->entry_status(file.name());
    if (st && st->type == platform::EntryType::kRegular && st->size == file.size) return;
    // Worded by the check itself (which looks once more).
    if (Result<void> there = check_staged_in(**from, file.name(), staged_of(file), file.size);
        !there) {
      file.failure = std::move(there).error();
    }
  });
  for (DpCommitFile& file : files) {
    if (file.failure) return std::move(*file.failure);
  }
  if (!listed) return listed;

  // Each folder is decided once: moved whole, or entered (its destination exists or it did not
  // qualify, so its files move one by one).
  std::unordered_map<std::string, bool> moved_whole;
  auto moved_with_folder = [&](std::string_view folder) {
    std::size_t end = 0;
    while (end != std::string_view::npos) {
      end = folder.find('/', end == 0 ? 0 : end + 1);
      const std::string prefix(folder.substr(0, end));
      auto decided = moved_whole.find(prefix);
      if (decided != moved_whole.end()) {
        if (decided->second) return true;
        continue;
      }
      auto [parent, name] = dp_split_last(prefix);
      // A destination folder that cannot be made fails below, on the file's own move.
      bool moved = false;
      Result<FolderHandles::Handle> to = to_folders.get(parent);
      Result<platform::EntryInfo> there =
          to ? (*to)->entry_status(name) : Result<platform::EntryInfo>(to.error());
      if (to && !there && there.error().code == Errc::kNotFound &&
          dp_holds_only_manifest(from_folders, prefix, tree)) {
        Result<FolderHandles::Handle> from_parent = from_folders.get(parent);
        moved = from_parent && (*from_parent)->rename(name, **to, name, true);
      }
      moved_whole.emplace(prefix, moved);
      if (moved) return true;
    }
    return false;
  };
  std::optional<std::string_view> last_folder;
  bool last_moved = false;
  for (const DpCommitFile& file : files) {
    if (whole_folders && !file.folder().empty()) {
      if (!last_folder || *last_folder != file.folder()) {
        last_folder = file.folder();
        last_moved = moved_with_folder(file.folder());
      }
      if (last_moved) continue;
    }
    Result<FolderHandles::Handle> from = from_folders.get(file.folder());
    if (!from) {
      return fail(fmt::format("DirectPack staged output {} missing: {}", staged_of(file).string(),
                              from.error().message));
    }
    Result<FolderHandles::Handle> to = to_folders.get(file.folder());
    if (!to) {
      return fail(fmt::format("DirectPack create {}: {}", dest_of(file).parent_path().string(),
                              to.error().message));
    }
    // A file named twice is gone after its first move: say so as the check does.
    if (!whole_folders) EP_TRY(check_staged_in(**from, file.name(), staged_of(file), file.size));
    if (Result<void> moved = (*from)->rename(file.name(), **to, file.name(), false); !moved) {
      // A folder in the file's place is never replaced (the rename fails on it).
      if (auto there = (*to)->entry_status(file.name());
          there && there->type == platform::EntryType::kDirectory) {
        return fail(
            fmt::format("DirectPack destination {} is a directory", dest_of(file).string()));
      }
      return fail(fmt::format("DirectPack move {} to {}: {}", staged_of(file).string(),
                              dest_of(file).string(), moved.error().message));
    }
  }
  return ok();
}

}  // namespace

Result<void> commit_direct_pack(const ReceiveFile& state) {
  std::optional<fs::path> root = parent_of(state.final_path);
  if (!root) return fail(kNoParent);
  // The files move only through the destination folder reached from the share root, never by
  // path: a state whose destination and staging folder are not both that folder moves nothing.
  if (state.folder.empty() || *root != state.folder.absolute() ||
      state.temp_path.parent_path() != *root) {
    return fail(fmt::format("DirectPack destination {} is not inside the transfer's share folder",
                            root->string()));
  }
  EP_ASSIGN_OR_RETURN(std::vector<std::string> manifests, load_direct_pack_manifests(state));
  return commit_confined(state, *root, manifests);
}

std::error_code remove_beside_destination(const ReceiveFile& state, const fs::path& path) {
  if (state.folder.empty() || path.parent_path() != state.folder.absolute()) {
    return remove_any(path);
  }
  Result<platform::ConfinedDir> dir = open_share_folder(state.folder, false);
  std::error_code ec;
  if (dir) {
    Result<void> removed = dir->remove_tree(path.filename().string());
    if (removed) return {};
    ec = removed.error().cause;
  } else {
    ec = dir.error().cause;
  }
  if (ec == std::errc::no_such_file_or_directory) return {};
  return ec ? ec : std::make_error_code(std::errc::io_error);
}

void clean_direct_pack_staging(const ReceiveFile& state) {
  if (!state.temp_path.empty()) {
    if (std::error_code ec = remove_beside_destination(state, state.temp_path)) {
      EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Failed to clean DirectPack staging {}: {}",
                  state.temp_path.string(), ec.message());
    }
  }
  if (!state.progress_path.empty()) (void)remove_beside_destination(state, state.progress_path);
}

void cleanup_failed_verification(const ReceiveFile& state, std::string_view reason) {
  if (reason.find("Final checksum mismatch") == std::string_view::npos &&
      reason.find("Checksum calculation failed") == std::string_view::npos) {
    return;
  }
  if (!state.temp_path.empty()) {
    if (std::error_code ec = remove_beside_destination(state, state.temp_path)) {
      EP_LOG_WARN(detail::kReceiverTarget,
                  "[Receiver] Failed to remove partial temp {} after {}: {}",
                  state.temp_path.string(), reason, ec.message());
    }
  }
  if (!state.progress_path.empty()) {
    std::error_code ec = remove_beside_destination(state, state.progress_path);
    if (ec) {
      EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Failed to remove progress {} after {}: {}",
                  state.progress_path.string(), reason, ec.message());
    }
  }
}

void set_file_mtime(const fs::path& path, std::optional<std::int64_t> mtime) {
  if (!mtime) return;
  Result<platform::PositionedFile> file =
      platform::PositionedFile::open(path, platform::PositionedFile::Mode::kReadWrite);
  if (!file) {
    EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Failed to open {} to set mtime: {}",
                path.string(), file.error().message);
    return;
  }
  Result<void> set = file->set_modification_time(*mtime);
  if (!set) {
    EP_LOG_WARN(detail::kReceiverTarget, "[Receiver] Failed to set mtime on {}: {}", path.string(),
                set.error().message);
  }
}

}  // namespace tarnbeck::transfer
