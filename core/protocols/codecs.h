// OVERVIEW: the codec values the request-response layer of the peer-to-peer stack is built
// with, one per protocol. Each has Request and Response types and the four operations
// read_request, read_response, write_request and write_response on a stream; the stream is a
// ByteStream or any stream with read_some(span) and write(span) (the multiplexed streams of the
// peer-to-peer layer). A codec never closes the stream. Copies are interchangeable: the transfer
// codec shares its TransferHooks and the bulk codec its BulkReceiverSlot among copies.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "core/protocols/browse.h"
#include "core/protocols/bulk.h"
#include "core/protocols/byte_stream.h"
#include "core/protocols/command.h"
#include "core/protocols/download.h"
#include "core/protocols/file_ops.h"
#include "core/protocols/folder_sync.h"
#include "core/protocols/transfer_codec.h"

namespace tarnbeck::protocols {

// Runs |op| on |s| seen as a ByteStream (adapted when it is not one).
template <class S, class Op>
auto on_byte_stream(S& s, Op op) -> decltype(op(std::declval<ByteStream&>())) {
  if constexpr (std::is_base_of_v<ByteStream, S>) {
    co_return co_await op(static_cast<ByteStream&>(s));
  } else {
    WholeWriteStreamAdapter<S> adapted(s);
    co_return co_await op(static_cast<ByteStream&>(adapted));
  }
}

template <class Req, class Resp, auto kReadRequest, auto kReadResponse, auto kWriteRequest,
          auto kWriteResponse>
struct FramedCodec {
  using Request = Req;
  using Response = Resp;

  template <class S>
  asio::awaitable<Result<Request>> read_request(S& s) {
    co_return co_await on_byte_stream(s, [](ByteStream& b) { return kReadRequest(b); });
  }
  template <class S>
  asio::awaitable<Result<Response>> read_response(S& s) {
    co_return co_await on_byte_stream(s, [](ByteStream& b) { return kReadResponse(b); });
  }
  template <class S>
  asio::awaitable<Result<void>> write_request(S& s, Request request) {
    co_return co_await on_byte_stream(
        s, [&request](ByteStream& b) { return kWriteRequest(b, std::move(request)); });
  }
  template <class S>
  asio::awaitable<Result<void>> write_response(S& s, Response response) {
    co_return co_await on_byte_stream(
        s, [&response](ByteStream& b) { return kWriteResponse(b, std::move(response)); });
  }
};

using BrowseCodec = FramedCodec<BrowseRequest, BrowseResponse, read_browse_request,
                                read_browse_response, write_browse_request, write_browse_response>;
using FileOpsCodec =
    FramedCodec<FileOpsRequest, FileOpsResponse, read_file_ops_request, read_file_ops_response,
                write_file_ops_request, write_file_ops_response>;
using DownloadCodec =
    FramedCodec<DownloadRequest, DownloadResponse, read_download_request, read_download_response,
                write_download_request, write_download_response>;
using CommandCodec =
    FramedCodec<CommandRequest, CommandResponse, read_command_request, read_command_response,
                write_command_request, write_command_response>;

inline asio::awaitable<Result<void>> write_folder_sync_request_owned(ByteStream& s,
                                                                     FolderSyncRequest r) {
  co_return co_await write_folder_sync_request(s, r);
}
inline asio::awaitable<Result<void>> write_folder_sync_response_owned(ByteStream& s,
                                                                      FolderSyncResponse r) {
  co_return co_await write_folder_sync_response(s, r);
}
using FolderSyncCodec = FramedCodec<FolderSyncRequest, FolderSyncResponse, read_folder_sync_request,
                                    read_folder_sync_response, write_folder_sync_request_owned,
                                    write_folder_sync_response_owned>;

struct TransferCodec {
  using Request = TransferRequest;
  using Response = TransferResponse;
  std::shared_ptr<TransferHooks> state = TransferHooks::create();
  // Put to every request with a payload before the payload is read (may be null).
  std::shared_ptr<const TransferPayloadCheck> payload_check;

  template <class S>
  asio::awaitable<Result<Request>> read_request(S& s) {
    const TransferHooks* st = state.get();
    co_return co_await on_byte_stream(s,
                                      [st](ByteStream& b) { return read_transfer_request(b, st); });
  }
  // The request-response layer passes the peer that opened the stream.
  template <class S>
  asio::awaitable<Result<Request>> read_request(S& s, const p2p::PeerId& peer) {
    const TransferHooks* st = state.get();
    const TransferPayloadCheck* check = payload_check.get();
    const p2p::PeerId* from = &peer;
    co_return co_await on_byte_stream(
        s, [st, from, check](ByteStream& b) { return read_transfer_request(b, st, from, check); });
  }
  template <class S>
  asio::awaitable<Result<Response>> read_response(S& s) {
    co_return co_await on_byte_stream(s, [](ByteStream& b) { return read_transfer_response(b); });
  }
  template <class S>
  asio::awaitable<Result<void>> write_request(S& s, Request request) {
    const TransferHooks* st = state.get();
    co_return co_await on_byte_stream(
        s, [&request, st](ByteStream& b) { return write_transfer_request(b, request, st); });
  }
  template <class S>
  asio::awaitable<Result<void>> write_response(S& s, Response response) {
    co_return co_await on_byte_stream(
        s, [&response](ByteStream& b) { return write_transfer_response(b, response); });
  }
};

struct BulkCodec {
  using Request = BulkRequest;
  using Response = BulkResponse;
  std::shared_ptr<BulkReceiverSlot> slot = std::make_shared<BulkReceiverSlot>();

  // The request-response layer passes the peer that opened the stream.
  template <class S>
  asio::awaitable<Result<Request>> read_request(S& s, const p2p::PeerId& peer) {
    const BulkReceiverSlot* sl = slot.get();
    const p2p::PeerId* from = &peer;
    co_return co_await on_byte_stream(
        s, [sl, from](ByteStream& b) { return read_bulk_request(b, *sl, *from); });
  }
  template <class S>
  asio::awaitable<Result<Response>> read_response(S& s) {
    co_return co_await on_byte_stream(s, [](ByteStream& b) { return read_bulk_response(b); });
  }
  template <class S>
  asio::awaitable<Result<void>> write_request(S& s, Request request) {
    co_return co_await on_byte_stream(
        s, [&request](ByteStream& b) { return write_bulk_request(b, std::move(request)); });
  }
  template <class S>
  asio::awaitable<Result<void>> write_response(S& s, Response response) {
    co_return co_await on_byte_stream(
        s, [&response](ByteStream& b) { return write_bulk_response(b, response); });
  }
};

}  // namespace tarnbeck::protocols
