// OVERVIEW: the WebSocket client under the signaling connection: connect to a ws:// or wss://
// URL under a time-out, then write text frames and read frames. Pings are answered with pongs
// carrying the same payload while a read waits; a close frame from the server is answered and
// reported. Received messages larger than the read limit fail the read before they are
// buffered.
//
// One read and one write may be outstanding at a time; all operations and close() must run on
// one strand (the executor the connection was made on).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/base/expected.h"
#include "core/base/result.h"

namespace tarnbeck::signaling {

// One received item.
struct WebSocketFrame {
  enum class Kind { kText, kBinary, kClose, kError };
  Kind kind = Kind::kError;
  std::string data;  // kText and kBinary: the payload; kClose: the close frame's debug form;
                     // kError: the error text
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Writes one text frame and waits until it is flushed. Errors: kIo.
  virtual boost::asio::awaitable<Result<void>> write_text(std::string text) = 0;
  // The next data frame, a close frame (after which the connection is over), or a read error.
  virtual boost::asio::awaitable<WebSocketFrame> read() = 0;
  // Closes the socket without a close frame; a pending read or write ends with an error.
  virtual void close() = 0;
};

struct WebSocketConnected {
  std::shared_ptr<WebSocket> socket;
  int status = 0;  // the HTTP status of the upgrade answer (101)
};

struct WebSocketConnectError {
  Error error;
  // The HTTP status with which the server refused the upgrade; 0 for every other failure.
  int refused_status = 0;
};

struct WebSocketConnectOptions {
  std::string url;  // ws://host[:port]/target or wss://...
  // Real time allowed for name resolution, TCP, TLS and the upgrade together.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  // The time-out as the error text shows it ("20s").
  std::string timeout_text = "20s";
  std::string ca_file;  // wss://: trusted authorities; empty: the system's store
  std::size_t read_limit = std::size_t{16} << 20;
};

// Connects on the calling coroutine's executor. Errors: the upgrade refused (refused_status set;
// the text names the status), "handshake did not complete within {timeout_text}" (kTimeout),
// resolve, TCP or TLS failures (kIo), a URL that is not ws:// or wss:// (kInvalidInput). Error
// texts never hold the URL's query.
boost::asio::awaitable<Expected<WebSocketConnected, WebSocketConnectError>> connect_websocket(
    WebSocketConnectOptions options);

}  // namespace tarnbeck::signaling
