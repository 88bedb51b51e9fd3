// OVERVIEW: a depth-first walk of a directory tree that never follows links below its root.
//
// The root is named by path and followed if it is a link; every entry below it is examined
// with lstat-like calls relative to its parent directory's open handle (openat with O_NOFOLLOW),
// so a link, or a directory swapped for a link while the walk runs, is reported as a link and
// never entered. Entries of a directory come in the order the operating system lists them; the
// root itself comes first. At most |max_open_dirs| directory handles are open at once: a deeper
// walk closes the shallowest handle; on the way back up a closed folder is reopened as the ".."
// of the folder just finished when that is the very folder that was entered (same device and
// inode), else component by component from the nearest open one, again without following links.
// What the walk keeps grows with the depth (one name a level and the current path), never with
// its square.
//
// A walk may be made on behalf of a local account (read_as): then the root must be one it could
// read (a directory: read and search), else the first next() fails (kPermission, "<root>: Not
// readable by the operator's account"). Below the root, a listing leaves out every entry the
// account could not read, a directory it could not both read and search with all it holds;
// a walk that sends or scans what it finds (UnreadableEntry::kFail) fails instead at the first
// such file or directory, with the same text naming it (links are reported as links, as ever).
// A special file it could not read is left out, except by a send's walk
// (UnreadableEntry::kFailReportingSpecial), which reports it as the special file it is, for
// the send to skip and count like any other. The judgement is the one
// platform::ConfinedDir::read_as makes.
//
// Not thread-safe; one walker per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::platform {

struct AccountAccess;

// What a walk made for an account does with an entry below its root that the account could
// not read.
enum class UnreadableEntry : std::uint8_t {
  kLeaveOut,  // a listing: the entry is not reported
  kFail,      // a scan: next() fails naming a file or directory; a special file is left out
  kFailReportingSpecial,  // a send: as kFail, but a special file is reported (kOther)
};

// The text that ends the error of an entry the walk's account could not read.
inline constexpr std::string_view kNotReadableByReader = "Not readable by the operator's account";
// True for that error (kPermission, its message ending in kNotReadableByReader).
bool is_not_readable_by_reader(const Error& error);

struct WalkEntry {
  enum class Type { kDirectory, kRegular, kSymlink, kOther };
  std::filesystem::path path;  // the root joined with the entry's relative components
  Type type = Type::kOther;
  std::uint64_t size = 0;  // regular files: their size; others 0
  std::size_t depth = 0;   // 0 for the root
  // Which entry of which file system this is (as the walk examined it), so that a later open
  // can make sure it reaches the very entry that was listed.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

class DirWalker {
 public:
  // REQUIRES: max_open_dirs >= 1.
  DirWalker(std::filesystem::path root, std::size_t max_open_dirs);
  DirWalker(DirWalker&&) noexcept;
  DirWalker& operator=(DirWalker&&) noexcept;
  ~DirWalker();

  // The next entry, or none when the walk is over.
  // Errors (kIo, kNotFound, kPermission): "<path>: <system error text>" for the entry or
  // directory that could not be examined or read; the walk should not be continued after one.
  Result<std::optional<WalkEntry>> next();

  // From now on the walk reaches only what |reader| could read (see above); null: everything.
  // Call before the first next().
  void read_as(std::shared_ptr<const AccountAccess> reader,
               UnreadableEntry unreadable = UnreadableEntry::kLeaveOut) {
    reader_ = std::move(reader);
    unreadable_ = unreadable;
  }

  // Directory handles open right now (for tests of the handle limit).
  std::size_t open_handles_for_testing() const;

 private:
  struct Level {
    std::string name;             // component below the parent level; empty for the root
    std::size_t path_length = 0;  // of path_ while this level is the deepest
    int fd = -1;
    std::uint64_t device = 0;  // the folder first opened for this level
    std::uint64_t inode = 0;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  // The path of level |index|.
  std::filesystem::path level_path(std::size_t index) const;
  Result<int> level_fd(std::size_t index);
  void close_level(Level& level);
  // Leaves the deepest level; its parent, when closed, is reopened as its "..".
  void pop_level();
  // Closes the shallowest open handles, never level |keep|, until the limit holds.
  void enforce_limit(std::size_t keep);

  std::filesystem::path root_;
  std::size_t max_open_;
  bool started_ = false;
  std::vector<Level> stack_;
  std::string path_;  // the deepest level's path
  std::shared_ptr<const AccountAccess> reader_;
  UnreadableEntry unreadable_ = UnreadableEntry::kLeaveOut;
};

}  // namespace tarnbeck::platform
