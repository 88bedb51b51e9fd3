// OVERVIEW: what the TCP and QUIC senders share about their connections' ends: the wait for the
// receiver's reply within a time limit, and the join of every connection's task into one count.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/async/task.h"
#include "core/base/result.h"

namespace tarnbeck::datachannel {

// |reply| (the receiver's chunk count or refusal), or "timed out after {}s waiting for
// data-channel response" when it has not come within |limit|.
boost::asio::awaitable<Result<std::uint32_t>> reply_within(
    boost::asio::awaitable<Result<std::uint32_t>> reply, std::chrono::seconds limit);

// Joins |tasks| in order and sums the chunk counts they report. The first failure ends the join:
// "{label}[{i}]: {}", or "{label}[{i}] panicked: {}" for a task that ended without a result.
// |label| must outlive the call.
boost::asio::awaitable<Result<std::uint32_t>> collect_connection_outcomes(
    std::vector<TaskHandle<Result<std::uint32_t>>> tasks, std::string_view label);

}  // namespace tarnbeck::datachannel
