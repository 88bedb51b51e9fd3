/*
 * Stats each listed file, checks it against its listed size and turns path, size and modification
 * time into a fingerprint. One file keeps its fields readable; other counts are folded into a
 * BLAKE3 digest. Confirming a source after reading repeats the same computation and compares the
 * two results, so no file content is read here.
 */
#include "core/transfer/sender/source_fingerprint.h"

#include <fmt/format.h>

#include "core/base/blake3_hasher.h"
#include "platform/file_reader.h"

namespace tarnbeck::transfer {
namespace {

// Status of one listed file with its size checked and its mtime in nanoseconds.
Result<std::uint64_t> checked_mtime_ns(const SourceFile& f) {
  const std::string shown = f.source_path.string();
  auto st = platform::stat_file(f.source_path);
  if (!st) {
    // The error code stays as the stat gave it; only the message gains the path.
    Error e = std::move(st).error();
    e.message = fmt::format("Failed to stat {}: {}", shown, e.message);
    return e;
  }
  if (st->size != f.size) {
    return Error(Errc::kInvalidInput,
                 fmt::format("source file size changed before transfer: {} (expected {}, got {})",
                             shown, f.size, st->size));
  }
  // Must come before the cast below, which would turn -1 into a huge unsigned number of seconds.
  if (st->mtime_sec < 0) {
    return Error(Errc::kInvalidInput, fmt::format("mtime for {} is before Unix epoch", shown));
  }
  const auto sec = static_cast<std::uint64_t>(st->mtime_sec);
  // Rearranged so that the test itself cannot overflow. 18446744073 s with 709551615 ns is exactly
  // UINT64_MAX and passes; one nanosecond more lowers the quotient to 18446744072 and is refused.
  if (sec > (UINT64_MAX - st->mtime_nsec) / 1'000'000'000ULL) {
    return Error(Errc::kInvalidInput, fmt::format("mtime for {} does not fit in u64 ns", shown));
  }
  return sec * 1'000'000'000ULL + st->mtime_nsec;
}

void feed_u64(Blake3Hasher& h, std::uint64_t v) {
  std::uint8_t le[8];
  // Writes the low byte first whatever the host's byte order, so 0x0102 is hashed as 02 01 and six
  // zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(le, 8));
}

}  // namespace

bool same_fingerprint(const SourceFingerprint& a, const SourceFingerprint& b) {
  const auto& va = static_cast<const std::variant<SingleSource, BundleSource>&>(a);
  const auto& vb = static_cast<const std::variant<SingleSource, BundleSource>&>(b);
  return va == vb;
}

Result<SourceFingerprint> compute_source_fingerprint(const std::vector<SourceFile>& files) {
  // An empty list passes by this branch and the loop, so its digest is that of no input and two
  // empty lists compare equal.
  if (files.size() == 1) {
    EP_ASSIGN_OR_RETURN(std::uint64_t mtime, checked_mtime_ns(files[0]));
    return SourceFingerprint(
        SingleSource{path_to_utf8_lossy(files[0].source_path), files[0].size, mtime});
  }
  Blake3Hasher h;
  for (const auto& f : files) {
    // The size check and the modification time come from one status call: a second call
    // could see a different file than the first.
    EP_ASSIGN_OR_RETURN(std::uint64_t mtime, checked_mtime_ns(f));
    const std::string text = path_to_utf8_lossy(f.source_path);
    // The length goes first to fix where the path ends; without it, different splits between path
    // text and the numbers after it could give the same byte stream.
    feed_u64(h, text.size());
    h.update(text);
    feed_u64(h, f.size);
    feed_u64(h, mtime);
  }
  return SourceFingerprint(BundleSource{blake3_hex(h.finalize())});
}

Result<void> confirm_source_unchanged(const SourceFingerprint& before,
                                      const std::vector<SourceFile>& files) {
  EP_ASSIGN_OR_RETURN(SourceFingerprint after, compute_source_fingerprint(files));
  if (!same_fingerprint(before, after)) {
    return Error(Errc::kCorrupt,
                 "source changed during transfer: its size or modification time differs from "
                 "when reading started");
  }
  return ok();
}

}  // namespace tarnbeck::transfer
