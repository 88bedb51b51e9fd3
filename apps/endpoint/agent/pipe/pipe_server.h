// OVERVIEW: the agent's local control endpoint ("pipe"): a Unix domain socket on which a local
// client sends one JSON request line and reads the answer lines (pipe_connection.h).
//
// start_pipe_server binds the socket and spawns the accept loop; the daemon keeps the handle
// and aborts the loop at shutdown (connections already being served run to their end). The
// socket file is removed when the loop ends. Each accepted client whose uid is not admitted
// (client_admitted) is closed at once with the warning "[DaemonAPI] Refused pipe client uid {}".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "core/base/async/task.h"
#include "core/base/result.h"
#include "platform/local_socket.h"

namespace tarnbeck::agent::pipe {

struct PipeEndpoint {
  std::filesystem::path socket_path;  // shown in "[DaemonAPI] Listening on {}"
  std::optional<platform::Uid> operator_uid;
};

// Starts the endpoint for this process: reads the operator from |config_path| (a missing file
// counts as the defaults), works out the socket path (pipe_endpoint.h) and calls
// start_pipe_server_at.
// Errors: "failed to load daemon pipe operator SID: {}"; "invalid operator uid"; those of
// start_pipe_server_at.
Result<TaskHandle<void>> start_pipe_server(const boost::asio::any_io_executor& ex,
                                           const std::filesystem::path& config_path,
                                           std::shared_ptr<const DaemonApiState> context);

// Binds |endpoint|'s socket (creating its directory: 0700, or 0711 when an operator is known;
// a directory of another account, or a link in its place, is refused and left as it is), makes
// the socket file 0600 and hands it to the operator when there is one, logs
// "[DaemonAPI] Listening on {}" and spawns the accept loop on |ex|. A stale socket file (nobody
// accepts on it) is replaced.
// Errors: kIo "pipe {path} is already served by another agent" when a live agent listens on
// it; kPermission "the folder {} belongs to another account (uid {})"; the system's error of
// creating the directory (ELOOP for a link), binding or listening; kInvalidInput when the path
// is too long for a socket address.
Result<TaskHandle<void>> start_pipe_server_at(const boost::asio::any_io_executor& ex,
                                              PipeEndpoint endpoint,
                                              std::shared_ptr<const DaemonApiState> context);

}  // namespace tarnbeck::agent::pipe
