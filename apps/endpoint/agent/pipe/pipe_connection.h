// OVERVIEW: one connection of the agent's pipe: one request line in, answer lines out.
//
// serve_pipe_client reads the bytes up to the first line feed (or the end of the stream; no
// length limit), requires UTF-8, trims white space, and ends without answer when nothing is
// left. A line that is not a DaemonRequest is answered "Invalid request: {reason}"; anything
// else goes to its handler. Bytes after the first line are never read.
//
// Answers are written whole, one JSON object and one line feed per write, so lines of one
// connection never interleave.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "core/base/result.h"

namespace tarnbeck::agent::pipe {

using PipeSocket = boost::asio::local::stream_protocol::socket;

// The write half of a connection. Not thread-safe: one coroutine writes at a time.
class PipeWriter {
 public:
  explicit PipeWriter(PipeSocket& socket) : socket_(socket) {}
  // Writes |json| and one line feed. Errors: kIo with the socket's error ("write zero" when the
  // peer accepts nothing).
  boost::asio::awaitable<Result<void>> write_line(std::string json);

 private:
  PipeSocket& socket_;
};

// Writes one DaemonResponse line.
boost::asio::awaitable<Result<void>> write_daemon_response(PipeWriter& writer,
                                                           DaemonResponse response);

// Serves the one request of |socket|. Errors: the read error ("stream did not contain valid
// UTF-8" for such bytes) or a handler's error (a failed write); the caller logs them.
boost::asio::awaitable<Result<void>> serve_pipe_client(
    PipeSocket& socket, std::shared_ptr<const DaemonApiState> context);

// The per-connection task: serves the client, logs a failure as "[DaemonAPI] Client handler
// error: {}" (warning) and closes the socket.
boost::asio::awaitable<void> pipe_client_task(PipeSocket socket,
                                              std::shared_ptr<const DaemonApiState> context);

}  // namespace tarnbeck::agent::pipe
