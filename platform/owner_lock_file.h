// OVERVIEW: a small file that names the process holding it ("supervisor.lock"). The file is
// created exclusively (O_EXCL, 0600) when missing and held with an exclusive flock for as long
// as the handle lives, so two processes that start together cannot both take it: the second
// finds the flock taken. A file left behind by a process that died is not locked by anyone and
// can be taken over. Removal unlinks the file while the flock is still held, and a taker checks
// that the file it locked is still the one at the path.
//
// Not thread-safe: one owner per handle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::platform {

struct OwnerLockAttempt;

class OwnerLockFile {
 public:
  OwnerLockFile() = default;
  OwnerLockFile(OwnerLockFile&& other) noexcept;
  OwnerLockFile& operator=(OwnerLockFile&& other) noexcept;
  OwnerLockFile(const OwnerLockFile&) = delete;
  OwnerLockFile& operator=(const OwnerLockFile&) = delete;
  ~OwnerLockFile();

  // Errors: kIo, kPermission (the directory or the file cannot be opened or read).
  static Result<OwnerLockAttempt> try_take(const std::filesystem::path& path);

  // Replaces the file's content with |text| (truncate, write, fsync). Errors: kIo.
  Result<void> write_content(std::string_view text);
  // Unlinks the file (still locked) and lets go of it. A failure to unlink is ignored.
  void remove();
  // Lets go of the flock, leaving the file in place.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

struct OwnerLockAttempt {
  // Held when the flock was taken; none when another process holds it.
  std::optional<OwnerLockFile> lock;
  // The file's content before this attempt (empty for a file this attempt created).
  std::string previous;
  bool created = false;
};

}  // namespace tarnbeck::platform
