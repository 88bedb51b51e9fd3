/*
 * Turns a batch of chunks into one sealed object in memory, moves that object to a file, and looks
 * after the directory such files live in. Data flows from entries through build_micro_pack to
 * write_upload_spool, and each stage gives up its buffers as soon as the next has them, so that
 * the copies do not pile up. Ownership of what is on disk rests with two move-only handles whose
 * destructors delete it, an empty path meaning that there is nothing to delete.
 * prepare_spool_run_dir has to come first, since its directory is where the files are written.
 */
#include "core/sync/shuttle/micro_pack.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <thread>

#include "core/base/blake3_hasher.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/crypto/shuttle_chunk_codec.h"
#include "core/sync/shuttle/shuttle_log.h"
#include "platform/files.h"

namespace tarnbeck::shuttle {
namespace {

namespace fs = std::filesystem;

// Whole milliseconds, rounded down: a step of 1.9 ms counts as 1.
std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

Error io_cause(std::string outer, std::error_code ec) {
  return Error(Errc::kIo, ec.message(), ec).wrap(std::move(outer));
}

// The first clean-up failure, or none; |removed| counts the directories removed.
std::optional<Error> sweep_stale(const fs::path& root, std::chrono::system_clock::time_point now,
                                 std::uint64_t& removed) {
  std::error_code ec;
  // A root that does not exist is an empty sweep, not a failure; other errors on opening it are
  // reported.
  fs::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return io_cause("read micro-pack spool root " + root.string(), ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_cause("read entry under " + root.string(), ec);
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    // The prefix test is case-sensitive, so "Run-old" is passed over.
    if (!is_valid_utf8(name) || !name.starts_with("run-")) continue;
    // symlink_status does not follow links, so a link to a directory has the type symlink and is
    // skipped below; its target is never judged by age or removed.
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (ec) return io_cause("stat micro-pack spool " + entry.string(), ec);
    if (st.type() != fs::file_type::directory) continue;
    const auto mtime = fs::last_write_time(entry, ec);
    if (ec) return io_cause("stat micro-pack spool " + entry.string(), ec);
    const auto modified = std::chrono::file_clock::to_sys(mtime);
    // A time in the future is tested first and keeps the directory. An age of exactly 86,400 s is
    // stale, 86,399 s is not.
    if (modified > now || now - modified < kStaleSpoolAge) continue;
    fs::remove_all(entry, ec);
    if (ec) return io_cause("remove stale micro-pack spool " + entry.string(), ec);
    // The count stops at its maximum instead of wrapping to 0.
    if (removed != std::numeric_limits<std::uint64_t>::max()) ++removed;
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop, so its
  // error has to be picked up here.
  if (ec) return io_cause("read entry under " + root.string(), ec);
  return std::nullopt;
}

}  // namespace

SpooledMicroPack::SpooledMicroPack(std::string pack_id, fs::path path, std::uint64_t size,
                                   std::map<std::string, CasPackSlice> slices,
                                   std::uint64_t stored_bytes, std::uint64_t entry_count)
    : pack_id_(std::move(pack_id)),
      path_(std::move(path)),
      size_(size),
      slices_(std::move(slices)),
      stored_bytes_(stored_bytes),
      entry_count_(entry_count) {}

SpooledMicroPack::SpooledMicroPack(SpooledMicroPack&& o) noexcept
    : pack_id_(std::move(o.pack_id_)),
      path_(std::move(o.path_)),
      size_(o.size_),
      slices_(std::move(o.slices_)),
      stored_bytes_(o.stored_bytes_),
      entry_count_(o.entry_count_) {
  // A moved-from path has an unspecified value. Clearing it makes the old object's destructor do
  // nothing, otherwise it could delete the file the new owner still needs.
  o.path_.clear();
}

SpooledMicroPack::~SpooledMicroPack() {
  if (path_.empty()) return;
  // A destructor has no way to report a failure, so the error code is taken and dropped; the
  // non-throwing overload keeps an exception from escaping.
  std::error_code ec;
  fs::remove(path_, ec);
}

SpoolRunDir::~SpoolRunDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// Runs on several threads at once, each call touching one entry of its own. It empties the stored
// bytes but leaves chunk_id, which build_micro_pack still reads when it fills the slices.
Result<crypto::SealedChunk> seal_pack_entry(MicroPackEntry& entry, const crypto::Key32& key) {
  auto sealed = crypto::seal_packed_chunk(key, entry.chunk_id, entry.stored);
  Bytes().swap(entry.stored);  // the stored bytes go once sealed
  return sealed;
}

}  // namespace

Result<MicroPack> build_micro_pack(std::vector<MicroPackEntry> entries, const crypto::Key32& key) {
  if (entries.empty()) return Error(Errc::kInvalidInput, "cannot build an empty micro-pack");
  // hardware_concurrency may return 0 when the count is unknown; at least one thread is needed.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  auto sealed = crypto::run_chunk_batch<crypto::SealedChunk>(
      entries.size(), threads, [&](std::size_t i) { return seal_pack_entry(entries[i], key); });
  if (!sealed) return std::move(sealed).error();
  // The limit is checked on the sealed sizes before the joint buffer is allocated. A total of
  // exactly kMaxPackSize passes.
  std::uint64_t total = 0;
  for (const auto& s : *sealed) total += s.sealed.size();
  if (total > kMaxPackSize) {
    return Error(Errc::kInvalidInput, fmt::format("micro-pack exceeds {} bytes", kMaxPackSize));
  }
  auto bytes = std::make_shared<Bytes>();
  bytes->reserve(total);
  MicroPack pack;
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    auto& s = (*sealed)[i];
    // The size before the append is where this entry starts: sealed entries of 38 and 33 bytes get
    // offsets 0 and 38, and a third starts at 71.
    const std::uint64_t offset = bytes->size();
    bytes->insert(bytes->end(), s.sealed.begin(), s.sealed.end());
    // emplace does not overwrite, so a repeated id shows up here, even if the contents differ, and
    // the whole pack is dropped.
    if (!pack.slices.emplace(entries[i].chunk_id, CasPackSlice{offset, s.sealed.size()}).second) {
      return Error(Errc::kInvalidInput,
                   fmt::format("duplicate chunk {} in micro-pack", entries[i].chunk_id));
    }
    const std::uint64_t stored = s.sealed_len;
    // Saturating add: the test comes before the sum because an unsigned sum would wrap silently.
    pack.stored_bytes = pack.stored_bytes > std::numeric_limits<std::uint64_t>::max() - stored
                            ? std::numeric_limits<std::uint64_t>::max()
                            : pack.stored_bytes + stored;
    // swap releases the memory at once, where clear() would keep the capacity; the sealed copies
    // shrink as the joint buffer fills.
    Bytes().swap(s.sealed);
  }
  // The id covers the sealed bytes, so it can be computed only after the last append.
  pack.pack_id = blake3_hex(
      blake3(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  pack.size = bytes->size();
  pack.entry_count = entries.size();
  pack.bytes = std::move(bytes);
  return pack;
}

Result<SpooledMicroPack> write_upload_spool(MicroPack pack, const fs::path& run_dir,
                                            std::uint64_t spool_permit) {
  // Checked before a file exists, so a refusal leaves nothing in the directory.
  if (spool_permit < pack.size) {
    return Error(Errc::kInvalidInput, fmt::format("micro-pack spool permit {} smaller than body {}",
                                                  spool_permit, pack.size));
  }
  // Tells a failure to create the file from a failure to fill it, which get different error texts.
  bool created = false;
  auto path = platform::write_unique_file(run_dir, ".tmp", *pack.bytes, &created);
  if (!path) {
    if (!created) {
      return std::move(path).error().wrap("create micro-pack upload spool in " + run_dir.string());
    }
    return std::move(path).error().wrap("write micro-pack upload spool for " + pack.pack_id);
  }
  // Drops this pack's hold on the body now that the file has it; the memory goes when no other
  // copy of the pack shares it.
  pack.bytes.reset();
  return SpooledMicroPack(std::move(pack.pack_id), std::move(*path), pack.size,
                          std::move(pack.slices), pack.stored_bytes, pack.entry_count);
}

Result<SpooledMicroPack> build_and_spool_micro_pack(
    std::vector<MicroPackEntry> entries, const fs::path& run_dir, std::uint64_t spool_permit,
    const crypto::Key32& key, LatencySamples& build_samples, LatencySamples& spool_samples) {
  auto start = std::chrono::steady_clock::now();
  auto pack = build_micro_pack(std::move(entries), key);
  if (!pack) return std::move(pack).error();
  // Read now because the pack is moved away below. Both samples use this sealed size, and a step
  // that fails records none.
  const std::uint64_t size = pack->size;
  build_samples.record_latency_sample(size, std::chrono::milliseconds(elapsed_since(start)));
  start = std::chrono::steady_clock::now();
  auto spooled = write_upload_spool(std::move(*pack), run_dir, spool_permit);
  if (!spooled) return std::move(spooled).error();
  spool_samples.record_latency_sample(size, std::chrono::milliseconds(elapsed_since(start)));
  return spooled;
}

Result<SpoolRunDir> prepare_spool_run_dir(const fs::path& config_dir,
                                          std::chrono::system_clock::time_point now) {
  const fs::path root = config_dir / "sync-pack-spool";
  if (auto r = platform::ensure_directory(root, 0700); !r) {
    return std::move(r).error().wrap("create micro-pack spool root " + root.string());
  }
  std::uint64_t removed = 0;
  // A failed sweep is only logged: old leftovers must not stop a new run.
  if (auto failure = sweep_stale(root, now, removed)) {
    EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] stale micro-pack spool cleanup failed: {}",
                failure->to_string());
  } else if (removed > 0) {
    EP_LOG_INFO(kShuttleLogTarget, "[Shuttle] removed {} stale micro-pack upload spool(s)",
                removed);
  }
  // Made after the sweep, so the scan does not meet this run's own directory.
  auto dir = platform::create_unique_directory(root, "run-", 0700);
  if (!dir)
    return std::move(dir).error().wrap("create micro-pack upload spool under " + root.string());
  return SpoolRunDir(std::move(*dir));
}

}  // namespace tarnbeck::shuttle
