#include "core/node/peer_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnbeck::p2p {
namespace {
namespace asio = boost::asio;

Error text_error(std::string_view text) { return Error(Errc::kUnavailable, std::string(text)); }

// Queues one request command and waits for its answer, with CommandTransport's texts.
template <class Resp, class Cmd, class Req>
asio::awaitable<Result<Resp>> request_over_queue(std::shared_ptr<CommandQueue> commands, PeerId peer,
                                                 Req request, std::string_view no_answer) {
  auto [tx, rx] = make_reply<Resp>();
  NodeCommand command{Cmd{std::move(peer), std::move(request), std::move(tx)}};
  auto [ec] = co_await commands->async_send(std::move(command), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return text_error("node command channel closed");
  auto answer = co_await rx.receive();
  if (!answer) co_return text_error(no_answer);
  co_return std::move(*answer);
}

}  // namespace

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

asio::awaitable<Result<void>> P2pTransport::dial(PeerId peer, std::vector<Multiaddr> addrs) {
  if (addrs.size() == 1) {
    Multiaddr addr = std::move(addrs.front());
    co_return co_await node_.dial(std::move(peer), std::move(addr));
  }
  co_return co_await node_.dial_addresses(std::move(peer), std::move(addrs));
}

asio::awaitable<Result<protocols::TransferResponse>> CommandTransport::send_transfer_request(
    PeerId peer, protocols::TransferRequest request) {
  co_return co_await request_over_queue<protocols::TransferResponse, NodeCommand::SendTransfer>(
      commands_, std::move(peer), std::move(request), "transfer response channel closed");
}

asio::awaitable<Result<protocols::BulkResponse>> CommandTransport::send_bulk_transfer(
    PeerId peer, protocols::BulkRequest request) {
  co_return co_await request_over_queue<protocols::BulkResponse, NodeCommand::SendBulk>(
      commands_, std::move(peer), std::move(request), "bulk transfer response channel closed");
}

asio::awaitable<Result<protocols::FolderSyncResponse>> CommandTransport::send_folder_sync_request(
    PeerId peer, protocols::FolderSyncRequest request) {
  co_return co_await request_over_queue<protocols::FolderSyncResponse, NodeCommand::SendFolderSync>(
      commands_, std::move(peer), std::move(request), "folder sync response channel closed");
}

asio::awaitable<Result<void>> CommandTransport::dial(PeerId peer, std::vector<Multiaddr> addrs) {
  co_return text_error("dial is not available from command transport");
}

}  // namespace tarnbeck::p2p
