#include "core/datachannel/pack_unpack.h"

#include <fmt/format.h>

#include <system_error>

#include "core/base/log.h"
#include "core/datachannel/wire_format.h"
#include "core/transfer/receiver/io/storage_error.h"
#include "platform/file_reader.h"

namespace tarnbeck::datachannel {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "tarnbeck::datachannel";

}  // namespace

Result<std::size_t> unpack_pack_chunk(std::span<const std::uint8_t> pack,
                                      const std::vector<protocols::PackManifestEntry>& manifest,
                                      const fs::path& dir) {
  auto slices = split_pack(pack.size(), manifest);
  if (!slices) return std::move(slices).error();
  EP_LOG_INFO(kLogTarget, "[DataChannel] Pack unpack: {} files to {}", slices->size(),
              dir.string());
  // The files of a pack come grouped by folder: a folder made for one file serves the next.
  fs::path made;
  for (const PackSlice& slice : *slices) {
    const fs::path target = dir / fs::path(slice.path);
    if (made.empty() || target.parent_path() != made) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) {
        return Error(Errc::kIo,
                     transfer::tag_storage_error("mkdir " + target.parent_path().string(), ec), ec);
      }
      made = target.parent_path();
    }
    auto written = platform::write_file_bytes(target, pack.subspan(slice.offset, slice.size));
    if (!written) {
      Error failed = std::move(written).error();
      std::string text = transfer::tag_storage_error("write " + target.string(), failed);
      return Error(failed.code, std::move(text), failed.cause);
    }
  }
  return slices->size();
}

}  // namespace tarnbeck::datachannel
