#include "core/transfer/receiver/io/bundle_unpack.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {
namespace fs = std::filesystem;
namespace {

// The bundle is read through a buffer of kReadBuffer bytes and copied in pieces of kCopyPiece;
// a file the reading thread copies is written through a buffer of kCopyPiece bytes.
constexpr std::size_t kReadBuffer = 4 * 1024 * 1024;
constexpr std::size_t kCopyPiece = 1024 * 1024;

using platform::PositionedFile;

// One file of the unpack: where it is written first, where it ends up, and its manifest entry.
// |staged| and |final| are for messages; the work goes through |staging| (the staging folder's
// handle; openat on one descriptor from several writer threads is safe) and |relative| (the
// entry's path below the destination handle).
struct Target {
  fs::path staged;
  fs::path final;
  const BundleEntry* entry;
  const platform::ConfinedDir* staging = nullptr;
  std::string staged_name;
  fs::path relative;
};

Error io_fail(std::string text, std::error_code cause = {}) {
  return Error(Errc::kIo, std::move(text), cause);
}
// Failures that no second attempt can mend: the manifest or the bundle itself is wrong.
Error corrupt(std::string text) { return Error(Errc::kCorrupt, std::move(text)); }

// Writes all of |data| at |offset|; a failure reads "<what><shown>" (through tag_storage_error).
Result<void> write_whole(const PositionedFile& file, std::uint64_t offset,
                         std::span<const std::uint8_t> data, const fs::path& shown,
                         std::string_view what = "Failed to write ") {
  while (!data.empty()) {
    Result<std::size_t> n = file.write_at(offset, data);
    if (!n) {
      return io_fail(tag_storage_error(std::string(what) + shown.string(), n.error()),
                     n.error().cause);
    }
    if (*n == 0) {
      return io_fail(tag_storage_error(std::string(what) + shown.string(),
                                       std::make_error_code(std::errc::io_error)));
    }
    offset += *n;
    data = data.subspan(*n);
  }
  return ok();
}

// A file written through |buffer|: what is handed over waits there until it would overflow (a
// piece at least as large as the buffer goes straight to the file), and flush() writes the rest.
// A failure while the buffer drains or a piece goes through reads "Failed to write <p>"; one of
// the flush reads "<flush text><p>".
class BufferedFile {
 public:
  BufferedFile(PositionedFile file, const fs::path& shown, Bytes& buffer)
      : file_(std::move(file)), shown_(shown), buffer_(buffer) {}

  Result<void> write(std::span<const std::uint8_t> data) {
    if (held_ > 0 && held_ + data.size() > buffer_.size()) EP_TRY(drain("Failed to write "));
    if (data.size() >= buffer_.size()) {
      EP_TRY(write_whole(file_, offset_, data, shown_));
      offset_ += data.size();
      return ok();
    }
    std::memcpy(buffer_.data() + held_, data.data(), data.size());
    held_ += data.size();
    return ok();
  }
  Result<void> flush(std::string_view what) { return drain(what); }

 private:
  Result<void> drain(std::string_view what) {
    EP_TRY(write_whole(file_, offset_, std::span<const std::uint8_t>(buffer_.data(), held_), shown_,
                       what));
    offset_ += held_;
    held_ = 0;
    return ok();
  }

  PositionedFile file_;
  const fs::path& shown_;
  Bytes& buffer_;
  std::size_t held_ = 0;
  std::uint64_t offset_ = 0;
};

Result<PositionedFile> create_file(const Target& t) {
  Result<PositionedFile> file =
      PositionedFile::open_in(*t.staging, t.staged_name, PositionedFile::Mode::kCreateNew);
  if (!file) {
    return io_fail(tag_storage_error("Failed to create " + t.final.string(), file.error()),
                   file.error().cause);
  }
  return file;
}

// The bundle read front to back. Small entries are served from one large read instead of a
// read each; a request at least as large as the buffer is read straight into place.
class BundleStream {
 public:
  explicit BundleStream(const PositionedFile& bundle) : bundle_(bundle), buffer_(kReadBuffer) {}

  // Reads exactly |out|.size() bytes, the next part of |entry| (|remaining_of_file| of whose
  // bytes are still to come).
  Result<void> read(std::span<std::uint8_t> out, std::uint64_t remaining_of_file,
                    const BundleEntry& entry) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (pos_ == len_) {
        std::span<std::uint8_t> rest = out.subspan(done);
        const bool direct = rest.size() >= buffer_.size();
        std::span<std::uint8_t> into = direct ? rest : std::span<std::uint8_t>(buffer_);
        Result<std::size_t> n = bundle_.read_at(offset_, into);
        if (!n) {
          return io_fail("Failed to read bundle data: " + n.error().message, n.error().cause);
        }
        if (*n == 0) {
          return corrupt(fmt::format("Bundle truncated: expected {} more bytes for {}",
                                     remaining_of_file - done, entry.path));
        }
        offset_ += *n;
        if (direct) {
          done += *n;
          continue;
        }
        pos_ = 0;
        len_ = *n;
      }
      const std::size_t took = std::min(out.size() - done, len_ - pos_);
      std::memcpy(out.data() + done, buffer_.data() + pos_, took);
      pos_ += took;
      done += took;
    }
    return ok();
  }

 private:
  const PositionedFile& bundle_;
  Bytes buffer_;
  std::uint64_t offset_ = 0;  // where the next read from the file starts
  std::size_t pos_ = 0;       // the unread part of |buffer_|: [pos_, len_)
  std::size_t len_ = 0;
};

// The buffers of copy_entry: the piece read from the bundle and the file's write buffer.
struct CopyBuffers {
  Bytes piece = Bytes(kCopyPiece);
  Bytes write = Bytes(kCopyPiece);
};

// Copies one entry from the bundle into its staged file in 1 MiB pieces through a 1 MiB write
// buffer, flushed at the end; a failed flush reads "<flush text><p>".
Result<void> copy_entry(BundleStream& bundle, const Target& t, CopyBuffers& buffers,
                        std::string_view flush_text) {
  EP_ASSIGN_OR_RETURN(PositionedFile created, create_file(t));
  BufferedFile file(std::move(created), t.final, buffers.write);
  std::uint64_t remaining = t.entry->size;
  while (remaining > 0) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyPiece));
    std::span<std::uint8_t> piece(buffers.piece.data(), len);
    EP_TRY(bundle.read(piece, remaining, *t.entry));
    EP_TRY(file.write(piece));
    remaining -= len;
  }
  return file.flush(flush_text);
}

struct WriterJob {
  const Target* target;
  Bytes contents;
};

// The bounded queue between the reader and the writers.
class JobQueue {
 public:
  JobQueue(std::size_t capacity, std::size_t writers) : capacity_(capacity), live_(writers) {}

  // Waits for room; false when no writer is left to take the job.
  bool push(WriterJob job) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return jobs_.size() < capacity_ || live_ == 0; });
    if (live_ == 0) return false;
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  // The next job, or none once the queue is closed and empty.
  std::optional<WriterJob> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    WriterJob job = std::move(jobs_.front());
    jobs_.pop_front();
    room_.notify_one();
    return job;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  void writer_left() {
    std::lock_guard lock(mu_);
    --live_;
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<WriterJob> jobs_;
  const std::size_t capacity_;
  std::size_t live_;
  bool closed_ = false;
};

struct WriterOutcome {
  std::optional<std::string> error;
  bool panicked = false;
};

void bundle_writer_loop(JobQueue& queue, WriterOutcome& outcome) {
  try {
    while (std::optional<WriterJob> job = queue.pop()) {
      Result<PositionedFile> file = create_file(*job->target);
      Result<void> done = file ? write_whole(*file, 0, job->contents, job->target->final)
                               : Result<void>(std::move(file).error());
      if (!done) {
        outcome.error = done.error().message;
        break;
      }
    }
  } catch (...) {
    outcome.panicked = true;
  }
  queue.writer_left();
}

Result<void> sequential_unpack(const PositionedFile& bundle, const std::vector<Target>& targets) {
  CopyBuffers buffers;
  BundleStream stream(bundle);
  for (const Target& t : targets) EP_TRY(copy_entry(stream, t, buffers, "Failed to flush "));
  return ok();
}

Result<void> parallel_unpack(const PositionedFile& bundle, const std::vector<Target>& targets,
                             std::size_t writers) {
  EP_LOG_INFO(detail::kReceiverTarget, "[Receiver] Parallel unpack: {} writers for {} files",
              writers, targets.size());
  JobQueue queue(2 * writers, writers);
  std::vector<WriterOutcome> outcomes(writers);
  std::vector<std::thread> threads;
  std::optional<Error> reader_error;
  for (std::size_t i = 0; i < writers; ++i) {
    try {
      threads.emplace_back(bundle_writer_loop, std::ref(queue), std::ref(outcomes[i]));
    } catch (const std::system_error&) {
      for (std::size_t k = i; k < writers; ++k) queue.writer_left();
      reader_error = Error(Errc::kIo, "failed to spawn thread");
      break;
    }
  }
  if (!reader_error) {
    CopyBuffers buffers;
    BundleStream stream(bundle);
    for (const Target& t : targets) {
      Result<void> step = ok();
      if (t.entry->size < kWriterJobLimit) {
        Bytes contents(static_cast<std::size_t>(t.entry->size));
        step = stream.read(contents, t.entry->size, *t.entry);
        if (step && !queue.push(WriterJob{&t, std::move(contents)})) {
          step = Error(Errc::kIo, "Writer thread died");
        }
      } else {
        step = copy_entry(stream, t, buffers, "flush ");
      }
      if (!step) {
        reader_error = std::move(step).error();
        break;
      }
    }
  }
  queue.close();
  for (std::thread& th : threads) th.join();
  if (reader_error) return std::move(*reader_error);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (outcomes[i].panicked) return io_fail("Writer thread panicked");
    if (outcomes[i].error) return io_fail("Writer error: " + *outcomes[i].error);
  }
  return ok();
}

// Moves every staged file over its final path in manifest order (a path listed twice ends with
// the contents of its last entry, as if the files had been written in place).
// Folders on the way are made (or opened) below |destination| without following a link: a link
// met there fails the move instead of carrying the file elsewhere. The handle of a folder serves
// the entries after it while they lie in it too (they come grouped by folder), so a folder is
// opened about once, and one handle is open at a time however many folders the bundle holds.
Result<void> commit_staged(const platform::ConfinedDir& destination,
                           const std::vector<Target>& targets) {
  std::optional<std::string> open_key;
  platform::ConfinedDir open_dir;
  for (const Target& t : targets) {
    fs::path parent = t.final.parent_path();
    std::string key = t.relative.parent_path().string();
    if (open_key != key) {
      Result<platform::ConfinedDir> dir = destination.open_or_make_dir(t.relative.parent_path());
      if (!dir) {
        return io_fail(
            fmt::format("Failed to create dir {}: {}", parent.string(), dir.error().message),
            dir.error().cause);
      }
      open_dir = std::move(*dir);
      open_key = std::move(key);
    }
    const platform::ConfinedDir& dir = open_dir;
    const std::string name = t.relative.filename().string();
    if (Result<void> moved = t.staging->rename(t.staged_name, dir, name, false); !moved) {
      // A folder in the file's place is never replaced (the rename fails on it); say so plainly.
      if (auto there = dir.entry_status(name);
          there && there->type == platform::EntryType::kDirectory) {
        return io_fail(fmt::format("{} is a directory; refusing to replace it", t.final.string()));
      }
      return io_fail(fmt::format("Failed to move {} to {}: {}", t.staged.string(), t.final.string(),
                                 moved.error().message),
                     moved.error().cause);
    }
  }
  return ok();
}

}  // namespace

namespace {

// The manifest's entries, each path checked.
Result<std::vector<BundleEntry>> checked_entries(std::string_view manifest_json) {
  Result<std::vector<BundleEntry>> parsed = read_bundle_entries(manifest_json);
  if (!parsed) return corrupt("Invalid bundle manifest: " + parsed.error().message);
  for (const BundleEntry& entry : *parsed) {
    if (Result<void> valid = validate_bundle_entry_path(entry.path); !valid) {
      return std::move(valid).error();
    }
  }
  return parsed;
}

Result<std::uint64_t> unpack_entries(const PositionedFile* bundle,
                                     const std::vector<BundleEntry>& entries,
                                     const fs::path& destination_dir,
                                     std::uint64_t requested_writers, const ShareFolder* folder) {
  if (entries.empty()) {
    EP_LOG_INFO(detail::kReceiverTarget, "[Receiver] Bundle unpacked: 0 files to {}",
                destination_dir.string());
    return std::uint64_t{0};
  }

  // The destination is reached without following links (from the share root when |folder| names
  // it), and every later step works below that handle.
  // A missing destination is made, as the staging folder inside it always was.
  Result<platform::ConfinedDir> destination = Error(Errc::kNotFound, "");
  if (folder && !folder->empty()) {
    destination = open_share_folder(*folder, true);
  } else {
    std::error_code ec;
    fs::create_directories(destination_dir, ec);
    destination = platform::ConfinedDir::open(destination_dir);
  }
  if (!destination) {
    return io_fail(fmt::format("Failed to create dir {}: {}", destination_dir.string(),
                               destination.error().message),
                   destination.error().cause);
  }
  // Everything is written beside the destination first and moved into place at the end, so a
  // failure part-way leaves every earlier version of a file where it was.
  fs::path staging = unique_temp_path(destination_dir, "unpack");
  const std::string staging_name = staging.filename().string();
  Result<void> made = destination->make_dir(staging_name);
  Result<platform::ConfinedDir> staging_dir =
      made ? destination->open_dir(staging_name) : Result<platform::ConfinedDir>(made.error());
  if (!staging_dir) {
    return io_fail(
        fmt::format("Failed to create dir {}: {}", staging.string(), staging_dir.error().message),
        staging_dir.error().cause);
  }
  auto drop_staging = [&] { (void)destination->remove_tree(staging_name); };

  // Staged files are numbered, so entries never meet in the staging directory, even when the
  // manifest lists a path twice and two writers handle them at once.
  std::vector<Target> targets;
  targets.reserve(entries.size());
  // The check depends on the entry's folder only, and the entries of one folder come together:
  // each folder is checked once, not once per file.
  std::unordered_set<std::string> checked_folders;
  for (const BundleEntry& entry : entries) {
    const std::string number = std::to_string(targets.size());
    Target t{staging / number, destination_dir / entry.path,           &entry, &*staging_dir,
             number,           fs::path(entry.path).lexically_normal()};
    // A link already inside the destination may not carry a file out of it.
    std::string folder_key = t.final.parent_path().string();
    if (!checked_folders.contains(folder_key)) {
      if (Result<void> inside = check_beneath(destination_dir, t.final); !inside) {
        drop_staging();
        return Error(Errc::kInvalidInput,
                     fmt::format("Bundle entry {}: {}", entry.path, inside.error().message));
      }
      checked_folders.insert(std::move(folder_key));
    }
    targets.push_back(std::move(t));
  }

  std::uint64_t writers =
      requested_writers == 0 ? 1 : std::min(requested_writers, kMaxBundleWriters);
  writers = std::min<std::uint64_t>(writers, entries.size());
  Result<void> unpacked = writers <= 1 ? sequential_unpack(*bundle, targets)
                                       : parallel_unpack(*bundle, targets, writers);
  if (unpacked) unpacked = commit_staged(*destination, targets);
  drop_staging();
  if (!unpacked) return std::move(unpacked).error();

  if (writers <= 1) {
    EP_LOG_INFO(detail::kReceiverTarget, "[Receiver] Bundle unpacked: {} files to {}",
                entries.size(), destination_dir.string());
  } else {
    EP_LOG_INFO(detail::kReceiverTarget, "[Receiver] Bundle unpacked: {} files to {} ({} writers)",
                entries.size(), destination_dir.string(), writers);
  }
  return static_cast<std::uint64_t>(entries.size());
}

}  // namespace

Result<std::uint64_t> unpack_bundle(const fs::path& bundle_path, const fs::path& destination_dir,
                                    std::string_view manifest_json, std::uint64_t requested_writers,
                                    const ShareFolder* folder) {
  EP_ASSIGN_OR_RETURN(std::vector<BundleEntry> entries, checked_entries(manifest_json));
  Result<PositionedFile> bundle =
      PositionedFile::open(bundle_path, PositionedFile::Mode::kReadOnly);
  if (!bundle) {
    return io_fail("Failed to open bundle: " + bundle.error().message, bundle.error().cause);
  }
  return unpack_entries(&*bundle, entries, destination_dir, requested_writers, folder);
}

Result<std::uint64_t> unpack_bundle(const PositionedFile& bundle, const fs::path& destination_dir,
                                    std::string_view manifest_json, std::uint64_t requested_writers,
                                    const ShareFolder* folder) {
  EP_ASSIGN_OR_RETURN(std::vector<BundleEntry> entries, checked_entries(manifest_json));
  return unpack_entries(&bundle, entries, destination_dir, requested_writers, folder);
}

Result<UnpackOutcome> unpack_received_bundle(
    const fs::path& bundle_path, const fs::path& sidecar_path, const fs::path& destination_dir,
    std::string_view manifest_json, std::uint64_t requested_writers, const ShareFolder* folder) {
  auto started = std::chrono::steady_clock::now();
  Result<std::uint64_t> files =
      unpack_bundle(bundle_path, destination_dir, manifest_json, requested_writers, folder);
  if (!files) return std::move(files).error();
  // Delivered: the bundle and its sidecar go. After a failure both stay as they are, for a
  // later attempt or for whatever removes a receive's files.
  Result<platform::ConfinedDir> here =
      folder && !folder->empty() ? open_share_folder(*folder, false)
                                 : Result<platform::ConfinedDir>(Error(Errc::kNotFound, ""));
  auto remove = [&](const fs::path& p) {
    if (p.empty()) return;
    if (here && p.parent_path() == folder->absolute()) {
      (void)here->remove_file(p.filename().string());
    } else if (!here) {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  };
  remove(bundle_path);
  remove(sidecar_path);
  return UnpackOutcome{*files, std::chrono::steady_clock::now() - started};
}

}  // namespace tarnbeck::transfer
