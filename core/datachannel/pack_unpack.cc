/*
 * Splits a pack by its manifest and writes the slices one after another beneath an open directory
 * handle, returning at the first failure. The split comes before any folder or file is touched,
 * and nothing is rolled back later. The test hook is the one state that calls share, guarded by
 * its own mutex.
 */
#include "core/datachannel/pack_unpack.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/base/log.h"
#include "core/datachannel/wire_format.h"
#include "core/transfer/receiver/io/storage_error.h"

namespace tarnbeck::datachannel {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "tarnbeck::datachannel";

std::mutex unpack_hook_mu;
std::function<void(const fs::path&)>& unpack_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Only the text changes: the code and cause of |failed| are kept for callers that test them.
Error storage_error(const std::string& text, const Error& failed) {
  return Error(failed.code, transfer::tag_storage_error(text, failed), failed.cause);
}

// |name| in |dir| as a new file holding |data|. What stood there before (a file, or a link
// left in the staging tree) is removed, never written through; a directory stays and fails.
Result<void> write_new_file(const platform::ConfinedDir& dir, std::string_view name,
                            std::span<const std::uint8_t> data) {
  Result<platform::ConfinedFile> file = dir.create_file(name, 0666);
  if (!file && platform::is_already_exists(file.error())) {
    // Removal is tried once; if the name is taken again before the second create, that error is
    // returned.
    EP_TRY(dir.remove_file(name));
    file = dir.create_file(name, 0666);
  }
  if (!file) return std::move(file).error();
  return file->write_all(data);
}

}  // namespace

Result<std::size_t> unpack_pack_chunk(std::span<const std::uint8_t> pack,
                                      const std::vector<protocols::PackManifestEntry>& manifest,
                                      const platform::ConfinedDir& dir, const fs::path& shown,
                                      const std::function<Result<void>()>& before_folder) {
  std::function<void(const fs::path&)> hook;
  {
    // The hook is copied under the lock and called outside it, so a hook that blocks doesn't hold
    // up the setter or other unpacks.
    std::lock_guard lock(unpack_hook_mu);
    hook = unpack_hook();
  }
  if (hook) hook(shown);
  auto slices = split_pack(pack.size(), manifest);
  if (!slices) return std::move(slices).error();
  EP_LOG_INFO(kLogTarget, "[DataChannel] Pack unpack: {} files to {}", slices->size(),
              shown.string());
  // The files of a pack come grouped by folder: a folder opened for one file serves the next.
  std::optional<fs::path> opened_rel;
  std::optional<platform::ConfinedDir> folder;
  for (const PackSlice& slice : *slices) {
    const fs::path rel = fs::path(slice.path).lexically_normal();
    const fs::path parent = rel.parent_path();
    // A top-level file has an empty parent path, which still differs from an unset opened_rel, so
    // |folder| is filled before its first use. Files a/x, a/y, b/z open two folders; a/x, b/z, a/y
    // open three times, with the same result.
    if (!opened_rel || *opened_rel != parent) {
      Result<platform::ConfinedDir> made = dir.open_or_make_dir(parent, 0777, before_folder);
      if (!made) return storage_error("mkdir " + (shown / parent).string(), made.error());
      folder = std::move(*made);
      opened_rel = parent;
    }
    const std::string name = rel.filename().string();
    // subspan checks no bounds: the slices must lie within |pack|, which rests on split_pack.
    if (auto written = write_new_file(*folder, name, pack.subspan(slice.offset, slice.size));
        !written) {
      return storage_error("write " + (shown / rel).string(), written.error());
    }
  }
  return slices->size();
}

// An unpack that has already copied the old hook may still run it after this returns.
void set_pack_unpack_hook_for_testing(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(unpack_hook_mu);
  unpack_hook() = std::move(hook);
}

}  // namespace tarnbeck::datachannel
