// OVERVIEW: ShareServing, the node's handler of browse, file-operation, download and command
// requests from admitted peers, over the shared table of registered shares.
//
// Each request takes one consistent copy of the registered shares (under the table's read
// lock, released at once so that long copies never hold up share registration) and runs its
// handler on the blocking pool; the awaiting coroutine resumes on its own executor with the
// answer, so answers come back in the order the node awaits them. Peers get only "ping" and
// "get-status" of the command set.
//
// Thread-safe: any number of requests may run at once. |shares| and |pool| are shared and must
// be non-null. |active_transfers|, when given, is the agent's live count of running transfers
// that "get-status" reports; without it the answer reports 0.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "core/base/async/blocking_pool.h"
#include "core/protocols/local_share.h"
#include "core/protocols/serving/folder_signature.h"
#include "core/protocols/share_request_handler.h"

namespace tarnbeck::protocols {

class ShareServing : public p2p::ShareRequestHandler {
 public:
  // REQUIRES: shares and pool are not null.
  ShareServing(std::shared_ptr<p2p::ShareTable> shares, std::shared_ptr<BlockingPool> pool,
               std::shared_ptr<const std::atomic<std::uint64_t>> active_transfers = nullptr);

  boost::asio::awaitable<BrowseResponse> browse(const p2p::PeerId& peer,
                                                BrowseRequest request) override;
  boost::asio::awaitable<FileOpsResponse> file_ops(const p2p::PeerId& peer,
                                                   FileOpsRequest request) override;
  boost::asio::awaitable<DownloadResponse> download(const p2p::PeerId& peer,
                                                    DownloadRequest request) override;
  boost::asio::awaitable<CommandResponse> command(const p2p::PeerId& peer,
                                                  CommandRequest request) override;

 private:
  boost::asio::awaitable<p2p::ShareTable::Map> copy_shares() const;

  std::shared_ptr<p2p::ShareTable> shares_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<const std::atomic<std::uint64_t>> active_transfers_;
  FolderSignatureLimits limits_;
};

}  // namespace tarnbeck::protocols
