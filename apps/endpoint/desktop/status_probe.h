// OVERVIEW: one request to the agent's status address, "http://127.0.0.1:<port>/api/status",
// and the check that the server answering there is this machine's agent: a nonce the window
// asks for over the agent's pipe (which only the agent's own account, root and the operator
// reach) must come back in the next status answer. Another program that holds the port
// cannot know it.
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

// A fresh nonce from the agent's pipe at |pipe_path| (3-second limit); none when nothing
// serves the pipe there or it gives none.
std::optional<std::string> pipe_web_nonce(const std::filesystem::path& pipe_path);

enum class WebPortCheck {
  kThisAgent,     // the server named the pipe's nonce
  kNoAnswer,      // nothing answered with 2xx
  kOtherProgram,  // a 2xx answer without the nonce (or with no pipe): another program holds
                  // the port
};

// The nonce from |pipe_path|, then one status request to |url|.
WebPortCheck check_web_port(const std::filesystem::path& pipe_path, const std::string& url);

}  // namespace tarnbeck::desktop
