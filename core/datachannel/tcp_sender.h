// OVERVIEW: the sending side of a TCP data channel: its connections and one writer per
// connection.
//
// connect_tcp_data_channel opens the connections of one transfer to the receiver's TCP
// listener (tuned sockets, Nagle off) and writes each stream's header (its index, the count).
//
// spawn_tcp_sender_tasks starts one writer task per connection, each fed by a bounded queue of
// its own (DataChannelChunk records; writer_queue_capacity(queue_depth)), and a collector. A
// writer (connection_writer.h, which also says how a connection whose stream goes is opened
// again and sends that stream's chunks once more):
//   1. for each chunk of its queue, in queue order: writes one frame (index, payload length,
//      payload, the 64-byte checksum text as given, manifest length, manifest), the payload in
//      pieces of 4 MiB, each sealed with the chunk key when there is one (AES-256-GCM: nonce,
//      ciphertext, tag; 28 bytes longer) on the blocking pool in the chunk's own buffer just
//      before it is written (chunk_sealing.h); a write failure ends it with "tcp conn[{i}] write
//      chunk: {}", a sealing failure with "tcp conn[{i}] encrypt: {}";
//   2. once the queue is closed and drained, ends its sending direction ("tcp conn[{i}]
//      shutdown: {}") and waits for the receiver's reply, at most reply_deadline of the bytes
//      it wrote ("timed out after {T}s waiting for data-channel response"); a failed or refused
//      reply ends it with "tcp conn[{i}] response: {}" (the receiver's error text, or "receiver
//      rejected");
//   3. logs "[TcpDataChannel] conn[{i}] writer done: sent={n}, received={m}" and ends with the
//      receiver's count.
// The collector awaits the writers in connection order and ends with the sum of their counts,
// or with the first failure in that order: "tcp conn[{i}]: {}", or "tcp conn[{i}] panicked: {}"
// for a writer that ended abnormally. The writers belong to the collector: when it ends (or is
// aborted with its send) the writers still running end too and their connections close.
//
// The queues bound what is held per connection: queue_depth chunks, the one being written
// included (a chunk is sealed where it lies), when
// queue_depth is at least 2; the caller sizes queue_depth so that the chunks held in all
// queues stay within the transfer's in-flight budget.
//
// Threading: each writer runs on a strand of its own; the queues may be fed from any executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/datachannel/connection_writer.h"
#include "core/transfer/sender/routine/data_channel_plug.h"

namespace tarnbeck::datachannel {

// The capacity of a writer's queue for |queue_depth| chunks per connection: the writer holds
// the chunk it writes beside its queue, so the queue takes one less (at least one).
std::size_t writer_queue_capacity(std::uint64_t queue_depth);

// The longest wait for a connection's reply after it wrote |bytes|: one second per 256 KiB,
// rounded up, at least 30 and at most 600 seconds.
std::chrono::seconds reply_deadline(std::uint64_t bytes);

// One tuned TCP connection (Nagle off) to |address|, waiting at most 8 seconds for it to be
// accepted. Errors: "{address}: {error}" (kIo), "{address}: connect timed out" (kTimeout).
using TcpConnect = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    boost::asio::ip::tcp::endpoint)>;
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp_address(
    boost::asio::ip::tcp::endpoint address);

// Opens up to |count| connections to |address| for |transfer_id| one after another (through
// |connect|, connect_tcp_address when empty), then writes each header with the number that
// opened; logs "[TcpDataChannel] connected to {address} for {transfer_id} ({m} connections)". A
// connection that fails after the first is logged at warning level "[TcpDataChannel] extra
// connection {}/{} to {} failed ({}), continuing with {}" and no more are tried. Errors: the
// first connect's, "tcp handshake {i}/{m} to {address}: {}" (a header write; every stream is
// closed), the header's encoding error.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::socket>>> connect_tcp_data_channel(
    boost::asio::ip::tcp::endpoint address, std::string transfer_id, std::uint32_t count,
    TcpConnect connect = {});

// Opens connection |index| of a channel of |count| connections to |address| for |transfer_id|
// again (through |connect|, connect_tcp_address when empty) and writes its header. Errors: the
// connect's, "tcp handshake {index}/{count} to {address}: {}".
LinkOpener tcp_reopener(boost::asio::ip::tcp::endpoint address, std::string transfer_id,
                        std::uint32_t count, TcpConnect connect = {});

// Starts the writers over |connections| (headers already written) on |ex| (connection_writer.h):
// a connection whose stream goes is opened again through |reopen| and sends its chunks once more
// through |refetch|.
transfer::DataChannelSenders spawn_tcp_sender_tasks(
    const boost::asio::any_io_executor& ex, std::vector<boost::asio::ip::tcp::socket> connections,
    std::optional<transfer::ChunkKey> key, std::uint64_t queue_depth,
    std::shared_ptr<BlockingPool> pool, LinkOpener reopen = {}, transfer::ChunkRefetch refetch = {},
    ReopenPolicy policy = {});

}  // namespace tarnbeck::datachannel
