// OVERVIEW: the identity of a send's source, used to tell whether it changed between attempts.
//
// One file gives Single {path, size, mtime_ns}; zero or several give Bundle {digest}, a BLAKE3
// digest over every file's path, size and modification time in list order. JSON form:
//   {"kind":"single","path":"/data/a.bin","size":3,"mtime_ns":1700000000123456789}
//   {"kind":"bundle","digest":"<64 hex>"}
// The tag is read wherever it stands in the object; any other tag value is refused.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/transfer/common/source_file.h"

namespace tarnbeck::transfer {

struct SingleSource {
  std::string path;  // lossy UTF-8 text of the source path
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // nanoseconds since the Unix epoch
  bool operator==(const SingleSource&) const = default;
};
EP_RECORD(SingleSource, EP_FIELD(path, "path"), EP_FIELD(size, "size"),
          EP_FIELD(mtime_ns, "mtime_ns"));

struct BundleSource {
  std::string digest;  // 64 lower-case hex characters
  bool operator==(const BundleSource&) const = default;
};
EP_RECORD(BundleSource, EP_FIELD(digest, "digest"));

struct SourceFingerprint : std::variant<SingleSource, BundleSource> {
  using variant::variant;
};
EP_TAGGED_UNION(SourceFingerprint, "kind", EP_CASE(SingleSource, "single"),
                EP_CASE(BundleSource, "bundle"));

// Equal when the variants and all their fields are equal byte for byte.
bool same_fingerprint(const SourceFingerprint& a, const SourceFingerprint& b);

// Stats every file (following links) and builds the fingerprint. Touches nothing but file
// status. Errors (kIo, kNotFound, kPermission, kInvalidInput), the first failing file ending
// the computation:
//   "Failed to stat {path}: {system error}"
//   "source file size changed before transfer: {path} (expected {listed}, got {actual})"
//   "mtime for {path} is before Unix epoch"
//   "mtime for {path} does not fit in u64 ns"
Result<SourceFingerprint> compute_source_fingerprint(const std::vector<SourceFile>& files);

// The same check under the name the journals use: the fingerprint, or the first error.
inline Result<SourceFingerprint> check_source_unchanged(const std::vector<SourceFile>& files) {
  return compute_source_fingerprint(files);
}

// After a source has been read: recomputes the fingerprint and compares it with |before| (taken
// before reading), so a file whose size or modification time changed while it was read is never
// reported as sent intact.
// Errors: any compute_source_fingerprint error, or kCorrupt "source changed during transfer:
// its size or modification time differs from when reading started".
Result<void> confirm_source_unchanged(const SourceFingerprint& before,
                                      const std::vector<SourceFile>& files);

}  // namespace tarnbeck::transfer
