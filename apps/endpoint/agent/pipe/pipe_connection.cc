/*
 * Carries one client from its request to the closed socket through a chain of coroutines.
 * pipe_client_task owns the socket, serve_pipe_client turns the first line into a request for
 * handle_daemon_request, and answers return through a PipeWriter that only borrows the socket.
 * Errors travel up as Result values to the task, which logs them and closes the socket on success
 * and failure alike.
 */
#include "apps/endpoint/agent/pipe/pipe_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "apps/endpoint/agent/pipe/log_targets.h"
#include "apps/endpoint/agent/pipe/pipe_handlers.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/config/env.h"

namespace tarnbeck::agent::pipe {

namespace asio = boost::asio;

// The text is taken by value because asio::buffer only points at it: the bytes must live in this
// coroutine's frame until the write completes.
asio::awaitable<Result<void>> PipeWriter::write_line(std::string json) {
  json.push_back('\n');
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(json), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return io_error("write answer", ec);
  if (n != json.size()) co_return Error(Errc::kIo, "write zero");
  co_return ok();
}

asio::awaitable<Result<void>> write_daemon_response(PipeWriter& writer, DaemonResponse response) {
  std::string line = serialize_daemon_response(response);
  co_return co_await writer.write_line(std::move(line));
}

namespace {

// The request line: bytes up to and including the first line feed, or to the end of stream.
asio::awaitable<Result<std::string>> read_request_line(PipeSocket& socket) {
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  // End of stream is no failure: a request may arrive without a line feed, and then all bytes
  // received count as the line.
  if (ec && ec != asio::error::eof) co_return io_error("read request", ec);
  // One read can bring in more than the line, and n counts up to and including the line feed: for
  // "ab\ncd" n is 3 and "ab\n" remains.
  if (!ec) buffer.resize(n);  // drop whatever came after the line
  co_return buffer;
}

}  // namespace

asio::awaitable<Result<void>> serve_pipe_client(PipeSocket& socket,
                                                std::shared_ptr<const DaemonApiState> context) {
  Result<std::string> line = co_await read_request_line(socket);
  if (!line) co_return std::move(line).error();
  if (!config::is_valid_utf8(*line)) {
    co_return Error(Errc::kCorrupt, "stream did not contain valid UTF-8");
  }
  // A view into line, which must stay alive and unchanged until the request is parsed.
  std::string_view text = config::trim_white_space(*line);
  if (text.empty()) co_return ok();
  PipeWriter writer(socket);
  Result<DaemonRequest> request = deserialize_daemon_request(text);
  if (!request) {
    DaemonResponse answer = ErrorResp{"Invalid request: " + request.error().message};
    co_return co_await write_daemon_response(writer, std::move(answer));
  }
  co_return co_await handle_daemon_request(std::move(*request), writer, std::move(context));
}

asio::awaitable<void> pipe_client_task(PipeSocket socket,
                                       std::shared_ptr<const DaemonApiState> context) {
  Result<void> r = co_await serve_pipe_client(socket, std::move(context));
  if (!r) EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Client handler error: {}", r.error().to_string());
  boost::system::error_code ignored;
  socket.shutdown(PipeSocket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace tarnbeck::agent::pipe
