// OVERVIEW: one request to the agent's status address, "http://127.0.0.1:<port>/api/status",
// and the check that the server answering there is this machine's agent: a nonce the window
// asks for over the agent's pipe (which only the agent's own account, root and the operator
// reach) must come back in the next status answer. Another program that holds the port
// cannot know it. An agent of an earlier build, whose pipe does not know the request, is told
// by who holds the port's listening socket instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnbeck::desktop {

std::string status_url(std::uint16_t port);

struct StatusAnswer {
  bool ok = false;                   // a status from 200 to 299
  std::optional<std::string> nonce;  // the "X-TarnBeck-Window-Nonce" header, trimmed
};

// One GET of |url| with a 3-second limit for the whole request. Only the status and that
// header are read; no proxy is used. Thread-safe.
StatusAnswer status_request(const std::string& url);
bool status_request_ok(const std::string& url);

// What the agent's pipe said to the web_nonce request.
struct PipeNonce {
  // The fresh nonce, when the agent gave one.
  std::optional<std::string> nonce;
  // When the pipe answered with an error instead (an agent of an earlier build, which does not
  // know the request): the process serving the pipe and its account, as the socket tells them.
  std::optional<std::uint32_t> agent_pid;
  std::uint32_t agent_uid = 0;
};

// Asks the agent's pipe at |pipe_path| for a fresh nonce (3-second limit); nothing when nothing
// serves the pipe there or its answer is not one of the pipe's.
PipeNonce ask_pipe_web_nonce(const std::filesystem::path& pipe_path);
// The nonce alone.
std::optional<std::string> pipe_web_nonce(const std::filesystem::path& pipe_path);

enum class WebPortCheck {
  kThisAgent,     // the server named the pipe's nonce, or (an agent that gives no nonce) the
                  // port's listening socket is the pipe's process's
  kNoAnswer,      // nothing answered with 2xx
  kOtherProgram,  // a 2xx answer without the nonce (or with no pipe): another program holds
                  // the port
};

// The nonce from |pipe_path|, then one status request to status_url(|port|). An agent whose
// pipe answers but gives no nonce is told by the socket table instead: the sockets listening
// for 127.0.0.1:|port| must be held by the process serving the pipe (platform/port_listener.h).
WebPortCheck check_web_port(const std::filesystem::path& pipe_path, std::uint16_t port);

}  // namespace tarnbeck::desktop
