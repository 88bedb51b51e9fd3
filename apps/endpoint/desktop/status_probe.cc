#include "apps/endpoint/desktop/status_probe.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string_view>

#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "core/base/ascii.h"
#include "core/config/env.h"
#include "platform/local_socket.h"
#include "platform/port_listener.h"

namespace tarnbeck::desktop {

namespace {

namespace asio = boost::asio;

constexpr auto kPipeLimit = std::chrono::seconds(3);

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

std::size_t read_header(char* data, std::size_t size, std::size_t n, void* user) {
  const std::string_view line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      ascii_iequals(line.substr(0, colon), agent::pipe::kWindowNonceHeader)) {
    static_cast<StatusAnswer*>(user)->nonce =
        std::string(config::trim_white_space(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

std::string status_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/api/status", port);
}

StatusAnswer status_request(const std::string& url) {
  StatusAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  long status = 0;
  answer.ok = curl_easy_perform(curl) == CURLE_OK &&
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
              status >= 200 && status <= 299;
  curl_easy_cleanup(curl);
  return answer;
}

bool status_request_ok(const std::string& url) { return status_request(url).ok; }

PipeNonce ask_pipe_web_nonce(const std::filesystem::path& pipe_path) {
  PipeNonce got;
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(pipe_path.string()), ec);
  if (ec) return got;
  const std::string request =
      agent::pipe::serialize_daemon_request(agent::pipe::WebNonceReq{}) + "\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return got;
  std::string line;
  bool done = false;
  asio::async_read_until(socket, asio::dynamic_buffer(line), '\n',
                         [&](boost::system::error_code read, std::size_t) {
                           ec = read;
                           done = true;
                         });
  io.run_for(kPipeLimit);
  if (!done || (ec && ec != asio::error::eof)) return got;
  auto answer = agent::pipe::deserialize_daemon_response(config::trim_white_space(line));
  if (!answer) return got;
  if (const auto* nonce = std::get_if<agent::pipe::WebNonceResp>(&*answer)) {
    if (!nonce->nonce.empty()) got.nonce = nonce->nonce;
  } else if (std::holds_alternative<agent::pipe::ErrorResp>(*answer)) {
    // An agent that does not know the request answers it as an invalid one.
    if (auto peer = platform::peer_process(socket.native_handle()); peer && peer->pid != 0) {
      got.agent_pid = peer->pid;
      got.agent_uid = static_cast<std::uint32_t>(peer->uid);
    }
  }
  return got;
}

std::optional<std::string> pipe_web_nonce(const std::filesystem::path& pipe_path) {
  return ask_pipe_web_nonce(pipe_path).nonce;
}

WebPortCheck check_web_port(const std::filesystem::path& pipe_path, std::uint16_t port) {
  std::error_code exists_ec;
  const bool pipe_there = std::filesystem::exists(pipe_path, exists_ec);
  const PipeNonce pipe = pipe_there ? ask_pipe_web_nonce(pipe_path) : PipeNonce{};
  const StatusAnswer answer = status_request(status_url(port));
  if (!answer.ok) return WebPortCheck::kNoAnswer;
  // The agent, paired or not, serves its pipe before its web port: a server that cannot name
  // the pipe's nonce, or one answering while no pipe is there, is another program.
  if (pipe.nonce) {
    return answer.nonce == pipe.nonce ? WebPortCheck::kThisAgent : WebPortCheck::kOtherProgram;
  }
  // An agent that gives no nonce holds the port itself, or it is not the one answering there.
  if (pipe.agent_pid && platform::loopback_port_held_by(port, *pipe.agent_pid, pipe.agent_uid)) {
    return WebPortCheck::kThisAgent;
  }
  return WebPortCheck::kOtherProgram;
}

}  // namespace tarnbeck::desktop
