#include "core/protocols/serving/share_serving.h"

#include <utility>

#include "core/base/result.h"
#include "core/protocols/serving/browse_handler.h"
#include "core/protocols/serving/command_handler.h"
#include "core/protocols/serving/download_handler.h"
#include "core/protocols/serving/file_ops_handler.h"

namespace tarnbeck::protocols {

ShareServing::ShareServing(std::shared_ptr<p2p::ShareTable> shares,
                           std::shared_ptr<BlockingPool> pool,
                           std::shared_ptr<const std::atomic<std::uint64_t>> active_transfers)
    : shares_(std::move(shares)),
      pool_(std::move(pool)),
      active_transfers_(std::move(active_transfers)) {
  EP_CHECK(shares_ != nullptr && pool_ != nullptr);
}

boost::asio::awaitable<p2p::ShareTable::Map> ShareServing::copy_shares() const {
  p2p::ShareTable::ReadView view = co_await shares_->read();
  co_return view.shares();
}

boost::asio::awaitable<BrowseResponse> ShareServing::browse(const p2p::PeerId& peer,
                                                            BrowseRequest request) {
  ShareMap shares = co_await copy_shares();
  auto job = [shares = std::move(shares), request = std::move(request), limits = limits_] {
    return handle_browse_request(request, shares, limits);
  };
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<FileOpsResponse> ShareServing::file_ops(const p2p::PeerId& peer,
                                                               FileOpsRequest request) {
  ShareMap shares = co_await copy_shares();
  auto job = [shares = std::move(shares), request = std::move(request)] {
    return handle_file_ops_request(request, shares);
  };
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<DownloadResponse> ShareServing::download(const p2p::PeerId& peer,
                                                                DownloadRequest request) {
  ShareMap shares = co_await copy_shares();
  auto job = [shares = std::move(shares), request = std::move(request)] {
    return handle_download_request(request, shares);
  };
  co_return co_await pool_->run(std::move(job));
}

boost::asio::awaitable<CommandResponse> ShareServing::command(const p2p::PeerId& peer,
                                                              CommandRequest request) {
  // Read when the request is answered, so "get-status" shows the count of that moment.
  auto job = [request = std::move(request), count = active_transfers_] {
    return handle_basic_command(request, count ? count->load() : 0);
  };
  co_return co_await pool_->run(std::move(job));
}

}  // namespace tarnbeck::protocols
