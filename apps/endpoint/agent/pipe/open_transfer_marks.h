// OVERVIEW: the marks of pipe-requested sends whose cloud record is still open.
//
// A pipe send is not journaled: an agent that stops during one never takes it up again, and
// the record it posted to the cloud would stay without a final status. So each send leaves an
// empty file named by its transfer id in one directory while it runs, and removes it once the
// send's final status went out. The marks found at start belong to sends of an earlier run that
// never finished; the transfer monitor closes their records as failed on its next pass.
//
// File work is synchronous: call it on the blocking pool (load at start-up, before the pipe
// accepts requests). The leftover set is guarded by a mutex and safe to use from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::agent::pipe {

inline constexpr char kOpenTransferMarksDir[] = "open-pipe-transfers";

class OpenTransferMarks {
 public:
  // The marks directory under |config_dir| and the marks an earlier run left in it. Names that
  // are not a transfer id (1..64 of [A-Za-z0-9_-]) are not ours and are ignored.
  static std::shared_ptr<OpenTransferMarks> load(const std::filesystem::path& config_dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Creates the mark of |transfer_id| (the directory too, mode 0700). Errors: kIo.
  Result<void> open(std::string_view transfer_id) const;
  // Removes the mark of |transfer_id|; one that is gone already counts as removed. Logs a
  // warning when it cannot be removed; never fails.
  void close(std::string_view transfer_id) const;

  // The marks an earlier run left and nobody has settled yet, sorted.
  std::vector<std::string> leftovers() const;
  // Removes the mark of a leftover whose record is dealt with, and forgets it.
  void settle(std::string_view transfer_id);

 private:
  explicit OpenTransferMarks(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> leftovers_;  // guarded by mu_
};

}  // namespace tarnbeck::agent::pipe
