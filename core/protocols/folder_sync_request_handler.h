// OVERVIEW: FolderSyncRequestHandler, where the node hands folder-sync requests once the peer
// gate and the sync-pair check have admitted them. Folder-sync serving implements it and is
// installed on the node; the node never links the serving code. Without an installed handler
// the node answers with the folder-sync error response
// "folder sync serving is not available on this endpoint".
//
// handle() gets every admitted variant ("sync_manifest", "delete_files", "send_files",
// "sync_complete"); its failures travel inside the response. It runs in a task of its own, not
// on the node's loop, except that "sync_complete" is awaited before the node answers it.
//
// Thread-safe: may be called from several coroutines at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/peer/peer_id.h"
#include "core/protocols/folder_sync.h"

namespace tarnbeck::p2p {

inline constexpr std::string_view kFolderSyncUnavailableText =
    "folder sync serving is not available on this endpoint";

class FolderSyncRequestHandler {
 public:
  virtual ~FolderSyncRequestHandler() = default;
  virtual boost::asio::awaitable<protocols::FolderSyncResponse> handle(
      PeerId peer, protocols::FolderSyncRequest request) = 0;
};

}  // namespace tarnbeck::p2p
