/*
 * Rebuilds a file in memory from its old contents and an rsync delta, and creates the output only
 * once the result has the expected size and BLAKE3 hash. Control runs in one line: measure the old
 * file, check both size limits, read it whole, run the librsync patch job, compare size and hash,
 * then write. The helpers share no state beyond their arguments, and both old and new contents are
 * held in memory at once. Passing a directory handle switches the measuring, reading, writing and
 * cleanup to entries of that folder.
 */
#include "core/transfer/receiver/io/delta_output.h"

#include <librsync.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/base/blake3_hasher.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "platform/files.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {
namespace {

// Borrowed view of the old contents, handed to librsync as the opaque pointer. Both it and the
// string must outlive the patch job.
struct Basis {
  const std::string* data;
};

// Called by librsync when a copy command needs old bytes. On entry *len is the amount wanted, on
// return the amount supplied. With 10 bytes of data, pos 8 and *len 4, it copies 2 bytes and sets
// *len to 2; pos 10 gives RS_INPUT_ENDED.
rs_result copy_from_basis(void* opaque, rs_long_t pos, size_t* len, void** buf) {
  const std::string& data = *static_cast<Basis*>(opaque)->data;
  if (pos < 0 || static_cast<std::uint64_t>(pos) >= data.size()) return RS_INPUT_ENDED;
  // Cannot wrap below zero, because the check above has already turned away a pos at or past the
  // end.
  std::size_t available = data.size() - static_cast<std::size_t>(pos);
  *len = std::min(*len, available);
  std::memcpy(*buf, data.data() + pos, *len);
  return RS_DONE;
}

// Runs the patch job over |delta| against |basis|; the output may not grow beyond |limit|.
Result<Bytes> apply_delta(const std::string& basis, std::span<const std::uint8_t> delta,
                          std::uint64_t limit) {
  Basis arg{&basis};
  rs_job_t* job = rs_patch_begin(&copy_from_basis, &arg);
  if (job == nullptr) return Error(Errc::kInternal, "patch job could not be created");
  Bytes out;
  std::vector<char> piece(64 * 1024);
  rs_buffers_t buffers{};
  // librsync takes its input as a non-const char pointer but only reads through it, so the cast
  // does not let the delta be changed.
  buffers.next_in = const_cast<char*>(reinterpret_cast<const char*>(delta.data()));
  buffers.avail_in = delta.size();
  // The whole delta is supplied up front, so the job is told at once that no more input will
  // follow.
  buffers.eof_in = 1;
  rs_result result;
  do {
    // The same piece is reused each round, so the output window must be reset before every call;
    // what the job left of avail_out then tells how much it produced.
    buffers.next_out = piece.data();
    buffers.avail_out = piece.size();
    result = rs_job_iter(job, &buffers);
    std::size_t produced = piece.size() - buffers.avail_out;
    // Checked before the append, so out never exceeds limit. With a limit of 100000, a first piece
    // of 65536 bytes is kept and a second of 34465 is refused, since the sum is 100001.
    if (out.size() + produced > limit) {
      rs_job_free(job);
      return Error(Errc::kCorrupt, "delta output grows beyond the expected size");
    }
    out.insert(out.end(), piece.data(), piece.data() + produced);
    if (result == RS_BLOCKED && produced == 0 && buffers.avail_in == 0) {
      // All input consumed and nothing more comes out: the delta ended early.
      rs_job_free(job);
      return Error(Errc::kCorrupt, "delta ended before its end command");
    }
  } while (result == RS_BLOCKED);
  rs_job_free(job);
  if (result != RS_DONE) return Error(Errc::kCorrupt, rs_strerror(result));
  return out;
}

Result<void> write_all(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                       const platform::ConfinedDir* dir) {
  Result<platform::PositionedFile> file =
      dir ? platform::PositionedFile::open_in(*dir, path.filename().string(),
                                              platform::PositionedFile::Mode::kCreateNew)
          : platform::PositionedFile::open(path, platform::PositionedFile::Mode::kCreateTruncate);
  if (!file) return std::move(file).error();
  std::uint64_t offset = 0;
  // A write may be short: if 6 of 10 bytes go out, the next round writes the last 4 at offset 6.
  // Empty data skips the loop and leaves an empty file.
  while (offset < data.size()) {
    Result<std::size_t> n = file->write_at(offset, data.subspan(offset));
    if (!n) return std::move(n).error();
    if (*n == 0) return Error(Errc::kIo, "write made no progress");
    offset += *n;
  }
  return ok();
}

// The whole old file, read through |dir| when there is one.
Result<std::string> read_old(const std::filesystem::path& path, const platform::ConfinedDir* dir) {
  if (!dir) return platform::read_file(path);
  Result<platform::ConfinedFile> file = dir->open_file(path.filename().string());
  if (!file) return std::move(file).error();
  std::string out;
  std::vector<std::uint8_t> piece(64 * 1024);
  for (;;) {
    Result<std::size_t> n = file->read(piece);
    if (!n) return std::move(n).error();
    if (*n == 0) return out;
    if (out.size() + *n > kDeltaSideLimit + 1) return out;  // over the limit: refused below
    out.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
}

}  // namespace

Result<void> verify_delta_output(const std::filesystem::path& old_path,
                                 std::span<const std::uint8_t> delta,
                                 const std::filesystem::path& output_path,
                                 std::string_view expected_checksum, std::uint64_t expected_size,
                                 const platform::ConfinedDir* dir) {
  std::error_code ec;
  std::uint64_t old_size = 0;
  if (dir) {
    Result<platform::EntryInfo> info = dir->entry_status(old_path.filename().string());
    if (!info) {
      return Error(Errc::kIo, "Failed to stat old file: " + old_path.string(), info.error().cause);
    }
    old_size = info->size;
  } else {
    // On failure this overload returns the largest possible value, so ec has to be tested before
    // the size is compared with the limit.
    old_size = std::filesystem::file_size(old_path, ec);
    if (ec) return Error(Errc::kIo, "Failed to stat old file: " + old_path.string(), ec);
  }
  if (old_size > kDeltaSideLimit) {
    return Error(Errc::kInvalidInput,
                 fmt::format("delta base {} is {} bytes, over the {} byte limit", old_path.string(),
                             old_size, kDeltaSideLimit));
  }
  // expected_size becomes the cap on the patch output below, so bounding it here also bounds the
  // memory that output can take.
  if (expected_size > kDeltaSideLimit) {
    return Error(Errc::kInvalidInput,
                 fmt::format("delta output would be {} bytes, over the {} byte limit",
                             expected_size, kDeltaSideLimit));
  }
  Result<std::string> basis = read_old(old_path, dir);
  if (!basis) {
    return Error(Errc::kIo, "Failed to read old file: " + old_path.string(), basis.error().cause);
  }
  // The file may have grown since it was measured; the limit holds for what was read.
  if (basis->size() > kDeltaSideLimit) {
    return Error(Errc::kInvalidInput,
                 fmt::format("delta base {} is {} bytes, over the {} byte limit", old_path.string(),
                             basis->size(), kDeltaSideLimit));
  }
  Result<Bytes> output = apply_delta(*basis, delta, expected_size);
  if (!output) {
    // The detailed reason goes only to the debug log; the caller gets a fixed message.
    EP_LOG_DEBUG("tarnbeck_core::transfer::bulk::receiver", "[Receiver] delta apply to {}: {}",
                 old_path.string(), output.error().message);
    return Error(Errc::kCorrupt, "Failed to apply delta to " + old_path.string());
  }
  // Output that is too long was already stopped inside apply_delta, so this catches a delta that
  // ends properly but yields too few bytes.
  if (output->size() != expected_size) {
    return Error(Errc::kCorrupt,
                 fmt::format("delta output size mismatch: expected {} bytes, got {}", expected_size,
                             output->size()));
  }
  std::string actual = blake3_hex(
      blake3(std::string_view(reinterpret_cast<const char*>(output->data()), output->size())));
  if (actual != expected_checksum) {
    return Error(Errc::kCorrupt,
                 fmt::format("Checksum mismatch after delta apply: expected {}, got {}",
                             expected_checksum, actual));
  }
  Result<void> written = write_all(output_path, *output, dir);
  if (!written) {
    // No partial output stays behind.
    if (dir) {
      // Creation here is exclusive, so an already-exists error means the entry was not made by
      // this call, and removing it would delete someone else's file.
      if (!platform::is_already_exists(written.error())) {
        (void)dir->remove_file(output_path.filename().string());
      }
    } else {
      // The ec overload does not throw, and its outcome is ignored so that the write error is the
      // one reported.
      std::filesystem::remove(output_path, ec);
    }
    return Error(Errc::kIo, "Failed to write output file: " + output_path.string(),
                 written.error().cause);
  }
  return ok();
}

}  // namespace tarnbeck::transfer
