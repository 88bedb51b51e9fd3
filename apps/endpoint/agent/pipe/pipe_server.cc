/*
 * Serves the agent's pipe on a local stream socket and admits clients by the uid the system
 * reports for the peer. Starting runs from the config's operator uid through the folder, the probe
 * for a running agent, bind, file rights and listen, and then spawns the accept loop. Failures up
 * to that point go back to the caller, except a refused change of owner, which is logged. The loop
 * hands each admitted connection to a task of its own, and all of them share one DaemonApiState.
 */
#include "apps/endpoint/agent/pipe/pipe_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/endpoint/agent/pipe/log_targets.h"
#include "apps/endpoint/agent/pipe/pipe_connection.h"
#include "apps/endpoint/agent/pipe/pipe_endpoint.h"
#include "core/base/async/spawn.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/config/config_store.h"
#include "platform/files.h"
#include "platform/owned_directory.h"

namespace tarnbeck::agent::pipe {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

// Removes the socket file when the accept loop ends (aborted at shutdown).
struct SocketFileGuard {
  std::filesystem::path path;
  // Something at the path that is not a socket stays untouched. The error_code form of remove
  // reports failure without throwing, which a destructor must not do.
  ~SocketFileGuard() {
    if (platform::is_socket_file(path)) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

// The parameters are taken by value because the coroutine runs on after its starter has returned.
// The guard is a local, so the file is removed before the acceptor parameter is destroyed.
asio::awaitable<void> run_pipe_server(Protocol::acceptor acceptor, PipeEndpoint endpoint,
                                      std::shared_ptr<const DaemonApiState> context) {
  SocketFileGuard guard{endpoint.socket_path};
  const platform::Uid own = platform::effective_uid();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing or cancelling the acceptor ends the loop here; other accept errors are logged and
    // retried, at most about ten times a second because of the 100 ms pause.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      EP_LOG_ERROR(kPipeTarget, "[DaemonAPI] Accept error: {}", ec.message());
      // Out of descriptors and similar: give the system a moment instead of spinning.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Result<platform::Uid> peer = platform::peer_uid(socket.native_handle());
    // A peer whose uid cannot be read is refused as well; the order of the test keeps *peer from
    // being read without a value.
    if (!peer || !client_admitted(*peer, own, endpoint.operator_uid)) {
      EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Refused pipe client uid {}",
                  peer ? std::to_string(*peer) : peer.error().to_string());
      // Taking the error code keeps a failing close from throwing and ending the loop for later
      // clients.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto task = pipe_client_task(std::move(socket), context);
    // The loop does not wait for the client, so a slow request does not hold up the next accept.
    spawn_detached(ex, std::move(task), "pipe client");
  }
}

// True when something accepts connections on |path|.
bool socket_is_live(const asio::any_io_executor& ex, const std::filesystem::path& path) {
  // The probe connection closes on return, so a live agent sees a client that sends nothing. A
  // socket file whose process has ended refuses the connection.
  Protocol::socket probe(ex);
  boost::system::error_code ec;
  probe.connect(Protocol::endpoint(path.string()), ec);
  return !ec;
}

}  // namespace

Result<TaskHandle<void>> start_pipe_server_at(const asio::any_io_executor& ex,
                                              PipeEndpoint endpoint,
                                              std::shared_ptr<const DaemonApiState> context) {
  // Refers into endpoint, so it must not be used once endpoint is moved into the loop below.
  const std::filesystem::path& path = endpoint.socket_path;
  // Socket addresses hold a short fixed-size path, and Asio's endpoint constructor throws on a
  // longer one; checking first turns that into an error result.
  if (!platform::fits_local_socket_address(path)) {
    return Error(Errc::kInvalidInput, "socket path too long: " + path.string());
  }
  // Only a folder of this account's own: one another account made first (in a runtime folder
  // shared with it) could swap the socket, and a link in its place could have another folder
  // made private.
  const std::filesystem::path dir = path.parent_path();
  // With an operator, 0711 lets that account pass through the folder to the socket without listing
  // it; 0700 would shut it out.
  const mode_t dir_mode = endpoint.operator_uid ? 0711 : 0700;
  EP_TRY(::tarnbeck::platform::make_own_directory(dir, dir_mode));

  if (platform::is_socket_file(path)) {
    if (socket_is_live(ex, path)) {
      return Error(Errc::kIo, "pipe " + path.string() + " is already served by another agent");
    }
    // Bind fails on an existing file, so a leftover socket has to go first. A failed removal is
    // ignored here and shows up as the bind error.
    std::error_code rm;
    std::filesystem::remove(path, rm);
  }

  Protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(Protocol(), ec);
  if (!ec) acceptor.bind(Protocol::endpoint(path.string()), ec);
  if (ec) return io_error("bind " + path.string(), ec);
  // Rights and owner are set between bind and listen: the file exists by then, but connections are
  // refused until listen, so no client gets in under the earlier mode.
  if (Result<void> m = ::tarnbeck::platform::set_mode(path, 0600); !m) {
    std::error_code rm;
    std::filesystem::remove(path, rm);
    return std::move(m).error();
  }
  // With the agent as uid 0 and operator 1000, the 0600 socket then belongs to 1000. If the change
  // fails, the server still starts under its own account.
  if (endpoint.operator_uid && *endpoint.operator_uid != platform::effective_uid()) {
    if (Result<void> o = platform::set_owner(path, *endpoint.operator_uid); !o) {
      EP_LOG_WARN(kPipeTarget, "[DaemonAPI] Pipe operator uid {} not granted: {}",
                  *endpoint.operator_uid, o.error().to_string());
    }
  }
  acceptor.listen(Protocol::acceptor::max_listen_connections, ec);
  if (ec) {
    // The guard exists only once the loop runs, so a failure before that has to remove the file
    // itself.
    std::error_code rm;
    std::filesystem::remove(path, rm);
    return io_error("listen " + path.string(), ec);
  }
  EP_LOG_INFO(kPipeTarget, "[DaemonAPI] Listening on {}", path.string());
  auto loop = run_pipe_server(std::move(acceptor), std::move(endpoint), std::move(context));
  return spawn_task(ex, std::move(loop), "pipe server");
}

Result<TaskHandle<void>> start_pipe_server(const asio::any_io_executor& ex,
                                           const std::filesystem::path& config_path,
                                           std::shared_ptr<const DaemonApiState> context) {
  Result<config::EndpointConfig> cfg = config::load_config_or_default(config_path);
  if (!cfg) {
    return Error(Errc::kIo, "failed to load daemon pipe operator SID: " + cfg.error().to_string());
  }
  // The value is parsed as a uid, and one that does not parse stops the start instead of counting
  // as no operator.
  EP_ASSIGN_OR_RETURN(std::optional<platform::Uid> op, parse_operator_uid(cfg->local_operator_sid));
  PipeEndpoint endpoint{pipe_socket_path(), op};
  return start_pipe_server_at(ex, std::move(endpoint), std::move(context));
}

}  // namespace tarnbeck::agent::pipe
