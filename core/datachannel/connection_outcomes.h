// OVERVIEW: what the TCP and QUIC senders share about their connections: the byte count of what
// they wrote, the wait for the receiver's reply within a time limit, and the join of every
// connection's task into one count.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/async/task.h"
#include "core/base/result.h"
#include "core/protocols/byte_stream.h"

namespace tarnbeck::datachannel {

// a + b, or the largest value when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The receiver's reply read from |stream|: its chunk count, its refusal ("receiver rejected"
// when it names none), or "timed out after {}s waiting for data-channel response" when it has
// not come within |limit|.
boost::asio::awaitable<Result<std::uint32_t>> receiver_count_within(protocols::ByteStream& stream,
                                                                    std::chrono::seconds limit);

// Joins |tasks| in order and sums the chunk counts they report. The first failure ends the join:
// "{label}[{i}]: {}", or "{label}[{i}] panicked: {}" for a task that ended without a result.
// |label| must outlive the call.
boost::asio::awaitable<Result<std::uint32_t>> collect_connection_outcomes(
    std::vector<TaskHandle<Result<std::uint32_t>>> tasks, std::string_view label);

}  // namespace tarnbeck::datachannel
