/*
 * Picks out the transfer receiver's leftovers in one directory and returns the stale ones. A name
 * is first matched against exact shapes. Where a user's file could have the same shape, the
 * progress record on disk must lead back to that very name before the entry counts.
 * list_stale_transient_artifacts drives this for each directory entry: file type, name, ownership,
 * then age. Nothing is kept between calls, and the caller supplies the present time, so one
 * listing judges all its entries against the same moment.
 */
#include "core/sync/files/transient_artifacts.h"

#include <algorithm>
#include <system_error>

#include "core/base/utf8.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sync {

namespace fs = std::filesystem;

namespace {

// A sidecar holds one flag per chunk; even a very large transfer in small chunks stays well
// below this. Anything bigger is not ours and is not read.
constexpr std::uintmax_t kMaxSidecarBytes = 16u << 20;

// The endings below do not overlap: the ".tarnbeck-...tmp" ones finish in "-tmp", so none of them
// also ends with ".tmp". A new suffix that broke this would make the order of the tests below
// matter in more places.
constexpr std::string_view kTarnbeckTmp = ".tarnbeck-tmp";
constexpr std::string_view kDirectPackPrefix = ".tarnbeck-direct-pack-";
constexpr std::string_view kUnpackPrefix = ".unpack.";
constexpr std::string_view kSpoolPrefix = ".tarnbeck-shuttle-chunks.";
constexpr std::string_view kSidecarSaveInfix = ".progress.tmp-";
constexpr std::string_view kProgress = ".progress";
constexpr std::string_view kTmp = ".tmp";
constexpr std::string_view kUnpackTmp = ".tarnbeck-unpack-tmp";
constexpr std::string_view kBundleTmp = ".tarnbeck-bundle-tmp";
constexpr std::string_view kBundleStagingPrefix = ".tb-";

// Plain ASCII ranges keep the answer independent of the locale and well defined for negative char
// values, which the <cctype> functions do not accept.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// An empty string passes, because all_of over nothing is true. A shape that needs at least one
// character must test for that itself, as the ".tarnbeck-direct-pack-" rule does.
bool is_id(std::string_view s) {
  return s.size() <= 64 && std::all_of(s.begin(), s.end(), id_char);
}

bool is_alnum(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool is_lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ".<id>.<name>" followed by nothing: the base that temp_paths_for builds.
bool is_transfer_base(std::string_view base) {
  if (!base.starts_with('.')) return false;
  // The id ends at the first dot after the leading one, since id_char admits no dot; the name may
  // hold more. For ".ab12.photo.jpg" the rest is "ab12.photo.jpg", the dot is at 4, the id is
  // "ab12" and the name "photo.jpg". A plain dot file such as ".bashrc" has no second dot and is
  // refused.
  base.remove_prefix(1);
  const std::size_t dot = base.find('.');
  if (dot == std::string_view::npos) return false;
  return dot > 0 && is_id(base.substr(0, dot)) && dot + 1 < base.size();
}

// ".<name>.<hex8>.tarnbeck-tmp", as unique_temp_path builds it.
bool is_one_off_temp(std::string_view n) {
  if (!n.starts_with('.') || !n.ends_with(kTarnbeckTmp)) return false;
  n.remove_suffix(kTarnbeckTmp.size());
  n.remove_prefix(1);
  if (n.size() < 10) return false;  // at least one byte of name, ".", 8 hex digits
  // For ".a.0123abcd.tarnbeck-tmp" what remains here is "a.0123abcd", ten bytes: the last eight
  // are the hex digits and the byte before them, at index 1, must be the dot.
  const std::string_view hex = n.substr(n.size() - 8);
  return is_lower_hex(hex, 8) && n[n.size() - 9] == '.';
}

// "." + <sidecar name> + "." + <hex12> + ".tmp": the sibling a progress save through the share's
// opened folder writes before it renames it over the sidecar (the sidecar's name cut to 200
// bytes; platform::ConfinedDir::replace_file). Only a process that died between the two leaves
// one behind.
bool is_sidecar_replace_temp(std::string_view n) {
  constexpr std::size_t kCut = platform::kReplaceTempNameCut;
  constexpr std::size_t kHex = platform::kReplaceTempHexDigits;
  if (!n.starts_with('.') || !n.ends_with(kTmp)) return false;
  n.remove_prefix(1);
  n.remove_suffix(kTmp.size());
  if (n.size() < kHex + 2 || n[n.size() - kHex - 1] != '.' ||
      !is_lower_hex(n.substr(n.size() - kHex), kHex)) {
    return false;
  }
  // For "..ab12.a.txt.progress.0123456789ab.tmp" the target is ".ab12.a.txt.progress". A target
  // without the ".progress" ending is accepted further down only at exactly the cut length,
  // because a shorter name was not cut and would still have its ending.
  const std::string_view target = n.substr(0, n.size() - kHex - 1);
  if (target.ends_with(kProgress) &&
      is_transfer_base(target.substr(0, target.size() - kProgress.size()))) {
    return true;
  }
  // A cut name keeps at least ".<id>." of the sidecar it was made for.
  return target.size() == kCut && is_transfer_base(target);
}

std::chrono::nanoseconds age_of(fs::file_time_type modified, fs::file_time_type now) {
  // A write time in the future, for instance after the clock was set back, gives age 0 rather than
  // a negative one, so the entry counts as just written.
  if (modified >= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
}

// The sidecar that would confirm the entry named |n| (one needing confirmation): the temporary
// file and the sidecar of one receive share their base, so a sidecar that names itself names
// its temporary file too.
fs::path sidecar_for(const fs::path& dir, std::string_view n) {
  // Call this only for names that needs_sidecar_confirmation accepts: whatever does not end in
  // ".progress" is taken to end in ".tmp" and loses four bytes. ".ab12.a.txt.tmp" gives
  // ".ab12.a.txt.progress".
  if (n.ends_with(kProgress)) return dir / std::string(n);
  std::string base(n.substr(0, n.size() - kTmp.size()));
  return dir / (base + std::string(kProgress));
}

// "<prefix><at least one byte><suffix>".
bool wraps(std::string_view n, std::string_view prefix, std::string_view suffix) {
  // The strict size test keeps prefix and suffix from sharing bytes. ".tmp" both starts with "."
  // and ends with ".tmp", but its 4 bytes are not more than 1 + 4, so it is no match.
  return n.size() > prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix);
}

bool is_older(fs::file_time_type written, std::chrono::nanoseconds min_age,
              fs::file_time_type now) {
  // An entry exactly min_age old already counts as old; with a min_age of 0 even one dated in the
  // future does.
  return age_of(written, now) >= min_age;
}

// True when the marker of the staging directory |dir| is a regular file (not a link) holding
// the folder receive's record of the transfer whose staging directory |dir| is.
bool is_own_bundle_staging(const fs::path& dir) {
  // The directory name is rebuilt from the recorded transfer id and compared, so a marker copied
  // into some other folder does not make that folder the receiver's. The size is tested before the
  // load, so an oversized file is not read at all.
  const fs::path marker = dir / std::string(kStagingMarkerName);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(marker, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const std::uintmax_t size = fs::file_size(marker, ec);
  if (ec || size > kMaxSidecarBytes) return false;
  std::optional<transfer::TransferProgressData> record = transfer::load_transfer_progress(marker);
  return record && record->file_name == "bundle" &&
         transfer::bundle_staging_name(record->transfer_id) == dir.filename().string();
}

// Whether the staging directory |dir| is stale: by its marker's age when the marker is a
// regular file, else at any age.
bool staging_is_stale(const fs::path& dir, std::chrono::nanoseconds min_age,
                      fs::file_time_type now) {
  const fs::path marker = dir / std::string(kStagingMarkerName);
  std::error_code ec;
  const fs::file_status status = fs::status(marker, ec);
  if (ec || !fs::is_regular_file(status)) return true;
  // The marker's write time decides, not the directory's: a directory's own time moves when its
  // direct entries are added, removed or renamed, and says nothing of writes into files that
  // already exist.
  const fs::file_time_type written = fs::last_write_time(marker, ec);
  if (ec) return true;
  return is_older(written, min_age, now);
}

}  // namespace

std::optional<TransientArtifactKind> classify_transient_name(std::string_view n) {
  // The narrow staging shapes must come before the general temporary ones.
  // ".tarnbeck-shuttle-chunks.aB3xY9.tarnbeck-tmp" would also fit "<x>.tarnbeck-tmp", and
  // ".tb-abcd1234.tmp" would also fit ".<x>.tmp"; tested later, both would be reported as
  // kTempFile.
  if (wraps(n, ".", kUnpackTmp)) return TransientArtifactKind::kStagingDir;
  // The shortest match is 4 + 8 + 4 = 16 bytes, which also keeps the length subtraction below from
  // wrapping. ".tb-abc.tmp" has an id of three, so it falls through and ends up as kTempFile by
  // the ".<x>.tmp" rule.
  if (n.starts_with(kBundleStagingPrefix) && n.ends_with(kTmp) &&
      n.size() >= kBundleStagingPrefix.size() + 8 + kTmp.size()) {
    const std::string_view id =
        n.substr(kBundleStagingPrefix.size(), n.size() - kBundleStagingPrefix.size() - kTmp.size());
    if (id.size() <= 64 && std::all_of(id.begin(), id.end(), id_char)) {
      return TransientArtifactKind::kStagingDir;
    }
  }
  if (wraps(n, kSpoolPrefix, kTarnbeckTmp)) return TransientArtifactKind::kStagingDir;
  if (wraps(n, "", kBundleTmp)) return TransientArtifactKind::kTempFile;
  if (wraps(n, "", kTarnbeckTmp)) return TransientArtifactKind::kTempFile;
  if (wraps(n, ".", kTmp)) return TransientArtifactKind::kTempFile;
  if (wraps(n, ".", kProgress)) return TransientArtifactKind::kProgressFile;
  return std::nullopt;
}

std::optional<TransientArtifactKind> classify_partial_name(std::string_view n, bool directory) {
  // The caller says what the entry is on disk, and the two sets of shapes are kept apart: a
  // regular file named like a staging directory is not taken for one, nor the reverse.
  if (directory) {
    if (n.starts_with(kUnpackPrefix) && n.ends_with(kTarnbeckTmp)) {
      std::string_view hex = n.substr(kUnpackPrefix.size());
      // Prefix and suffix can share a dot. ".unpack.tarnbeck-tmp" passes both tests, yet only 12
      // bytes follow the prefix while the suffix has 13. Without the min, remove_suffix would cut
      // more than there is; with it, hex becomes empty and fails the length test.
      hex.remove_suffix(std::min(hex.size(), kTarnbeckTmp.size()));
      if (is_lower_hex(hex, 8)) return TransientArtifactKind::kStagingDir;
    }
    if (n.starts_with(kSpoolPrefix) && n.ends_with(kTarnbeckTmp) &&
        n.size() == kSpoolPrefix.size() + 6 + kTarnbeckTmp.size() &&
        is_alnum(n.substr(kSpoolPrefix.size(), 6), 6)) {
      return TransientArtifactKind::kStagingDir;
    }
    if (n.starts_with(kDirectPackPrefix)) {
      const std::string_view id = n.substr(kDirectPackPrefix.size());
      if (!id.empty() && is_id(id)) return TransientArtifactKind::kStagingDir;
    }
    return std::nullopt;
  }
  if (is_one_off_temp(n)) return TransientArtifactKind::kTempFile;
  if (is_sidecar_replace_temp(n)) return TransientArtifactKind::kTempFile;
  // The last occurrence is the one the save added. The user's file name in front of it may contain
  // the same text, so a search from the start could split the name in the wrong place.
  if (const std::size_t at = n.rfind(kSidecarSaveInfix); at != std::string_view::npos) {
    const std::string_view hex = n.substr(at + kSidecarSaveInfix.size());
    if (is_lower_hex(hex, 12) && is_transfer_base(n.substr(0, at)))
      return TransientArtifactKind::kTempFile;
  }
  if (n.ends_with(kProgress) && is_transfer_base(n.substr(0, n.size() - kProgress.size()))) {
    return TransientArtifactKind::kProgressFile;
  }
  if (n.ends_with(kTmp) && is_transfer_base(n.substr(0, n.size() - kTmp.size()))) {
    return TransientArtifactKind::kTempFile;
  }
  return std::nullopt;
}

bool needs_sidecar_confirmation(std::string_view n) {
  // These two shapes are accepted on their name alone. classify_partial_name tests them before the
  // others as well, so both functions read a given name the same way.
  if (is_one_off_temp(n) || is_sidecar_replace_temp(n)) return false;
  return (n.ends_with(kProgress) && is_transfer_base(n.substr(0, n.size() - kProgress.size()))) ||
         (n.ends_with(kTmp) && is_transfer_base(n.substr(0, n.size() - kTmp.size())));
}

std::optional<std::string> own_sidecar_transfer_id(const fs::path& sidecar) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(sidecar, ec);
  // symlink_status does not follow links, so a link to a genuine sidecar elsewhere is refused.
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(sidecar, ec);
  if (ec || size > kMaxSidecarBytes) return std::nullopt;
  std::optional<transfer::TransferProgressData> record = transfer::load_transfer_progress(sidecar);
  if (!record) return std::nullopt;
  // Ownership is proved by building the paths again from the record and comparing. A sidecar that
  // was renamed, or a user's ".progress" file with other content, does not give back its own path
  // and is refused.
  const transfer::TempPaths paths =
      transfer::temp_paths_for(sidecar.parent_path(), record->transfer_id, record->file_name);
  if (paths.sidecar != sidecar) return std::nullopt;
  return std::move(record->transfer_id);
}

bool is_own_sidecar(const fs::path& sidecar) {
  return own_sidecar_transfer_id(sidecar).has_value();
}

Result<std::vector<TransientArtifact>> list_stale_transient_artifacts(
    const fs::path& dir, std::chrono::nanoseconds min_age, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<TransientArtifact>{};
  if (ec) return io_error("read directory " + dir.string(), ec);
  std::vector<TransientArtifact> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name)) continue;
    // Errors on a single entry go into their own code, apart from the ec that the loop watches. A
    // file that vanishes between being listed and being examined is skipped and the listing goes
    // on.
    std::error_code sec;
    const fs::file_status status = fs::symlink_status(path, sec);
    if (sec) continue;
    const bool directory = fs::is_directory(status);
    if (!directory && !fs::is_regular_file(status)) continue;  // links, devices, sockets
    const fs::file_time_type modified = fs::last_write_time(path, sec);
    if (sec) continue;
    const auto age = age_of(modified, now);
    if (directory) {
      // The receiver's exact shapes count by name; other staging names, such as ".tb-<id>.tmp",
      // need a marker that records this folder. The cheap name test stands first, so markers are
      // opened only for names that call for it.
      const bool own = classify_partial_name(name, true).has_value() ||
                       (classify_transient_name(name) == TransientArtifactKind::kStagingDir &&
                        is_own_bundle_staging(path));
      if (!own || !staging_is_stale(path, min_age, now)) continue;
      // The age reported is the directory's own, while staging_is_stale looked at the marker, so a
      // listed directory may show an age below min_age.
      out.push_back({path, age, TransientArtifactKind::kStagingDir});
      continue;
    }
    const auto kind = classify_partial_name(name, false);
    if (!kind) continue;
    if (needs_sidecar_confirmation(name)) {
      // Age is tested first, so a young file costs no sidecar read. A ".tmp" file whose sidecar is
      // gone is not listed at any age, since nothing then tells it from a user's file.
      if (age < min_age || !is_own_sidecar(sidecar_for(dir, name))) continue;
    }
    out.push_back({path, age, *kind});
  }
  // Directory iteration has no defined order; sorting gives the same list for the same contents.
  std::stable_sort(
      out.begin(), out.end(),
      [](const TransientArtifact& a, const TransientArtifact& b) { return a.path < b.path; });
  return out;
}

}  // namespace tarnbeck::sync
