// OVERVIEW: writing the files of one direct pack (a pack frame's opened payload) into the
// transfer's staging directory.
//
// unpack_pack_chunk checks the whole layout first (split_pack: each entry's path passes the
// bundle entry path check, then the sizes must add up to the pack), logs "[DataChannel] Pack
// unpack: {count} files to {dir}", then writes the entries in manifest order beneath the open
// staging directory |dir|: the missing parent directories are made and each file gets the
// entry's bytes as its whole new content, replacing an existing file. Nothing is reached by a
// joined path: every folder is opened (or made) from |dir| one component at a time without
// following a link, and each file is created anew without following one, so a link planted in
// the staging tree fails the pack instead of carrying a write outside it. A layout or path
// failure writes nothing; a directory or write failure stops there and the files already
// written stay.
//
// Blocking: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/transfer_records.h"
#include "platform/confined_dir.h"

namespace tarnbeck::datachannel {

// Returns the number of files written. |shown| is the staging directory's path, used only in
// the log line and the error texts. |before_folder|, when given, is asked before each folder is
// made; its refusal stops the pack there ("mkdir {dir}: {its text}"). Errors: split_pack's texts;
// "mkdir {dir}: {cause}" and "write {path}: {cause}" tagged as storage errors ("[disk_full] ...",
// "[read_only_fs] ...").
Result<std::size_t> unpack_pack_chunk(std::span<const std::uint8_t> pack,
                                      const std::vector<protocols::PackManifestEntry>& manifest,
                                      const platform::ConfinedDir& dir,
                                      const std::filesystem::path& shown,
                                      const std::function<Result<void>()>& before_folder = {});

// Calls |hook| with |shown| at the start of every unpack_pack_chunk (on the unpacking thread), so
// a test can hold an unpack at work; an empty hook removes it.
void set_pack_unpack_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);

}  // namespace tarnbeck::datachannel
