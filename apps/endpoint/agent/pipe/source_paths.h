// OVERVIEW: the source of a pipe-requested transfer: naming it through a registered share and
// checking that it lies inside one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/local_share.h"
#include "core/transfer/common/source_file.h"
#include "platform/confined_dir.h"

namespace tarnbeck::agent::pipe {

// |source| unchanged unless it begins with ":"; ":<share>/<rest>" is <rest> confined to the
// first share whose name equals <share> ignoring ASCII case (no "/": the share's root).
// Errors (kInvalidInput / kNotFound): "Missing share name in source ':{}'" (the text after
// ":"), "Share '{}' not found on this endpoint", "Invalid path in share '{}': {}", and
// "Source not found: {}" (|source|) for a source without ":" holding NUL, which names no file
// (with ":", resolve_share_path refuses it).
Result<std::filesystem::path> resolve_source_path(const std::vector<p2p::LocalShare>& shares,
                                                  std::string_view source);

// True when the canonical form of |source| lies, component by component, under the canonical
// folder of one share. Shares whose folder cannot be made canonical are skipped.
// Errors: the source cannot be made canonical ("{system text}"), or kPermission "no registered
// share contains {path}"; for a share served for an account (p2p::LocalShare::reader), one that
// account could not read: kPermission "Source {path} is not readable by the operator's account"
// (cause EACCES).
Result<void> authorized_share_for_path(const std::vector<p2p::LocalShare>& shares,
                                       const std::filesystem::path& source);

// A source as check_source_in_shares found it, opened beneath its share.
struct CheckedSource {
  std::filesystem::path path;   // canonical: no link left in it; the path that is sent
  std::filesystem::path named;  // the path as the request named it; the item is named after it
  bool is_folder = false;
  // A file: which file the open handle showed, and its size and modification time.
  platform::FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  // A folder: its open handle, beneath which the listed files are pinned (pin_folder_files).
  std::shared_ptr<platform::ConfinedDir> folder;
};

// Checks |source| as authorized_share_for_path does, then opens it beneath the canonical folder
// of the share that contains it, one component at a time without following a link: a link met
// on the way (swapped in after the canonical form was taken) is refused, never followed, so
// the file or folder that is sent is the one that was checked. A share's reader comes along on
// the folder handle, so the files pinned beneath it are those it could read. Errors: those of
// authorized_share_for_path; kInvalidInput "{path} is not a regular file or folder" (a FIFO,
// socket or device, whose read could block); the system's text when a component cannot be
// opened that way (ELOOP, ENOTDIR, ENOENT).
Result<CheckedSource> check_source_in_shares(const std::vector<p2p::LocalShare>& shares,
                                             const std::filesystem::path& source);

// The text a client reads when check_source_in_shares refused |source_as_sent| with |refusal|:
// "Source '{}' is not a regular file or folder" for a FIFO, socket or device; the refusal itself
// for a share served for an account that could not read the source; otherwise
// "Source must be inside an authorized share: {}".
std::string source_check_refusal(const Error& refusal, std::string_view source_as_sent);

// Gives each of |files| (listed below |folder|.path by transfer::send_folder) the identity of
// the regular file at its place beneath the opened folder, reached one component at a time
// without following a link; every later read then opens that file or fails. Synchronous file
// work. Errors (the first file that cannot be pinned): kPermission "{path} lies outside {folder}",
// or "{path}: {system text}" (a link or special file in its place, or gone); a file the listing
// already pinned must be that very file, else kPermission "{path}: Not the file that was listed".
Result<void> pin_folder_files(const CheckedSource& folder,
                              std::vector<transfer::SourceFile>& files);

// The files of the checked folder |folder| under |bundle| (transfer::send_folder, refusing more
// than |max_files|), each pinned beneath it (pin_folder_files). A folder of a share served for an
// account must be one that account could read whole: a file or folder in it that it could not
// read fails the listing, naming it. Errors: those two functions'; kInvalidInput "{path} is not
// a folder" for a file.
Result<std::vector<transfer::SourceFile>> list_checked_folder(const CheckedSource& folder,
                                                              std::string_view bundle,
                                                              std::uint64_t max_files);

// The name an item travels under: the final component of |named|, the path the request named
// (a trailing separator and "." steps aside), so a link is sent under its own name. Where
// |named| ends without a plain component (a root, ".."), the final component of |sent|, the
// canonical path that is opened; "folder"/"file" (|kind|) when that has none either. None when
// the name is not valid UTF-8.
std::optional<std::string> source_item_name(const std::filesystem::path& named,
                                            const std::filesystem::path& sent,
                                            std::string_view kind);

}  // namespace tarnbeck::agent::pipe
