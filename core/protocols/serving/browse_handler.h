// OVERVIEW: the browse handler: one BrowseRequest ("list", "stat", "search") about a share of
// this endpoint answered with a BrowseResponse.
//
// Paths are resolved and bounded as share_paths.h describes, and folders are read through
// handles opened beneath the share root without following links. Answers carry the folder
// signature (folder_signature.h), so a client that sends back the signature it last received
// learns whether the folder changed; an unchanged "list" is answered without reading the
// folder. A folder whose signature cannot be computed is never reported unchanged: its "list"
// answer carries the empty signature, the full page, and "signatureChanged" true when the
// client sent a signature.
//
// Synchronous and blocking; always returns an answer. Keeps no state; several calls may run at
// once.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "core/protocols/browse.h"
#include "core/protocols/serving/folder_signature.h"
#include "core/protocols/serving/share_paths.h"

namespace tarnbeck::protocols {

// |limits| bounds the signature walks (tests lower it).
BrowseResponse handle_browse_request(const BrowseRequest& request, const ShareMap& shares,
                                     const FolderSignatureLimits& limits = {});

// Sets "signature" and, when |last_signature| is present, "signatureChanged" (exact text
// comparison).
void with_folder_signature(BrowseResponse& response, std::string signature,
                           const std::optional<std::string>& last_signature);

// "Failed to read directory: ..." for a folder that could not be read: a permission denial
// (EACCES or EPERM) gets the explanation of the share-permission code, anything else the
// system's text.
std::string read_dir_error_text(const Error& error);

}  // namespace tarnbeck::protocols
