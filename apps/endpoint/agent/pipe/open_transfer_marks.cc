/*
 * Keeps one file per running send in a single directory, so the directory listing is the state
 * that outlives the process. load() reads that listing once into a set; open() and close() then
 * work on the disk alone, and settle() is the call that shrinks the set. A mark made by the
 * current run therefore stays out of leftovers() until another load().
 */
#include "apps/endpoint/agent/pipe/open_transfer_marks.h"

#include <algorithm>
#include <system_error>

#include "apps/endpoint/agent/pipe/log_targets.h"
#include "core/base/log.h"
#include "platform/files.h"

namespace tarnbeck::agent::pipe {

namespace fs = std::filesystem;

namespace {

// Also keeps the joined path inside the directory: with neither '.' nor '/' allowed, an id like
// "../escape" is refused before it reaches dir_.
bool is_transfer_id(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::shared_ptr<OpenTransferMarks> OpenTransferMarks::load(const fs::path& config_dir) {
  std::shared_ptr<OpenTransferMarks> marks(
      new OpenTransferMarks(config_dir / kOpenTransferMarksDir));
  std::error_code ec;
  fs::directory_iterator it(marks->dir_, ec);
  if (ec) return marks;  // no directory: no marks
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!it->is_regular_file(sec) || sec) continue;
    const std::string name = it->path().filename().string();
    if (is_transfer_id(name)) marks->leftovers_.insert(name);
  }
  return marks;
}

Result<void> OpenTransferMarks::open(std::string_view transfer_id) const {
  if (!is_transfer_id(transfer_id)) {
    return Error(Errc::kInternal, "invalid transfer id for an open-transfer mark");
  }
  std::error_code ec;
  if (fs::create_directories(dir_, ec); ec) return io_error("create " + dir_.string(), ec);
  fs::permissions(dir_, fs::perms::owner_all, ec);
  const fs::path path = dir_ / std::string(transfer_id);
  // An empty mark; a failure carries the system's reason.
  return platform::write_file_atomically(path, "", 0600, platform::ReplaceSync::kKernel);
}

void OpenTransferMarks::close(std::string_view transfer_id) const {
  if (!is_transfer_id(transfer_id)) return;
  const fs::path path = dir_ / std::string(transfer_id);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Failed to remove open-transfer mark {}: {}",
                path.string(), ec.message());
  }
}

std::vector<std::string> OpenTransferMarks::leftovers() const {
  std::lock_guard lock(mu_);
  return {leftovers_.begin(), leftovers_.end()};
}

// The file goes first, outside the lock, so that leftovers() never waits for the disk. close()
// only logs a failure, so the id is forgotten even if its file stays; the next load() would then
// find it again.
void OpenTransferMarks::settle(std::string_view transfer_id) {
  close(transfer_id);
  std::lock_guard lock(mu_);
  // The set's transparent comparator lets find() take the view without building a string; the
  // erase goes through the iterator it returns.
  if (auto it = leftovers_.find(transfer_id); it != leftovers_.end()) leftovers_.erase(it);
}

}  // namespace tarnbeck::agent::pipe
