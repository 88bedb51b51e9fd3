// OVERVIEW: durable file primitives: atomic replacement, advisory locks and owner-only modes.
//
// Every persisted file of the system is written through write_file_atomically, so a crash or
// power loss leaves either the old content or the new, never a torn or empty file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tarnbeck::platform {

// How far a file replacement is pushed before it returns. kDevice: the new content and the
// rename are flushed to the device, so they survive a power loss. kKernel: written and renamed
// only, so they survive the end of the process (the kernel holds them), but after a power loss
// the file may hold the old content, or on some file systems be empty; for records rewritten so
// often that a flush each time costs too much, whose reader can do without them.
enum class ReplaceSync : std::uint8_t { kDevice, kKernel };

// Replaces |path| with |data|: a temporary sibling is created O_EXCL with |mode| from its
// first byte, written, fsynced, renamed over |path|, and the directory is fsynced (with
// kKernel neither is fsynced). On failure the temporary file is removed and |path| keeps its
// old content. Errors: kIo, kPermission, kNotFound (directory missing).
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                   mode_t mode = 0600, ReplaceSync sync = ReplaceSync::kDevice);

// A file's content handed over piece by piece, for content too large to build whole first: the
// source passes each piece in order to the sink it is given and returns the sink's first error.
using PieceSink = std::function<Result<void>(std::string_view piece)>;
using PieceSource = std::function<Result<void>(const PieceSink& sink)>;

// write_file_atomically with the content |source| hands over; an error of the source fails the
// write as one of the write would.
Result<void> write_file_atomically_from(const std::filesystem::path& path,
                                        const PieceSource& source, mode_t mode = 0600,
                                        ReplaceSync sync = ReplaceSync::kDevice);

// write_file_atomically through the fixed temporary sibling |temp| instead of a random one, for
// a file whose writers are serialised by a lock of their own: whatever an earlier write that
// failed or crashed left at |temp| is removed first (a link there is removed, never followed),
// then |temp| is created O_EXCL and the write goes on as above. So a crash leaves at most one
// temporary file beside |path|, and the next write replaces it. Errors: those above.
Result<void> write_file_atomically_via(const std::filesystem::path& path,
                                       const std::filesystem::path& temp, std::string_view data,
                                       mode_t mode = 0600, ReplaceSync sync = ReplaceSync::kDevice);

// Reads the whole file. Errors: kNotFound, kIo, kPermission.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates |dir| and missing parents; the last component gets |mode| (applied even when it
// already exists, so a directory holding secrets never stays wider than asked).
Result<void> ensure_directory(const std::filesystem::path& dir, mode_t mode = 0700);

// Creates a new file in |dir| named |prefix| and 6 random ASCII letters or digits, exclusively
// (another name on collision), mode 0600, not following links, and writes |data| to it without
// syncing. On a write failure the file is removed again. |created| (optional) tells whether the
// file had been created when an error is returned. Errors: kIo, kPermission, kNotFound.
Result<std::filesystem::path> write_unique_file(const std::filesystem::path& dir,
                                                std::string_view prefix,
                                                std::span<const std::uint8_t> data,
                                                bool* created = nullptr);

// Creates a new directory in |dir| named |prefix| and 6 random ASCII letters or digits with
// |mode|, another name on collision. Errors: kIo, kPermission, kNotFound.
Result<std::filesystem::path> create_unique_directory(const std::filesystem::path& dir,
                                                      std::string_view prefix, mode_t mode = 0700);

// Sets the mode bits of an existing file or directory.
Result<void> set_mode(const std::filesystem::path& path, mode_t mode);

// Makes |path| a file only its owner can read: created empty with mode 0600 when missing, else
// set to 0600 (its content left alone); never through a link at |path| (ELOOP). For a log that
// other programs then append to. Errors: kIo, kPermission, kNotFound.
Result<void> ensure_private_file(const std::filesystem::path& path);

// An advisory lock on a lock file, held through an open file description (flock), so two
// handles in one process exclude each other as two processes do. Released on destruction.
class FileLock {
 public:
  enum class Kind { kShared, kExclusive };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens (creating with mode 0600) |path| and waits for the lock. Errors: kIo, kPermission.
  static Result<FileLock> acquire(const std::filesystem::path& path, Kind kind);
  // As acquire, but fails at once with kUnavailable when another holder has it.
  static Result<FileLock> try_acquire(const std::filesystem::path& path, Kind kind);

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnbeck::platform
