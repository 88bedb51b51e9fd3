// OVERVIEW: change notification for a directory tree (inotify).
//
// inotify watches one directory at a time, so DirWatcher adds one watch per directory of the
// tree, and one more for each directory that appears later (created or moved in). Links are
// never followed: a symbolic link to a directory is not entered. Every event of the tree goes to
// the callback, which is called on the watcher's own thread, one call at a time; it must not
// block.
//
// When the kernel dropped events (its queue overflowed), the callback gets an event with
// |rescan| set: the tree must be examined as a whole. When a watch for a directory cannot be
// added (the user's watch limit, ENOSPC, or the process's descriptor limit, EMFILE), coverage
// is incomplete: watch_tree() returns the error for the first directory it could not cover,
// and a directory that appears later and cannot be covered is reported to the callback as an
// error with |coverage_lost| set.
//
// Destroying the watcher stops its thread (after a callback in progress has returned) and
// closes the notification descriptor.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/result.h"

namespace tarnbeck::platform {

struct DirWatchEvent {
  enum class Kind { kCreate, kModify, kRemove, kAccess, kAny, kOther };
  Kind kind = Kind::kOther;
  bool rescan = false;  // the system dropped events
  std::string info;     // a detail for log lines, may be empty
};

struct DirWatchError {
  std::string message;
  bool coverage_lost = false;  // a directory of the tree is not watched
};

// Exactly one of the two is set.
struct DirWatchNotice {
  std::optional<DirWatchEvent> event;
  std::optional<DirWatchError> error;
};

using DirWatchCallback = std::function<void(DirWatchNotice)>;

// "Create", "Modify", "Remove", "Access", "Any", "Other".
std::string_view dir_watch_kind_name(DirWatchEvent::Kind kind);

class DirWatcher {
 public:
  // Errors: kIo when the notification descriptor cannot be created (EMFILE, ENFILE,
  // the instance limit).
  static Result<std::unique_ptr<DirWatcher>> create(DirWatchCallback callback);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches |root| (the root may itself be reached through a link) and every directory below
  // it. Errors: kNotFound when the root is missing or no directory; kUnavailable naming the
  // first directory whose watch could not be added (ENOSPC, EMFILE): the directories already
  // added stay watched.
  Result<void> watch_tree(const std::filesystem::path& root);

  // Directories currently watched (for tests).
  std::size_t watch_count_for_testing() const;

 private:
  explicit DirWatcher(int fd, int stop_fd, DirWatchCallback callback);
  // Adds |dir| and the directories below it; the first failure, if any.
  Result<void> add_tree(const std::filesystem::path& dir, bool follow_root);
  void run();
  void handle_buffer(const char* data, std::size_t size);

  const int fd_;
  const int stop_fd_;
  DirWatchCallback callback_;
  mutable std::mutex mu_;
  std::map<int, std::filesystem::path> dirs_;  // watch descriptor -> directory; guarded by mu_
  std::thread thread_;
};

}  // namespace tarnbeck::platform
