// OVERVIEW: writing the files of one direct pack (a pack frame's opened payload) into the
// transfer's staging directory.
//
// unpack_pack_chunk checks the whole layout first (split_pack: each entry's path passes the
// bundle entry path check, then the sizes must add up to the pack), logs "[DataChannel] Pack
// unpack: {count} files to {dir}", then writes the entries in manifest order: the missing
// parent directories are created and each file gets the entry's bytes as its whole new content,
// replacing an existing file. A layout or path failure writes nothing; a directory or write
// failure stops there and the files already written stay.
//
// Blocking: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::datachannel {

// Returns the number of files written. Errors: split_pack's texts; "mkdir {dir}: {cause}" and
// "write {path}: {cause}" tagged as storage errors ("[disk_full] ...", "[read_only_fs] ...").
Result<std::size_t> unpack_pack_chunk(std::span<const std::uint8_t> pack,
                                      const std::vector<protocols::PackManifestEntry>& manifest,
                                      const std::filesystem::path& dir);

}  // namespace tarnbeck::datachannel
