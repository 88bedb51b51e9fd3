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

std::optional<std::string> pipe_web_nonce(const std::filesystem::path& pipe_path) {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(pipe_path.string()), ec);
  if (ec) return std::nullopt;
  const std::string request =
      agent::pipe::serialize_daemon_request(agent::pipe::WebNonceReq{}) + "\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return std::nullopt;
  std::string line;
  bool done = false;
  asio::async_read_until(socket, asio::dynamic_buffer(line), '\n',
                         [&](boost::system::error_code read, std::size_t) {
                           ec = read;
                           done = true;
                         });
  io.run_for(kPipeLimit);
  if (!done || (ec && ec != asio::error::eof)) return std::nullopt;
  auto answer = agent::pipe::deserialize_daemon_response(config::trim_white_space(line));
  if (!answer) return std::nullopt;
  const auto* nonce = std::get_if<agent::pipe::WebNonceResp>(&*answer);
  if (nonce == nullptr || nonce->nonce.empty()) return std::nullopt;
  return nonce->nonce;
}

WebPortCheck check_web_port(const std::filesystem::path& pipe_path, const std::string& url) {
  std::error_code exists_ec;
  const bool pipe_there = std::filesystem::exists(pipe_path, exists_ec);
  const std::optional<std::string> nonce = pipe_there ? pipe_web_nonce(pipe_path) : std::nullopt;
  const StatusAnswer answer = status_request(url);
  if (!answer.ok) return WebPortCheck::kNoAnswer;
  // The agent, paired or not, serves its pipe before its web port: a server that cannot name
  // the pipe's nonce, or one answering while no pipe is there, is another program.
  return nonce && answer.nonce == nonce ? WebPortCheck::kThisAgent : WebPortCheck::kOtherProgram;
}

}  // namespace tarnbeck::desktop
