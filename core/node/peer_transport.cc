/*
 * Offers the same four calls over two routes. P2pTransport awaits the node's own methods, while
 * CommandTransport hands each request to queue_request with the command queue and awaits the
 * response from there. Both return failures as Result values, and dialling works only on the
 * direct route.
 */
#include "core/node/peer_transport.h"

#include "core/node/queued_request.h"

namespace tarnbeck::p2p {
namespace {
namespace asio = boost::asio;

Error text_error(std::string_view text) { return Error(Errc::kUnavailable, std::string(text)); }

constexpr std::string_view kQueueClosed = "node command channel closed";

}  // namespace

// The parameters are taken by value and live in this coroutine's frame, so the caller's objects
// need not outlast the wait. The other calls here do the same.
asio::awaitable<Result<protocols::TransferResponse>> P2pTransport::send_transfer_request(
    PeerId peer, protocols::TransferRequest request) {
  co_return co_await node_.send_transfer_request(std::move(peer), std::move(request));
}

asio::awaitable<Result<protocols::BulkResponse>> P2pTransport::send_bulk_transfer(
    PeerId peer, protocols::BulkRequest request) {
  co_return co_await node_.send_bulk_transfer(std::move(peer), std::move(request));
}

asio::awaitable<Result<protocols::FolderSyncResponse>> P2pTransport::send_folder_sync_request(
    PeerId peer, protocols::FolderSyncRequest request) {
  co_return co_await node_.send_folder_sync_request(std::move(peer), std::move(request));
}

asio::awaitable<Result<void>> P2pTransport::dial(PeerId peer, Multiaddr addr) {
  co_return co_await node_.dial(std::move(peer), std::move(addr));
}

// The codec argument selects the kind of request and response. The two texts keep a closed command
// queue apart from a closed response channel, and the second names the kind of request.
asio::awaitable<Result<protocols::TransferResponse>> CommandTransport::send_transfer_request(
    PeerId peer, protocols::TransferRequest request) {
  co_return co_await queue_request<protocols::TransferCodec>(commands_, std::move(peer),
                                                             std::move(request), kQueueClosed,
                                                             "transfer response channel closed");
}

asio::awaitable<Result<protocols::BulkResponse>> CommandTransport::send_bulk_transfer(
    PeerId peer, protocols::BulkRequest request) {
  co_return co_await queue_request<protocols::BulkCodec>(commands_, std::move(peer),
                                                         std::move(request), kQueueClosed,
                                                         "bulk transfer response channel closed");
}

asio::awaitable<Result<protocols::FolderSyncResponse>> CommandTransport::send_folder_sync_request(
    PeerId peer, protocols::FolderSyncRequest request) {
  co_return co_await queue_request<protocols::FolderSyncCodec>(
      commands_, std::move(peer), std::move(request), kQueueClosed,
      "folder sync response channel closed");
}

// Fails with kUnavailable as soon as it is awaited; nothing is queued, and neither the peer nor
// the address is used.
asio::awaitable<Result<void>> CommandTransport::dial(PeerId peer, Multiaddr addr) {
  co_return text_error("dial is not available from command transport");
}

}  // namespace tarnbeck::p2p
