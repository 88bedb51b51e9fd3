/*
 * Opens a WebSocket connection step by step and wraps the plain or TLS stream behind one
 * interface. The URL is parsed first, then a watchdog timer is armed and one coroutine resolves,
 * connects, does the TLS handshake for wss, and upgrades. Both sides share an Attempt, through
 * which the watchdog reaches whatever is pending. They use its fields without locks, so they must
 * run on one strand. The caller judges a time-out only after the steps have ended.
 */
#include "core/signaling/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <utility>

namespace tarnbeck::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Makes each awaited operation return its error code in a tuple instead of throwing, so failures
// become results.
constexpr auto kWebsocketAwait = asio::as_tuple(asio::use_awaitable);

struct ParsedUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<ParsedUrl> parse_ws_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    // The query may hold the token: name the scheme only.
    return Error(Errc::kInvalidInput, "unsupported URL scheme (want ws:// or wss://): " +
                                          std::string(url.substr(0, url.find(':'))));
  }
  std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // An HTTP request target must begin with a slash, so a query directly after the host gets one.
  if (out.target.starts_with('?')) out.target.insert(0, "/");
  // User information before the last @ is dropped, so it reaches neither the Host header nor the
  // resolver.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  out.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal holds colons itself, so the port is looked for only after the closing bracket.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error(Errc::kInvalidInput, "bad IPv6 host in URL");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error(Errc::kInvalidInput, "URL without host");
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return out;
}

// Code 1000 with reason bye gives Some(CloseFrame { code: 1000, reason: "bye" }). Quotes and
// backslashes in the reason are escaped, so the quoted part stays unambiguous.
std::string close_debug(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "None";
  std::string out = "Some(CloseFrame { code: " + std::to_string(reason.code) + ", reason: \"";
  for (char c : std::string_view(reason.reason)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\" })";
  return out;
}

// Leaves out the space when the server sent no reason phrase: 401 alone, or 401 Unauthorized.
std::string status_text(int status, std::string_view reason) {
  std::string out = std::to_string(status);
  if (!reason.empty()) {
    out += ' ';
    out.append(reason);
  }
  return out;
}

template <class Stream>
class BeastWebSocket final : public WebSocket {
 public:
  template <class... Args>
  explicit BeastWebSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // The text is taken by value and so lives in the coroutine frame; the buffer given to
  // async_write points into it until the write ends.
  asio::awaitable<Result<void>> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kWebsocketAwait);
    if (ec) co_return Error(Errc::kIo, ec.message(), ec);
    co_return ok();
  }

  // Failures come back as a frame, not as an error result, so a reader must look at the kind
  // before it uses the data.
  asio::awaitable<WebSocketFrame> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kWebsocketAwait);
    WebSocketFrame frame;
    // A close frame from the server; the closing handshake's TCP teardown may still report an
    // error of its own after it.
    if (ec == websocket::error::closed ||
        (ec && ws_.reason().code != websocket::close_code::none)) {
      frame.kind = WebSocketFrame::Kind::kClose;
      frame.data = close_debug(ws_.reason());
    } else if (ec) {
      frame.kind = WebSocketFrame::Kind::kError;
      frame.data = ec.message();
    } else {
      frame.kind = ws_.got_text() ? WebSocketFrame::Kind::kText : WebSocketFrame::Kind::kBinary;
      frame.data = beast::buffers_to_string(buffer.data());
    }
    co_return frame;
  }

  // Works on the TCP socket below any TLS layer. Errors are dropped, because the socket may never
  // have connected or may already be closed.
  void close() override {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  websocket::stream<Stream> ws_;
};

using PlainSocket = BeastWebSocket<beast::tcp_stream>;
using TlsSocket = BeastWebSocket<beast::ssl_stream<beast::tcp_stream>>;

// The connect in progress: what the time-out watchdog must be able to stop.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  // Empty until the name is resolved; before that the watchdog can only cancel the resolver.
  std::shared_ptr<WebSocket> socket;
  bool timed_out = false;
  // Set when the steps have ended, so that a timer handler already queued by then does nothing.
  bool done = false;
};

void arm_watchdog(const std::shared_ptr<Attempt>& attempt,
                  std::chrono::steady_clock::duration timeout) {
  attempt->timer.expires_after(timeout);
  // The handler holds the attempt, which owns the timer, so both stay alive until the timer fires
  // or is cancelled.
  attempt->timer.async_wait([attempt](const boost::system::error_code& ec) {
    if (ec || attempt->done) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    if (attempt->socket) attempt->socket->close();
  });
}

using ConnectResult = Expected<WebSocketConnected, WebSocketConnectError>;

// Builds the failures that carry no HTTP status; a refused upgrade fills in its own.
ConnectResult fail(Errc code, std::string message, boost::system::error_code ec = {}) {
  return std::unexpected(WebSocketConnectError{Error(code, std::move(message), ec), 0});
}

// The URL is taken by reference, so the calling coroutine must keep it alive until this one
// finishes.
template <class Socket>
asio::awaitable<ConnectResult> upgrade(std::shared_ptr<Socket> socket, const ParsedUrl& url,
                                       std::size_t read_limit) {
  auto& ws = socket->ws();
  ws.read_message_max(read_limit);
  // Beast's own handshake and idle limits and its keep-alive pings are turned off. The watchdog
  // alone bounds the handshake, and nothing here limits an idle connection afterwards.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, kWebsocketAwait);
  int status = static_cast<int>(response.result_int());
  // An answer of 401 arrives as upgrade_declined and is reported with its status. A connection
  // lost before the answer has another error code and falls through to kIo with status 0.
  bool refused =
      (ec == websocket::error::upgrade_declined && status != 0) || (!ec && status != 101);
  if (refused) {
    co_return std::unexpected(WebSocketConnectError{
        Error(Errc::kProtocol,
              "HTTP error: " + status_text(status, std::string_view(response.reason()))),
        status});
  }
  if (ec) co_return fail(Errc::kIo, "WebSocket upgrade failed: " + ec.message(), ec);
  co_return WebSocketConnected{socket, status};
}

asio::awaitable<ConnectResult> connect_steps(std::shared_ptr<Attempt> attempt, ParsedUrl url,
                                             std::string ca_file, std::size_t read_limit) {
  auto executor = co_await asio::this_coro::executor;
  auto [resolve_ec, endpoints] =
      co_await attempt->resolver.async_resolve(url.host, url.port, kWebsocketAwait);
  if (resolve_ec) {
    co_return fail(Errc::kIo, "resolve " + url.host + ": " + resolve_ec.message(), resolve_ec);
  }
  // If the watchdog fired while the resolver's result was already on its way, it found no socket
  // to close. Without this check the connect would go on with no time limit.
  if (attempt->timed_out) co_return fail(Errc::kTimeout, "timed out");

  if (!url.tls) {
    auto socket = std::make_shared<PlainSocket>(executor);
    // Stored before the first wait on the socket, so the watchdog can close it during the connect
    // and the upgrade.
    attempt->socket = socket;
    auto& tcp_layer = beast::get_lowest_layer(socket->ws());
    auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, kWebsocketAwait);
    if (ec) {
      co_return fail(Errc::kIo, "connect " + url.host + ":" + url.port + ": " + ec.message(), ec);
    }
    co_return co_await upgrade(socket, url, read_limit);
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code setup_ec;
  // Leaves TLS 1.2 and newer.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1,
                       setup_ec);
  if (ca_file.empty()) {
    context->set_default_verify_paths(setup_ec);
  } else {
    context->load_verify_file(ca_file, setup_ec);
  }
  // Without loaded authorities no server certificate could be verified, so the connect stops here.
  if (setup_ec) co_return fail(Errc::kIo, "TLS setup: " + setup_ec.message(), setup_ec);
  context->set_verify_mode(ssl::verify_peer, setup_ec);

  // The context must outlive the stream: the socket keeps it through its deleter's capture.
  auto* raw = new TlsSocket(executor, *context);
  std::shared_ptr<TlsSocket> socket(raw, [context](TlsSocket* s) { delete s; });
  attempt->socket = socket;
  auto& tls_layer = socket->ws().next_layer();
  tls_layer.set_verify_callback(ssl::host_name_verification(url.host), setup_ec);
  // A parse error here means that the host is a name: localhost fails to parse and gets the
  // indication, ::1 parses and does not.
  boost::system::error_code address_ec;
  asio::ip::make_address(url.host, address_ec);
  if (address_ec) {
    // Server Name Indication for host names (not for literal addresses).
    SSL_set_tlsext_host_name(tls_layer.native_handle(), url.host.c_str());
  }
  auto& tcp_layer = beast::get_lowest_layer(socket->ws());
  auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, kWebsocketAwait);
  if (ec) {
    co_return fail(Errc::kIo, "connect " + url.host + ":" + url.port + ": " + ec.message(), ec);
  }
  auto [tls_ec] = co_await tls_layer.async_handshake(ssl::stream_base::client, kWebsocketAwait);
  if (tls_ec) co_return fail(Errc::kIo, "TLS handshake: " + tls_ec.message(), tls_ec);
  co_return co_await upgrade(socket, url, read_limit);
}

}  // namespace

asio::awaitable<Expected<WebSocketConnected, WebSocketConnectError>> connect_websocket(
    WebSocketConnectOptions options) {
  auto parsed = parse_ws_url(options.url);
  if (!parsed) co_return std::unexpected(WebSocketConnectError{std::move(parsed).error(), 0});
  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(executor);
  arm_watchdog(attempt, options.timeout);
  auto steps =
      connect_steps(attempt, std::move(*parsed), std::move(options.ca_file), options.read_limit);
  ConnectResult result = co_await std::move(steps);
  // Set before the cancel, which cannot call back a handler that is already queued.
  attempt->done = true;
  attempt->timer.cancel();
  // The time-out outranks whatever the steps returned, since closing the socket makes them fail
  // with a mere abort error. If they succeeded all the same, the new socket is closed and not
  // handed out.
  if (attempt->timed_out) {
    if (result && result->socket) result->socket->close();
    co_return std::unexpected(WebSocketConnectError{
        Error(Errc::kTimeout, "handshake did not complete within " + options.timeout_text), 0});
  }
  co_return result;
}

}  // namespace tarnbeck::signaling
