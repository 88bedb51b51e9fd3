// OVERVIEW: the receiving end of DirectPack after the packs were unpacked into a staging
// directory: the staging name, the per-chunk manifests, verifying the staged files against the
// sender's checksum, moving them into place, and clean-up; plus two operations every completion
// uses (clean-up after a failed verification, applying the sender's modification time).
//
// The digest of a DirectPack transfer is BLAKE3 over the staged files' contents, chunk by chunk
// and entry by entry in manifest order, with nothing else mixed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/transfer/receiver/io/receive_file.h"

namespace tarnbeck::transfer {

// <parent of final_path>/.tarnbeck-direct-pack-<transfer_file_id(id)>.
// Errors: "DirectPack destination has no parent directory".
Result<std::filesystem::path> direct_pack_staging_dir(const std::filesystem::path& final_path,
                                                      std::string_view transfer_id);

// The manifest text of every chunk, in chunk order. Errors: "DirectPack manifests missing";
// "DirectPack manifest missing for chunk <i>" (first empty slot).
Result<std::vector<std::string>> load_direct_pack_manifests(const ReceiveFile& state);

// Hashes the staged files (under temp_path) in manifest order and returns the digest when it
// equals |expected_checksum| byte for byte. Blocking; runs of small files are read back on a
// few threads of its own. Of several faults the first in manifest order is reported. Goes on
// from the packs read_back_direct_packs read, unless a pack was written again since; when the
// result then differs from |expected_checksum| every file is read once more and that result
// counts. Errors (message is the whole text):
//   "DirectPack complete missing expected checksum" (empty expectation; nothing is read)
//   the manifest errors above; "Invalid DirectPack manifest for chunk <i>: <parser text>"
//   the entry path errors of validate_bundle_entry_path
//   "DirectPack staged output <p> missing: <e>"
//   "DirectPack staged output <p> size mismatch: expected <n>, got <m>"
//   "DirectPack open <p>: <e>", "DirectPack read <p>: <e>",
//   "DirectPack output <p> truncated with <n> bytes remaining"
//   "DirectPack checksum mismatch: expected <x>, got <y>"
Result<std::string> verify_direct_pack_output(const ReceiveFile& state,
                                              std::string_view expected_checksum);

// Reads back from disk and hashes, in order, the staged files of the packs recorded next after
// those read so far (ReceiveFile::direct_pack_read_back), so the verification need not read
// them again; returns when the next pack is not recorded yet, or at once when another call or
// the verification is at work. A read failure is left for the verification to report. Blocking.
void read_back_direct_packs(const ReceiveFile& state);

// To be called before a pack already recorded is written again: the verification then reads
// every staged file itself.
void mark_direct_pack_rewritten(const ReceiveFile& state);

// Moves every staged file to the parent of final_path joined with its entry path, replacing an
// existing file but never a directory. Stops at the first error; files already moved stay.
// The parent of final_path must be state.folder and hold the staging folder: the files move
// through that folder opened from the share root, never by path. Every staged file is checked
// before anything moves, and a staged folder whose destination does not exist yet and that
// holds only the files the manifests name moves whole, in one rename that replaces nothing.
// Errors: "DirectPack destination has no parent directory",
// "DirectPack destination <dir> is not inside the transfer's share folder" (nothing moves),
// the manifest and entry path errors,
// "DirectPack staged output <p> missing: <e>", "... size mismatch: ...",
// "DirectPack create <dir>: <e>", "DirectPack destination <p> is a directory",
// "DirectPack move <src> to <dst>: <e>".
Result<void> commit_direct_pack(const ReceiveFile& state);

// Removes |path| (a tree when it is a directory; missing is fine). When |path| lies directly in
// state.folder the removal goes through that folder opened from the share root without
// following links, so a folder swapped for a link fails instead of removing what the link leads
// to. Returns the failure, if any.
std::error_code remove_beside_destination(const ReceiveFile& state,
                                          const std::filesystem::path& path);

// Removes temp_path (a tree when it is a directory) and the sidecar. Missing is fine; other
// failures of the staging removal are logged as warnings. Safe to call more than once.
void clean_direct_pack_staging(const ReceiveFile& state);

// Only when |reason| contains "Final checksum mismatch" or "Checksum calculation failed":
// removes temp_path (tree or file) and the sidecar, logging failures other than "not found".
void cleanup_failed_verification(const ReceiveFile& state, std::string_view reason);

// Sets only the last-modification time of the existing file |path| to |mtime| seconds since the
// Unix epoch (negative before it). Nothing when |mtime| is absent; failures are logged.
void set_file_mtime(const std::filesystem::path& path, std::optional<std::int64_t> mtime);

}  // namespace tarnbeck::transfer
