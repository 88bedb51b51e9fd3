#include "testing/cloud_stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/ascii.h"
#include "testing/cloud_stand_in_paths.h"

extern char** environ;

namespace tarnbeck::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string lower(std::string_view s) { return ascii_lower(s); }

struct ParsedUrl {
  std::string host;
  std::string port;
  std::string target;
};

Result<ParsedUrl> parse_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    return Error{Errc::kInvalidInput, "not an http:// URL: " + std::string(url)};
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ParsedUrl out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.ends_with(']')) {
    out.host = std::string(authority);
    out.port = "80";
  } else {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.starts_with('[') && out.host.ends_with(']')) {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return Error{Errc::kInvalidInput, "URL without host: " + std::string(url)};
  return out;
}

Error net_error(std::string what, const boost::system::error_code& ec) {
  Errc code = ec == beast::error::timeout ? Errc::kTimeout : Errc::kIo;
  return Error{code, what + ": " + ec.message(), ec};
}

asio::awaitable<Result<HttpResponse>> exchange(ParsedUrl url,
                                               http::request<http::string_body> request,
                                               std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return net_error("resolve " + url.host, resolve_ec);

  beast::tcp_stream stream(executor);
  stream.expires_after(timeout);
  auto [connect_ec, connected] =
      co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return net_error("connect " + url.host + ":" + url.port, connect_ec);

  auto [write_ec, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return net_error("send request", write_ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 30);
  if (request.method() == http::verb::head) parser.skip(true);
  auto [read_ec, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_ec) {
    bool protocol =
        read_ec.category() == http::make_error_code(http::error::bad_version).category() &&
        read_ec != http::error::end_of_stream && read_ec != http::error::partial_message;
    if (protocol)
      co_return Error{Errc::kProtocol, "bad HTTP answer: " + read_ec.message(), read_ec};
    co_return net_error("receive answer", read_ec);
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  HttpResponse out;
  auto& message = parser.get();
  out.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    std::string name = lower(field.name_string());
    auto [it, inserted] = out.headers.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  out.body = std::move(message.body());
  co_return out;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{Errc::kNotFound, "cannot open " + path.string()};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string python_interpreter() {
  const char* env = std::getenv("TARNBECK_PYTHON");
  return env && *env ? env : configured_python();
}

std::filesystem::path stand_in_program() {
  std::filesystem::path rel = "testing/cloud/server.py";
  std::error_code ec;
  if (std::filesystem::exists(source_dir() / rel, ec)) return source_dir() / rel;
  return std::filesystem::path(configured_source_dir()) / rel;
}

// Starts |argv| with stdin from /dev/null and stdout and stderr into |log|, in a process group
// of its own. Returns the pid.
Result<int> spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage = {"PYTHONDONTWRITEBYTECODE=1"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("PYTHONDONTWRITEBYTECODE=")) env_storage.push_back(*e);
  }
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return io_error("spawn " + argv[0], rc);
  return static_cast<int>(pid);
}

// True once |pid| has ended (and is reaped).
bool reap(int pid) {
  int status = 0;
  pid_t got = ::waitpid(pid, &status, WNOHANG);
  return got == pid || (got < 0 && errno == ECHILD);
}

void stop_process(int pid) {
  if (pid <= 0) return;
  if (reap(pid)) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

Result<HttpResponse> http_request(std::string_view method, std::string_view url,
                                  std::string_view body, const HttpHeaders& headers,
                                  std::chrono::milliseconds timeout) {
  EP_ASSIGN_OR_RETURN(ParsedUrl parsed, parse_http_url(url));
  http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) {
    return Error{Errc::kInvalidInput, "unknown HTTP method " + std::string(method)};
  }
  http::request<http::string_body> request(verb, parsed.target, 11);
  request.set(http::field::host, parsed.host + ":" + parsed.port);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::string(body);
  if (!body.empty() || verb == http::verb::put || verb == http::verb::post ||
      verb == http::verb::patch) {
    request.prepare_payload();
  }

  asio::io_context io;
  Result<HttpResponse> result;
  auto op = exchange(std::move(parsed), std::move(request), timeout);
  asio::co_spawn(io, std::move(op), [&result](std::exception_ptr e, Result<HttpResponse> r) {
    result = e ? Result<HttpResponse>(Error{Errc::kInternal, "HTTP exchange threw"}) : std::move(r);
  });
  io.run();
  if (!result) return std::move(result).error().wrap(std::string(method) + " " + std::string(url));
  return result;
}

Result<std::unique_ptr<CloudStandIn>> CloudStandIn::start(Options options) {
  std::unique_ptr<CloudStandIn> cloud(new CloudStandIn());
  const auto ready = cloud->dir_ / "ready.json";
  const auto log = cloud->dir_ / "stand-in.log";
  std::vector<std::string> argv = {python_interpreter(),
                                   stand_in_program().string(),
                                   "--host=127.0.0.1",
                                   "--port=0",
                                   "--ready-file=" + ready.string(),
                                   "--journal=" + cloud->journal_path().string(),
                                   "--api-version=" + options.api_version,
                                   "--parent-pid=" + std::to_string(::getpid())};
  if (options.tls) {
    // A certificate authority and server certificate made for this run.
    std::filesystem::path maker = stand_in_program().parent_path() / "test_ca.py";
    std::vector<std::string> make = {python_interpreter(), maker.string(),
                                     cloud->dir_.path().string()};
    EP_ASSIGN_OR_RETURN(int maker_pid, spawn(make, log));
    int status = 0;
    ::waitpid(maker_pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Error{Errc::kUnavailable, "cannot make the test certificates: " +
                                           read_whole_file(log).value_or("(no log)")};
    }
    argv.push_back("--tls-cert=" + (cloud->dir_ / "server.pem").string());
    argv.push_back("--tls-key=" + (cloud->dir_ / "server.key").string());
  }
  EP_ASSIGN_OR_RETURN(cloud->pid_, spawn(argv, log));

  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(ready, ec)) break;
    if (reap(cloud->pid_)) {
      cloud->pid_ = -1;
      auto text = read_whole_file(log);
      return Error{Errc::kUnavailable,
                   "cloud stand-in exited before it was ready: " + text.value_or("(no log)")};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Error{Errc::kTimeout, "cloud stand-in not ready in time; log: " +
                                       read_whole_file(log).value_or("(none)")};
    }
    std::this_thread::sleep_for(10ms);
  }
  EP_ASSIGN_OR_RETURN(std::string text, read_whole_file(ready));
  auto info = nlohmann::json::parse(text, nullptr, false);
  if (info.is_discarded() || !info.contains("url") || !info["url"].is_string() ||
      !info.contains("port") || !info["port"].is_number_integer()) {
    return Error{Errc::kCorrupt, "unreadable ready file: " + text};
  }
  cloud->base_url_ = info["url"].get<std::string>();
  cloud->port_ = info["port"].get<int>();
  return cloud;
}

CloudStandIn::~CloudStandIn() { stop_process(pid_); }

Result<HttpResponse> CloudStandIn::request(std::string_view method, std::string_view path_or_url,
                                           std::string_view body, const HttpHeaders& headers) {
  std::string url(path_or_url);
  if (url.find("://") == std::string::npos) url = base_url_ + url;
  return http_request(method, url, body, headers);
}

Result<nlohmann::json> CloudStandIn::control(std::string_view method, std::string_view path,
                                             const nlohmann::json& payload) {
  std::string body = payload.is_null() ? std::string() : payload.dump();
  EP_ASSIGN_OR_RETURN(HttpResponse answer, request(method, "/_control/" + std::string(path), body,
                                                   {{"Content-Type", "application/json"}}));
  auto value = nlohmann::json::parse(answer.body, nullptr, false);
  if (value.is_discarded()) {
    return Error{Errc::kProtocol,
                 "control " + std::string(path) + ": answer is not JSON: " + answer.body};
  }
  if (answer.status != 200) {
    return Error{
        answer.status == 400 ? Errc::kInvalidInput : Errc::kProtocol,
        "control " + std::string(path) + ": " + std::to_string(answer.status) + " " + answer.body};
  }
  return value;
}

Result<void> CloudStandIn::script(std::string_view method, std::string_view path,
                                  const nlohmann::json& steps) {
  nlohmann::json payload = {{"method", method}, {"path", path}, {"steps", steps}};
  EP_TRY(control("POST", "script", payload));
  return ok();
}

Result<nlohmann::json> CloudStandIn::journal(bool include_control) {
  EP_ASSIGN_OR_RETURN(nlohmann::json answer,
                      control("GET", include_control ? "journal?all=1" : "journal"));
  if (!answer.contains("entries") || !answer["entries"].is_array()) {
    return Error{Errc::kProtocol, "journal answer without entries"};
  }
  return std::move(answer["entries"]);
}

Result<std::string> CloudStandIn::presign(std::string_view method, std::string_view key,
                                          std::chrono::seconds expires) {
  nlohmann::json payload = {{"method", method}, {"key", key}, {"expires", expires.count()}};
  EP_ASSIGN_OR_RETURN(nlohmann::json answer, control("POST", "presign", payload));
  if (!answer.contains("url") || !answer["url"].is_string()) {
    return Error{Errc::kProtocol, "presign answer without url"};
  }
  return answer["url"].get<std::string>();
}

Result<void> CloudStandIn::set_api_version(std::optional<std::string> version) {
  nlohmann::json payload = {{"version", nullptr}};
  if (version) payload["version"] = *version;
  EP_TRY(control("POST", "api-version", payload));
  return ok();
}

Result<void> CloudStandIn::reset() {
  EP_TRY(control("POST", "reset", nlohmann::json::object()));
  return ok();
}

Result<CloudStandIn::Endpoint> CloudStandIn::register_endpoint(std::string_view name) {
  nlohmann::json body = {{"endpointName", name}, {"endpointType", "desktop"}};
  EP_ASSIGN_OR_RETURN(HttpResponse answer,
                      request("POST", "/api/endpoints/register-authenticated", body.dump(),
                              {{"Content-Type", "application/json"}}));
  auto value = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || value.is_discarded() || !value.contains("data")) {
    return Error{Errc::kProtocol, "register endpoint: " + std::to_string(answer.status)};
  }
  const auto& data = value["data"];
  return Endpoint{data["endpoint"]["id"].get<std::string>(),
                  data["endpointToken"].get<std::string>()};
}

Result<void> CloudStandIn::signaling_push(std::string_view endpoint, nlohmann::json frame) {
  frame["endpoint"] = endpoint;
  EP_TRY(control("POST", "signaling/push", frame));
  return ok();
}

Result<void> CloudStandIn::set_signaling_pongs(bool enabled) {
  EP_TRY(control("POST", "signaling/pongs", {{"enabled", enabled}}));
  return ok();
}

Result<void> CloudStandIn::script_signaling_upgrades(const std::vector<int>& statuses) {
  EP_TRY(control("POST", "signaling/upgrades", {{"statuses", statuses}}));
  return ok();
}

Result<void> CloudStandIn::set_signaling_token(std::string_view endpoint, std::string_view token) {
  EP_TRY(control("POST", "signaling/token", {{"endpoint", endpoint}, {"token", token}}));
  return ok();
}

Result<void> CloudStandIn::drop_signaling(std::string_view endpoint) {
  EP_TRY(control("POST", "signaling/drop", {{"endpoint", endpoint}}));
  return ok();
}

Result<void> CloudStandIn::close_signaling(std::string_view endpoint, int code,
                                           std::string_view reason) {
  EP_TRY(control("POST", "signaling/close",
                 {{"endpoint", endpoint}, {"code", code}, {"reason", reason}}));
  return ok();
}

Result<bool> CloudStandIn::signaling_connected(std::string_view endpoint) {
  EP_ASSIGN_OR_RETURN(nlohmann::json answer,
                      control("GET", "signaling/status?endpoint=" + std::string(endpoint)));
  return answer.value("connected", false);
}

Result<nlohmann::json> CloudStandIn::signaling_frames(std::string_view endpoint) {
  EP_ASSIGN_OR_RETURN(nlohmann::json answer,
                      control("GET", "signaling/frames?endpoint=" + std::string(endpoint)));
  return std::move(answer["frames"]);
}

Result<nlohmann::json> CloudStandIn::wait_signaling(nlohmann::json filter,
                                                    std::chrono::seconds timeout) {
  filter["timeout"] = timeout.count();
  EP_ASSIGN_OR_RETURN(
      HttpResponse answer,
      http_request("POST", base_url_ + "/_control/signaling/wait", filter.dump(),
                   {{"Content-Type", "application/json"}}, timeout + std::chrono::seconds(10)));
  if (answer.status == 408) {
    return Error{Errc::kTimeout, "signaling wait: nothing matched " + filter.dump()};
  }
  auto value = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || value.is_discarded()) {
    return Error{Errc::kProtocol,
                 "signaling wait: " + std::to_string(answer.status) + " " + answer.body};
  }
  return std::move(value["frames"]);
}

}  // namespace tarnbeck::testkit
