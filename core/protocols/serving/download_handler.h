// OVERVIEW: download serving: one file of a registered share, whole, Base64-encoded inside the
// DownloadResponse, for files of at most 10 MiB. "rangeStart", "rangeEnd" and "streamId" are
// accepted but not acted on: a peer that sends them receives the whole file, and the answer
// carries no "streamId".
//
// The path is bounded as share_paths.h describes, and the file is opened beneath the share root
// without following links, so a link inside the share never serves a file outside it. The
// size limit is checked on the open file before any content is read.
//
// Synchronous and blocking; always returns an answer. Keeps no state.
#pragma once

#include <cstdint>

#include "core/protocols/download.h"
#include "core/protocols/serving/share_paths.h"

namespace tarnbeck::protocols {

inline constexpr std::uint64_t kDownloadFileLimit = 10485760;

DownloadResponse handle_download_request(const DownloadRequest& request, const ShareMap& shares);

}  // namespace tarnbeck::protocols
