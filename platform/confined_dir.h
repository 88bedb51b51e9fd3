// OVERVIEW: file-system access confined beneath a directory handle.
//
// A ConfinedDir is an open directory handle. Every operation names one entry of that directory
// by a single name (never a path with separators), and opening a sub-directory walks
// component by component with O_NOFOLLOW: a symbolic link met anywhere on the way is refused
// (ELOOP, "Too many levels of symbolic links" / ENOTDIR), never followed. So once a caller has
// opened the root of a tree, a link planted or swapped in while it works cannot carry it to
// anything outside that tree. Files are opened without following a link at the last component
// and without blocking on FIFOs.
//
// canonical_path resolves links on purpose (it is how a request path is checked against a
// root); the confined operations then act on the canonical result, in which no link remains,
// so a link that appears there later is refused instead of followed.
//
// Errors carry the operating system's own text as the message (for example "No such file or
// directory") and the errno in |cause|; codes: kNotFound (ENOENT, ENOTDIR), kPermission
// (EACCES, EPERM), kIo (everything else).
//
// A directory may be read on behalf of a local account (read_as): then it and every directory
// opened beneath it reach only what that account could read by its owner, group, mode bits and
// access list (platform/folder_access.h). A directory on the way it could not search, a listing
// of a directory it could not read, or a file it could not read is refused (kPermission, "Not
// readable by the operator's account"); listings leave out the entries it could not read (a
// directory it could not both read and search included; links are listed as links, as ever).
// Writes are judged for that account too, by the kernel's rules: adding, removing or renaming an
// entry asks write and search on its directory (and in a sticky directory, that the account owns
// the entry or the directory; a directory taken to another parent asks write on itself), opening
// a file for writing asks write on it, setting a chosen time asks that the account own it;
// refused with kPermission "Not writable by the operator's account". What the agent makes there
// on the account's behalf (files, directories) is given to that account (its group stays the one
// the system chose), as when the account had made it itself; a directory is made private first
// and given only while it is still the agent's own, empty and private, so nothing swapped in
// under its name meanwhile is handed over. Handles are move-only and close on destruction; one
// object must not be used from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "platform/file_reader.h"
#include "platform/files.h"

namespace tarnbeck::platform {

struct AccountAccess;

enum class EntryType : std::uint8_t { kDirectory, kRegular, kSymlink, kOther };

// What lstat (or fstat of an open handle) reports.
struct EntryInfo {
  EntryType type = EntryType::kOther;
  std::uint64_t size = 0;
  // Modification time: whole seconds since the Unix epoch (negative before it) and the
  // nanoseconds within that second.
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint32_t mode = 0;  // permission bits
  // Which file system holds the entry, and which entry of it this is.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct DirEntry {
  std::string name;
  EntryInfo info;  // of the entry itself, links not followed
};

// The longest path and the longest single name the system takes, in bytes (a path's limit less
// the terminating NUL).
inline constexpr std::size_t kMaxPathBytes = 4095;
inline constexpr std::size_t kMaxNameBytes = 255;

// The canonical absolute form of |path| (every link and "."/".." resolved; the path must
// exist). Errors as above; EINVAL for a path holding a NUL (no entry can be named so).
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when |error| came from an operation that found something already there (EEXIST).
bool is_already_exists(const Error& error);
// True when |error| came from removing a directory that still holds entries (ENOTEMPTY).
bool is_directory_not_empty(const Error& error);

// One open file: read, or written after create_file.
class ConfinedFile {
 public:
  ConfinedFile() = default;
  ConfinedFile(ConfinedFile&& other) noexcept;
  ConfinedFile& operator=(ConfinedFile&& other) noexcept;
  ConfinedFile(const ConfinedFile&) = delete;
  ConfinedFile& operator=(const ConfinedFile&) = delete;
  ~ConfinedFile();

  // Up to |out|.size() bytes; 0 at the end of the file. Retries interrupted reads.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Up to |out|.size() bytes at |offset|, leaving the file position alone (so calls made one
  // after another from different threads need no seek); 0 at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // All of |data|. Errors: kIo (ENOSPC and the like).
  Result<void> write_all(std::span<const std::uint8_t> data);
  Result<EntryInfo> status() const;
  // Which file this is (device and inode), to be checked again when the file is reopened by
  // path later (FileReader::open_pinned).
  Result<FileIdentity> identity() const;
  // Sets the modification (and access) time.
  Result<void> set_mtime(std::int64_t sec, std::uint32_t nsec);
  // Sets the permission bits to |mode| exactly (the creation mask took bits from the mode a new
  // file was created with).
  Result<void> set_mode(std::uint32_t mode);
  // Moves the file position to |offset| bytes from the start.
  Result<void> seek(std::uint64_t offset);
  // Cuts (or extends with zeros) the file to |length| bytes; the position is left alone.
  Result<void> truncate(std::uint64_t length);
  // Flushes the file's data and metadata to the device.
  Result<void> sync();

 private:
  friend class ConfinedDir;
  explicit ConfinedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The sibling replace_file writes is "." + the first kReplaceTempNameCut bytes of the name +
// "." + kReplaceTempHexDigits random lower-case hex digits + ".tmp".
inline constexpr std::size_t kReplaceTempNameCut = 200;
inline constexpr std::size_t kReplaceTempHexDigits = 12;

class ConfinedDir {
 public:
  ConfinedDir() = default;
  ConfinedDir(ConfinedDir&& other) noexcept;
  ConfinedDir& operator=(ConfinedDir&& other) noexcept;
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;
  ~ConfinedDir();

  // Opens the directory |path|, refusing a link at its last component.
  static Result<ConfinedDir> open(const std::filesystem::path& path);

  // Opens the directory |relative| below this one, one component at a time, refusing links.
  // An empty path (or ".") opens this directory again. Errors: kInvalidInput for an absolute
  // path or a ".." component; otherwise as above.
  Result<ConfinedDir> open_dir(const std::filesystem::path& relative) const;

  // The directory's own status.
  Result<EntryInfo> status() const;
  // Status of the entry |name| itself (a link is reported as a link).
  Result<EntryInfo> entry_status(std::string_view name) const;
  // Every entry but "." and "..", in the order the system lists them. Entries whose status
  // cannot be read (gone meanwhile) are left out.
  Result<std::vector<DirEntry>> list() const;
  // The names of every entry but "." and "..", in the order the system lists them, without
  // reading their status (entry_status reads it, and reports the entries that fail).
  Result<std::vector<std::string>> list_names() const;
  // The same with the entries the reader could not read kept, for a walk that must not leave
  // them out (reader_may_read tells them); the directory itself must still be one it could read.
  Result<std::vector<std::string>> list_all_names() const;
  // Whether the reader (none: the agent's own rights) could read the entry |name| here (a
  // directory: read and search it), as listings judge it; a link never is.
  bool reader_may_read(std::string_view name) const;

  // Opens the regular file |name| for reading. A link, a directory or a special file is
  // refused (kInvalidInput "Not a regular file" for the last two).
  Result<ConfinedFile> open_file(std::string_view name) const;
  // Creates |name| as a new file for writing with |mode| (less the umask); fails with EEXIST
  // when anything, a dangling link included, is already there.
  Result<ConfinedFile> create_file(std::string_view name, std::uint32_t mode = 0666) const;
  // Opens the existing regular file |name| for reading and writing at its start, never through
  // a link and never creating it. A link, a directory or a special file is refused as in
  // open_file.
  Result<ConfinedFile> open_file_for_update(std::string_view name) const;
  // Sets the modification time of the entry |name| itself (a link is not followed), leaving its
  // access time as it is.
  Result<void> set_entry_mtime(std::string_view name, std::int64_t sec, std::uint32_t nsec) const;
  // Creates |name| as a new directory (not recursively).
  Result<void> make_dir(std::string_view name, std::uint32_t mode = 0777) const;
  // Removes the non-directory entry |name| (a link is removed as a link).
  Result<void> remove_file(std::string_view name) const;
  // Removes the directory |name| when it is empty (a link is refused, ENOTDIR).
  Result<void> remove_empty_dir(std::string_view name) const;
  // Removes |name| and, when it is a directory, everything below it; links are removed as
  // links and never entered. Stops at the first failure. A tree of any depth is removed with a
  // few descriptors and a fixed stack; a folder moved out of its place while it is emptied ends
  // the removal (ESTALE) instead of leading it to wherever the folder went.
  Result<void> remove_tree(std::string_view name) const;
  // Renames |name| to |to_name| in |to_dir| (which may be this directory). With |no_replace|
  // an existing target fails with EEXIST where the file system supports the check.
  Result<void> rename(std::string_view name, const ConfinedDir& to_dir, std::string_view to_name,
                      bool no_replace) const;

  // Opens the directory |relative| below this one like open_dir, making each missing component
  // (with |mode|) on the way; a component that exists as anything but a directory, a link
  // included, fails (ENOTDIR / ELOOP / EEXIST). |before_make|, when given, is asked before each
  // folder is made; its error ends the walk there, with the folders made so far kept.
  Result<ConfinedDir> open_or_make_dir(const std::filesystem::path& relative,
                                       std::uint32_t mode = 0777,
                                       const std::function<Result<void>()>& before_make = {}) const;
  // Replaces the entry |name| with a file holding |data|: a new sibling is created with |mode|,
  // written, flushed to the device and renamed over |name|, then this directory is flushed
  // (with kKernel nothing is flushed). On failure the sibling is removed and |name| keeps its
  // old content.
  Result<void> replace_file(std::string_view name, std::string_view data, std::uint32_t mode = 0644,
                            ReplaceSync sync = ReplaceSync::kDevice) const;
  // The same with the content |source| hands over piece by piece; an error of the source fails
  // the replacement as one of the write would.
  Result<void> replace_file_from(std::string_view name, const PieceSource& source,
                                 std::uint32_t mode = 0644,
                                 ReplaceSync sync = ReplaceSync::kDevice) const;

  // From now on this directory, and every one opened beneath it, is read on behalf of
  // |reader| (see above); null: with the agent's own rights.
  void read_as(std::shared_ptr<const AccountAccess> reader) { reader_ = std::move(reader); }
  const std::shared_ptr<const AccountAccess>& reader() const { return reader_; }

  bool is_open() const { return fd_ >= 0; }

 private:
  friend class PositionedFile;
  ConfinedDir(int fd, std::shared_ptr<const AccountAccess> reader)
      : fd_(fd), reader_(std::move(reader)) {}
  explicit ConfinedDir(int fd) : fd_(fd) {}
  Result<std::vector<std::string>> names(bool leave_out_unreadable) const;
  // With reader_: success when it may add entries here; "Not writable by the operator's account"
  // otherwise.
  Result<void> reader_may_add() const;
  // With reader_: success when it may do |want| (folder_access.h's bits) to the file open as |fd|;
  // the refusal names what it lacks.
  Result<void> reader_may_use(int fd, unsigned want) const;
  // With reader_: gives the file open as |fd|, just made here, to that account.
  Result<void> give_to_reader(int fd) const;
  int fd_ = -1;
  std::shared_ptr<const AccountAccess> reader_;
};

}  // namespace tarnbeck::platform
