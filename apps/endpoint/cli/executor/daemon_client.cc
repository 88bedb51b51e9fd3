#include "apps/endpoint/cli/executor/daemon_client.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "apps/endpoint/agent/pipe/pipe_endpoint.h"
#include "core/base/utf8.h"
#include "core/config/env.h"
#include "platform/local_socket.h"

namespace tarnbeck::cli {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBusyRetries = 20;
constexpr milliseconds kBusyWait{50};

// Why an opening or a read failed.
enum class Failure { kOs, kTimeout, kEnd, kNotUtf8, kHolder };

struct PipeFailure {
  Failure kind = Failure::kOs;
  std::error_code ec;
  std::string message = {};  // kHolder: why the pipe is not the agent's
};

// One connection: blocking calls with deadlines, run on a private io_context.
class Connection {
 public:
  Connection() : socket_(io_) {}

  // |limit| none: no deadline.
  std::optional<PipeFailure> open_daemon_pipe(const std::filesystem::path& path,
                                              std::optional<milliseconds> limit) {
    const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    for (int attempt = 0;; ++attempt) {
      boost::system::error_code opened;
      socket_ = Protocol::socket(io_);
      socket_.open(Protocol(), opened);
      if (opened) return PipeFailure{Failure::kOs, opened};
      // An agent whose queue of waiting connections is full answers EAGAIN at once, as a pipe
      // whose instances are all busy does; the attempt never waits inside the system call, so
      // the connect limit holds.
      const std::error_code ec = platform::connect_local_socket(socket_.native_handle(), path);
      if (!ec) {
        // Nothing is sent to a pipe that another account made or serves.
        Result<void> held = agent::pipe::check_pipe_holder(socket_.native_handle(), path,
                                                           platform::effective_uid());
        if (!held) return PipeFailure{Failure::kHolder, {}, held.error().message};
        return std::nullopt;
      }
      const bool busy = ec == std::errc::connection_refused ||
                        ec == std::errc::resource_unavailable_try_again ||
                        ec == std::errc::operation_would_block;
      if (!busy || attempt >= kBusyRetries) return PipeFailure{Failure::kOs, ec};
      if (deadline && Clock::now() + kBusyWait > *deadline) {
        return PipeFailure{Failure::kTimeout, {}};
      }
      std::this_thread::sleep_for(kBusyWait);
    }
  }

  // Writes |line| and a line feed in full.
  Result<void> write_line(const std::string& line) {
    std::string text = line + "\n";
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(text), ec);
    if (ec) return Error(Errc::kIo, ec.message(), ec);
    return ok();
  }

  // The next line without its line feed (or the bytes up to the end of the stream).
  std::expected<std::string, PipeFailure> read_line(milliseconds limit) {
    if (auto at = buffer_.find('\n'); at != std::string::npos) return take(at + 1);
    bool done = false;
    boost::system::error_code result;
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n',
                           [&](boost::system::error_code ec, std::size_t) {
                             result = ec;
                             done = true;
                           });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
      return std::unexpected(PipeFailure{Failure::kTimeout, {}});
    }
    if (result == asio::error::eof) {
      if (buffer_.empty()) return std::unexpected(PipeFailure{Failure::kEnd, {}});
      return take(buffer_.size());
    }
    if (result) return std::unexpected(PipeFailure{Failure::kOs, result});
    return take(buffer_.find('\n') + 1);
  }

 private:
  std::expected<std::string, PipeFailure> take(std::size_t n) {
    std::string line = buffer_.substr(0, n);
    buffer_.erase(0, n);
    if (!is_valid_utf8(line)) return std::unexpected(PipeFailure{Failure::kNotUtf8, {}});
    return line;
  }

  asio::io_context io_;
  Protocol::socket socket_;
  std::string buffer_;
};

std::string trimmed(std::string_view line) { return std::string(config::trim_white_space(line)); }

std::string os_message(const PipeFailure& f) {
  return f.kind == Failure::kHolder ? f.message : f.ec.message();
}

std::string read_failure_message(const PipeFailure& f) {
  if (f.kind == Failure::kNotUtf8) return "stream did not contain valid UTF-8";
  return f.ec.message();
}

// One request line and one answer line, for the exchanges that report no error: the trimmed
// line, or none on any failure.
std::optional<std::string> quiet_exchange(const std::filesystem::path& path,
                                          const DaemonRequest& request, milliseconds connect,
                                          milliseconds reply) {
  Connection c;
  if (c.open_daemon_pipe(path, connect)) return std::nullopt;
  if (!c.write_line(agent::pipe::serialize_daemon_request(request))) return std::nullopt;
  auto line = c.read_line(reply);
  if (!line) return std::nullopt;
  return trimmed(*line);
}

std::optional<nlohmann::json> json_object(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  auto value = nlohmann::json::parse(*line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

DaemonClient::DaemonClient() : socket_path_(agent::pipe::pipe_socket_path()) {}

DaemonClient::DaemonClient(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)) {}

Result<DaemonResponse> DaemonClient::send_daemon_request(const DaemonRequest& request,
                                                         seconds reply_limit) const {
  Connection c;
  if (auto failed = c.open_daemon_pipe(socket_path_, seconds(5))) {
    if (failed->kind == Failure::kTimeout) {
      return Error(Errc::kTimeout, "Timed out connecting to daemon socket");
    }
    return Error(Errc::kUnavailable, "Cannot connect to daemon: " + os_message(*failed),
                 failed->ec);
  }
  EP_TRY(c.write_line(agent::pipe::serialize_daemon_request(request)));
  auto line = c.read_line(reply_limit);
  if (!line) {
    switch (line.error().kind) {
      case Failure::kTimeout:
        return Error(Errc::kTimeout, "Timed out waiting for daemon response");
      case Failure::kEnd:
        return Error(Errc::kProtocol, "Daemon closed connection without response");
      default:
        return Error(Errc::kIo,
                     "Failed to read from daemon: " + read_failure_message(line.error()));
    }
  }
  const std::string text = trimmed(*line);
  auto response = agent::pipe::deserialize_daemon_response(text);
  if (!response) {
    return Error(Errc::kProtocol, fmt::format("Failed to parse daemon response: {} (raw: {})",
                                              response.error().message, text));
  }
  return std::move(*response);
}

bool DaemonClient::ping_daemon() const {
  Connection c;
  if (c.open_daemon_pipe(socket_path_, seconds(2))) return false;
  if (!c.write_line(R"({"type":"ping"})")) return false;
  auto line = c.read_line(seconds(2));
  return line && !line->empty() && line->find("pong") != std::string::npos;
}

std::optional<std::vector<BrowseEntry>> DaemonClient::browse_via_daemon(
    std::string share_name, std::string sub_path) const {
  const DaemonRequest request =
      agent::pipe::BrowseReq{std::nullopt, std::move(share_name), std::move(sub_path)};
  auto line = quiet_exchange(socket_path_, request, seconds(2), seconds(2));
  if (!line) return std::nullopt;
  auto answer = agent::pipe::deserialize_daemon_browse_response(*line);
  if (!answer) return std::nullopt;
  auto* entries = std::get_if<agent::pipe::BrowseEntriesResp>(&*answer);
  if (entries == nullptr) return std::nullopt;
  return std::move(entries->entries);
}

std::optional<bool> DaemonClient::remove_via_daemon(std::string share_name,
                                                    std::string path) const {
  const DaemonRequest request = agent::pipe::RemoveReq{std::move(share_name), std::move(path)};
  auto value = json_object(quiet_exchange(socket_path_, request, seconds(10), seconds(10)));
  if (!value) return std::nullopt;
  auto it = value->find("success");
  if (it == value->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> DaemonClient::checksum_via_daemon(std::string share_name,
                                                             std::string path) const {
  const DaemonRequest request = agent::pipe::ChecksumReq{std::move(share_name), std::move(path)};
  auto value = json_object(quiet_exchange(socket_path_, request, seconds(30), seconds(60)));
  if (!value) return std::nullopt;
  auto it = value->find("checksum");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

template <class Ack>
Result<void> expect_ack(Result<DaemonResponse> answer, std::string_view what) {
  if (!answer) return std::move(answer).error();
  if (auto* e = std::get_if<agent::pipe::ErrorResp>(&*answer)) {
    return Error(Errc::kProtocol, "daemon: " + e->message);
  }
  if (std::holds_alternative<Ack>(*answer)) return ok();
  return Error(Errc::kProtocol, fmt::format("Unexpected daemon response to {}: {}", what,
                                            agent::pipe::debug_daemon_response(*answer)));
}

}  // namespace

Result<void> DaemonClient::shutdown_daemon() const {
  return expect_ack<agent::pipe::ShutdownAckResp>(
      send_daemon_request(agent::pipe::ShutdownReq{}, seconds(5)), "Shutdown");
}

Result<void> DaemonClient::send_epk_action(const DaemonRequest& request) const {
  return expect_ack<agent::pipe::EpkActionAckResp>(send_daemon_request(request, seconds(10)),
                                                   "TarnSignet action");
}

Result<void> DaemonClient::transfer_via_daemon(
    const TransferArgs& args, const std::function<void(std::string_view)>& progress) const {
  Connection c;
  if (auto failed = c.open_daemon_pipe(socket_path_, std::nullopt)) {
    return Error(Errc::kUnavailable, "Cannot connect to agent daemon: " + os_message(*failed),
                 failed->ec);
  }
  DaemonRequest request;
  if (args.folder) {
    request = agent::pipe::FolderTransferReq{args.source_path, args.dest_uri, args.chunk_size,
                                             args.concurrency, args.bwlimit};
  } else {
    request = agent::pipe::TransferReq{args.source_path, args.dest_uri, args.chunk_size,
                                       args.concurrency, args.bwlimit};
  }
  EP_TRY(c.write_line(agent::pipe::serialize_daemon_request(request)));
  for (;;) {
    auto line = c.read_line(transfer_line_limit_);
    if (!line) {
      switch (line.error().kind) {
        case Failure::kTimeout:
          return Error(Errc::kTimeout, "Transfer timed out (1 hour)");
        case Failure::kEnd:
          return Error(Errc::kProtocol, "Agent daemon closed connection unexpectedly");
        default:
          return Error(Errc::kIo, "Socket read error: " + read_failure_message(line.error()));
      }
    }
    auto answer = agent::pipe::deserialize_daemon_response(trimmed(*line));
    if (!answer) {
      return Error(Errc::kProtocol, "Invalid daemon response: " + answer.error().message);
    }
    if (auto* p = std::get_if<agent::pipe::ProgressResp>(&*answer)) {
      progress(fmt::format("\r  {}/{} chunks  {}/{}  {}/s", p->completed_chunks, p->total_chunks,
                           format_bytes(p->bytes_transferred), format_bytes(p->total_bytes),
                           format_bytes(whole_bytes(p->speed))));
      continue;
    }
    if (std::holds_alternative<agent::pipe::PongResp>(*answer)) continue;
    if (auto* done = std::get_if<agent::pipe::CompletedResp>(&*answer)) {
      const double rate = done->elapsed_secs > 0
                              ? static_cast<double>(done->bytes_transferred) / done->elapsed_secs
                              : 0.0;
      progress("\n");
      progress(fmt::format("Transfer complete: {} in {}s ({}/s)\n",
                           format_bytes(done->bytes_transferred), one_decimal(done->elapsed_secs),
                           format_bytes(whole_bytes(rate))));
      return ok();
    }
    if (auto* e = std::get_if<agent::pipe::ErrorResp>(&*answer)) {
      progress("\n");
      return Error(Errc::kIo, "Transfer failed: " + e->message);
    }
    return Error(Errc::kProtocol, "Unexpected daemon response during transfer: " +
                                      agent::pipe::debug_daemon_response(*answer));
  }
}

std::string format_bytes(std::uint64_t n) {
  constexpr double kK = 1024.0;
  const double v = static_cast<double>(n);
  if (n < 1024) return fmt::format("{}B", n);
  if (n < 1024ull * 1024) return one_decimal(v / kK) + "K";
  if (n < 1024ull * 1024 * 1024) return one_decimal(v / (kK * kK)) + "M";
  return one_decimal(v / (kK * kK * kK)) + "G";
}

std::uint64_t whole_bytes(double value) {
  if (!(value > 0)) return 0;  // negative, zero and NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace tarnbeck::cli
