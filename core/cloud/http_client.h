// OVERVIEW: HttpClient, one pool of HTTP(S) connections driven by libcurl, with an awaitable
// send for coroutines.
//
//   auto client = HttpClient::create(options);          // Result<std::shared_ptr<HttpClient>>
//   HttpRequest request{HttpMethod::kGet, "https://api.example/api/health", {}, std::nullopt};
//   HttpOutcome outcome = co_await (*client)->send(std::move(request));
//
// Threading: libcurl is blocking, so every client owns one worker thread (started with the first
// request) that drives all of its exchanges through a curl multi handle; connections of finished
// exchanges stay in that handle's cache and are reused by later requests to the same host. A
// send completes on the caller's own executor, never on the worker. Any number of sends may run
// at once from any thread; the client is shared by std::shared_ptr and a request in flight keeps
// the client alive (a copy of the handle), so a replaced client lives until its last request
// ends. A worker that cannot be started fails the send with HttpErrorKind::kOther ("cannot
// start the HTTP client's worker thread"); the next send tries again.
//
// Cancellation: a send honours the cancellation slot of its completion token (for coroutines:
// the cancellation of the awaiting coroutine). The exchange is stopped and the send completes
// with HttpErrorKind::kCancelled.
//
// Redirects are never followed: a 3xx answer is handed back like any other answer, so no
// credential header can travel to another origin. Only http and https are spoken.
//
// REQUIRES: the executor of a pending send stays alive until that send completes.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/cloud/http_body_pipe.h"

namespace tarnbeck::cloud {

enum class HttpMethod : std::uint8_t { kGet, kHead, kPost, kPut, kPatch, kDelete };

// "GET", "HEAD", ...
std::string_view http_method_name(HttpMethod method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named |name| (compared without regard to ASCII letter case).
const std::string* find_header(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  HeaderList headers;
  // Sent as the request body when present (also when empty).
  std::optional<std::string> body;
  // Sent as the request body instead of |body| when set, without a copy: a caller that sends the
  // same bytes again (a retry) keeps its reference and the request only shares them.
  std::shared_ptr<const std::string> shared_body;
  // Overrides the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Send over a new connection (kept for reuse afterwards). On a reused connection that turns
  // out to be dead the HTTP library sends the request again by itself, so a request that must
  // never go out twice (a POST) asks for a fresh one.
  bool fresh_connection = false;
  // A body produced while it is sent (PUT only), of exactly |length| bytes, announced in
  // Content-Length. Used instead of |body|. The client closes the pipe when the exchange ends.
  struct StreamBody {
    std::shared_ptr<HttpBodyPipe> pipe;
    std::uint64_t length = 0;
  };
  std::optional<StreamBody> stream_body;
  // Watches an answer body while it arrives: called on the client's worker thread with the
  // body bytes received so far, after every piece and about once a second while no data comes
  // (only once the answer's headers are in). Returning false stops the exchange; it then fails
  // as a body failure (kBody) whose |partial| holds what had arrived. Must not block.
  std::function<bool(std::uint64_t received)> body_watch;
  // Sees the status and headers of the final answer once, on the client's worker thread, when
  // they are in and before any of its body is taken. Returning false stops the exchange as
  // |body_watch| does. Must not block.
  std::function<bool(std::uint16_t status, const HeaderList& headers)> head_watch;
  // Takes the body of a 2xx answer piece by piece, in order, on the client's worker thread,
  // instead of HttpResponse::body (which then stays empty); other answers keep their body.
  // Returning false stops the exchange as |body_watch| does. Must not block for long.
  std::function<bool(std::string_view piece)> body_sink;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // names as the server wrote them, in order
  std::string body;
};

// How an exchange failed, in the library's own terms. The transport-kind text of the cloud
// client (classify_transport_error) is derived from this and from the texts.
enum class HttpErrorKind : std::uint8_t {
  kBuild,      // the request could not be built: a URL that does not parse, a rejected header
  kConnect,    // resolving or connecting failed (TLS handshake failures included)
  kTimeout,    // a time-out struck (see HttpError::in_body)
  kRequest,    // sending the request failed, or the connection ended before the answer's headers
  kBody,       // reading the answer body failed after the headers had arrived
  kRedirect,   // a redirect could not be handled
  kDecode,     // the answer could not be decoded (content encoding)
  kCancelled,  // the caller cancelled, or the client was shut down
  kOther,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kOther;
  // True when the failure struck after the answer's status and headers had arrived.
  bool in_body = false;
  // The library's description ("Couldn't connect to server").
  std::string message;
  // Its chain of causes, outermost first ("Failed to connect to 127.0.0.1 port 9: ...").
  std::vector<std::string> causes;
  // The status and headers of an answer whose body could not be read (in_body failures).
  std::optional<HttpResponse> partial;
  // The operating system's error number behind a failed connect or transfer (ECONNREFUSED for a
  // refused connection), 0 when the library names none.
  int os_error = 0;

  // The message followed by each cause after ": ".
  std::string to_string() const;
};

using HttpOutcome = std::expected<HttpResponse, HttpError>;

struct HttpClientOptions {
  std::string user_agent;  // empty: no User-Agent header
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{60000};  // whole request, until the body is read
  // A pooled connection idle for longer is not reused but closed.
  std::chrono::seconds idle_timeout{30};
  // Connections kept open for reuse once idle (one host per client in practice).
  long max_idle_connections = 1;
  // Speak HTTP/1.1 only, never HTTP/2.
  bool http1_only = false;
  bool tcp_nodelay = true;
  // Connect straight to the URL's host, never through a proxy named by the environment
  // (http_proxy, https_proxy, all_proxy): for requests that must stay on this machine.
  bool direct = false;
  // PEM file of trusted roots used instead of the system's; empty: the system's roots.
  std::string ca_file;
};

// The trusted-roots file the process should use: the file named by the environment variable
// SSL_CERT_FILE when it is set and names a regular file, else none (the system's roots).
// libcurl does not read that variable itself.
std::optional<std::string> ca_file_from_environment();

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Errors: kInternal when libcurl cannot be initialised.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

  // Stops the worker; exchanges still running complete with kCancelled.
  // REQUIRES: not called on the worker thread (no completion holds the client).
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Completion signature: void(HttpOutcome). See the overview for threading and cancellation.
  // REQUIRES: the client outlives the exchange (send() below guarantees it).
  template <class Token>
  auto async_send(HttpRequest request, Token&& token) {
    return boost::asio::async_initiate<Token, void(HttpOutcome)>(
        [this](auto handler, HttpRequest req) { initiate(std::move(handler), std::move(req)); },
        token, std::move(request));
  }

  // The awaitable form. Keeps the client alive until the exchange ends.
  // REQUIRES: the client is owned by a std::shared_ptr (create() makes it so). Name the request
  // before the co_await (g++ 12 mishandles class-type temporaries passed to coroutines).
  boost::asio::awaitable<HttpOutcome> send(HttpRequest request);

  // Number of exchanges currently running (for tests).
  std::size_t active_for_testing() const;

 private:
  struct Completion {
    virtual ~Completion() = default;
    virtual void complete(HttpOutcome outcome) = 0;
  };
  struct Exchange;

  explicit HttpClient(HttpClientOptions options);

  template <class Handler>
  void initiate(Handler handler, HttpRequest request);
  void start(std::uint64_t id, HttpRequest request, std::unique_ptr<Completion> completion);
  void cancel(std::uint64_t id);
  void resume_body(std::uint64_t id);
  void run();

  const HttpClientOptions options_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Exchange>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::vector<std::uint64_t> resumes_;
  std::size_t active_ = 0;
  void* multi_ = nullptr;  // CURLM*, used only by the worker after construction
  std::thread worker_;
};

template <class Handler>
void HttpClient::initiate(Handler handler, HttpRequest request) {
  namespace asio = boost::asio;
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  using Slot = decltype(slot);
  struct Impl : Completion {
    Impl(Handler h, Slot s)
        : handler_(std::move(h)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)),
          slot_(s) {}
    void complete(HttpOutcome outcome) override {
      auto ex = work_;
      asio::post(ex, [h = std::move(handler_), s = slot_, o = std::move(outcome)]() mutable {
        if (s.is_connected()) s.clear();
        std::move(h)(std::move(o));
      });
    }
    Handler handler_;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work_;
    Slot slot_;
  };
  auto completion = std::make_unique<Impl>(std::move(handler), slot);
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type) { cancel(id); });
  }
  start(id, std::move(request), std::move(completion));
}

}  // namespace tarnbeck::cloud
