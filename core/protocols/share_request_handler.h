// OVERVIEW: ShareRequestHandler, where the node hands browse, file-operation, download and
// command requests once the peer gate has admitted the peer. Share serving implements it and the
// daemon installs it on the node; the node never links the serving code.
//
// Each operation answers with its protocol's response record; failures travel inside it
// ("success" false and the reason in "error"). The node awaits them one request at a time, in
// the order the requests arrived, from a worker on the node's strand that is separate from its
// run loop; blocking file work belongs on the blocking pool, never on the calling executor. The
// node holds no lock of the share table while it calls. Without an installed handler the node
// answers each request with its protocol's error response
// ("share serving is not available on this endpoint").
//
// Thread-safe: may be called from several coroutines at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/peer/peer_id.h"
#include "core/protocols/browse.h"
#include "core/protocols/command.h"
#include "core/protocols/download.h"
#include "core/protocols/file_ops.h"

namespace tarnbeck::p2p {

class ShareRequestHandler {
 public:
  virtual ~ShareRequestHandler() = default;
  virtual boost::asio::awaitable<protocols::BrowseResponse> browse(
      const PeerId& peer, protocols::BrowseRequest request) = 0;
  virtual boost::asio::awaitable<protocols::FileOpsResponse> file_ops(
      const PeerId& peer, protocols::FileOpsRequest request) = 0;
  virtual boost::asio::awaitable<protocols::DownloadResponse> download(
      const PeerId& peer, protocols::DownloadRequest request) = 0;
  virtual boost::asio::awaitable<protocols::CommandResponse> command(
      const PeerId& peer, protocols::CommandRequest request) = 0;
};

}  // namespace tarnbeck::p2p
