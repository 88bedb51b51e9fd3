/*
 * Turns requests into libcurl transfers and runs them on one worker thread per client. A caller's
 * thread builds an Exchange with its easy handle in start(), queues it under mu_ and wakes the
 * worker; cancellations and body resumptions travel through similar queues of ids. run() empties
 * those queues, drives the multi handle, and ends an exchange through its Completion, which posts
 * the outcome to the caller's executor. During a transfer libcurl calls the Exchange's static
 * callbacks on the worker, and they fill the response or record why it was stopped. failure()
 * turns such a stop or a libcurl error code into an HttpError.
 */
#include "core/cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/base/ascii.h"

namespace tarnbeck::cloud {
namespace {

// Strips spaces and tabs from both ends, and also CR and LF from the back, because libcurl hands
// over header lines with their line ending. " text/html\r\n" becomes "text/html", and a bare
// "\r\n" becomes empty, which on_header takes as the end of the headers.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. The neighbours
  // stay out: '@' (0x40) becomes 0x60, just below 'a', and '[' (0x5b) becomes 0x7b, just above
  // 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header that libcurl would send as given: a token name and a value without line breaks or
// other control characters (tab allowed), so no value can smuggle in another header.
bool header_acceptable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  // The loop variable is unsigned so that bytes from 0x80 up, such as UTF-8 text, compare as large
  // values and pass; as negative chars they would look like control characters.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Decides in failure() whether an error gets the cause "TLS handshake failed" and, when no case of
// its own matches there, the kind kConnect.
bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// The global set-up has to happen before other libcurl use and is not thread-safe in every libcurl
// build, so call_once makes clients created at the same time wait for a single run.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Returns views of string literals, so data() is NUL-terminated; prepare() relies on that when it
// passes the name to libcurl as a C string. The last return serves values outside the enumerators.
std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kHead:
      return "HEAD";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kPatch:
      return "PATCH";
    case HttpMethod::kDelete:
      return "DELETE";
  }
  return "GET";
}

// Returns a pointer into |headers|, good until the list changes or goes away, and null when no
// name matches. With duplicates the earliest entry wins.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

std::string HttpError::to_string() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::optional<std::string> ca_file_from_environment() {
  const char* value = std::getenv("SSL_CERT_FILE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::error_code ec;
  // The error_code overload reports a missing or unreachable path as false instead of throwing, so
  // a bad setting falls back to the system's roots.
  if (!std::filesystem::is_regular_file(value, ec)) return std::nullopt;
  return std::string(value);
}

// One request in flight: the easy handle and everything it points into.
struct HttpClient::Exchange {
  // Key of the exchange in the worker's map. Cancellations and resumptions carry this number and
  // not a pointer, so one that arrives after the exchange has ended finds nothing and is ignored.
  std::uint64_t id = 0;
  HttpRequest request;
  std::unique_ptr<Completion> completion;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  // Separates failures before the answer from failures within it: failure() picks kRequest or
  // kBody by this flag and fills |partial| only when it is set.
  bool headers_complete = false;
  // libcurl keeps a pointer to this buffer and writes to it during the transfer, so it has to live
  // as long as the easy handle.
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::uint64_t body_sent = 0;
  std::optional<std::string> body_error;  // why a streamed body was abandoned
  bool watch_stopped = false;             // the body watch or sink stopped the exchange
  bool head_seen = false;                 // head_watch has been asked
  std::uint64_t body_received = 0;        // answer body bytes so far (also those sunk)

  ~Exchange() {
    // The easy handle goes first because it still refers to the header list. By then it must have
    // been removed from the multi handle, which finish() in run() does before erasing the
    // exchange.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  void complete(HttpOutcome outcome) {
    if (request.stream_body) request.stream_body->pipe->close();
    // std::exchange empties |completion| before the call, so the outcome is delivered at most once
    // even if complete() runs again.
    if (completion) std::exchange(completion, nullptr)->complete(std::move(outcome));
  }

  // Called by libcurl with one header line at a time, which is not NUL-terminated. Returning
  // anything other than the byte count makes libcurl end the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (the first one, or the real one after an interim 1xx answer).
      self->response.headers.clear();
      self->headers_complete = false;
      std::size_t space = line.find(' ');
      unsigned status = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          status = status * 10 + static_cast<unsigned>(line[i] - '0');
          // Stops a long run of digits before it can overflow. The value is at most 999 * 10 + 9 =
          // 9999 here, so it also fits the 16-bit status. "HTTP/1.1 204 No Content" reads as 204;
          // a line without a number gives 0.
          if (status > 999) break;
        }
      }
      self->response.status = static_cast<std::uint16_t>(status);
      return size * count;
    }
    std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
      // The blank line after an interim answer such as 103 does not complete the headers; the next
      // "HTTP/" line then clears what the interim answer brought.
      if (self->response.status >= 200) {
        self->headers_complete = true;
        if (!self->head_accepted()) return 0;  // libcurl ends the exchange with a write error
      }
      return size * count;
    }
    std::size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      self->response.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                                          std::string(trim_ows(trimmed.substr(colon + 1))));
    }
    return size * count;
  }

  // Asks head_watch about the final answer's head, once; false when it stops the exchange.
  bool head_accepted() {
    // on_header and on_body both ask, so head_seen is set before the call to keep head_watch from
    // being asked twice.
    if (head_seen || !request.head_watch) return true;
    head_seen = true;
    if (request.head_watch(response.status, response.headers)) return true;
    watch_stopped = true;
    return false;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->headers_complete = true;
    if (!self->head_accepted()) return 0;
    const std::string_view piece(data, size * count);
    // Counted before the piece goes to the sink or the buffer, so body_watch is given a total that
    // includes the current piece, and sunk bytes count too.
    self->body_received += piece.size();
    // The sink takes only 2xx bodies. A 404 with a sink set still collects its text in
    // response.body, where the caller can read the error.
    const bool sunk =
        self->request.body_sink && self->response.status >= 200 && self->response.status <= 299;
    if (!sunk) {
      self->response.body.append(piece);
    } else if (!self->request.body_sink(piece)) {
      self->watch_stopped = true;
      return 0;
    }
    if (self->request.body_watch && !self->request.body_watch(self->body_received)) {
      self->watch_stopped = true;
      return 0;  // libcurl ends the exchange with a write error
    }
    return size * count;
  }

  // libcurl calls this also while no data arrives, which lets body_watch stop a stalled answer
  // that on_body would never see. Before the headers are complete the watch is not asked. A
  // non-zero return aborts the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Exchange*>(user);
    if (!self->headers_complete || !self->request.body_watch) return 0;
    if (!self->request.body_watch(self->body_received)) {
      self->watch_stopped = true;
      return 1;
    }
    return 0;
  }

  // Feeds a streamed body from the pipe to libcurl and holds it to the announced length. With a
  // length of 10, pieces of 8 and 4 add up to 12 and abort, and an end after 8 aborts as well.
  static std::size_t on_read(char* out, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const auto& body = *self->request.stream_body;
    auto result = body.pipe->read(out, size * count);
    switch (result.kind) {
      case HttpBodyPipe::ReadKind::kData:
        self->body_sent += result.size;
        if (self->body_sent > body.length) {
          self->body_error = "request body longer than its announced length";
          return CURL_READFUNC_ABORT;
        }
        return result.size;
      case HttpBodyPipe::ReadKind::kPending:
        // Stops libcurl from asking for more until the pipe's ready callback leads through
        // resume_body() to curl_easy_pause() on the worker.
        return CURL_READFUNC_PAUSE;
      case HttpBodyPipe::ReadKind::kEnd:
        if (self->body_sent != body.length) {
          self->body_error = "request body ended before its announced length";
          return CURL_READFUNC_ABORT;
        }
        return 0;
      case HttpBodyPipe::ReadKind::kFailed:
        self->body_error = body.pipe->failure().value_or("request body failed");
        return CURL_READFUNC_ABORT;
    }
    return CURL_READFUNC_ABORT;
  }

  // Configures the easy handle; an error when the request cannot be built.
  std::optional<HttpError> prepare(const HttpClientOptions& options) {
    easy = curl_easy_init();
    if (easy == nullptr) return HttpError{HttpErrorKind::kBuild, false, "out of memory", {}, {}};
    for (const auto& [name, value] : request.headers) {
      if (!header_acceptable(name, value)) {
        // The value is not shown: it may be a credential.
        return HttpError{HttpErrorKind::kBuild,
                         false,
                         "builder error",
                         {"invalid header value for \"" + name + "\""},
                         {}};
      }
      // libcurl drops "Name:" lines; "Name;" sends the header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // curl_slist_append copies the text, so |line| may end with this iteration. The list itself
      // is not copied by the handle and stays owned by the exchange.
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    header_list = curl_slist_append(header_list, "Expect:");
    // A POST without a body names no content type (libcurl would announce a form).
    if (request.method == HttpMethod::kPost && !request.body && !request.shared_body &&
        !request.stream_body && std::ranges::none_of(request.headers, [](const auto& header) {
          return ascii_iequals(header.first, "Content-Type");
        })) {
      header_list = curl_slist_append(header_list, "Content-Type:");
    }

    // Lets run() get from a finished easy handle back to its exchange. The pointer stays good when
    // ownership moves from queue to map, because the exchange lives behind a unique_ptr.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which do not work well in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (request.body_watch) {
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
      // libcurl skips the progress callback unless NOPROGRESS is turned off.
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (!options.user_agent.empty()) {
      curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    // The request's own time-out replaces the client's. To libcurl 0 means no limit for the whole
    // transfer.
    auto timeout = request.timeout.value_or(options.request_timeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // This option counts in seconds, unlike the two time-outs above, which are in milliseconds;
    // idle_timeout is declared in seconds to match.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, options.tcp_nodelay ? 1L : 0L);
    if (request.fresh_connection) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (options.http1_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // "*" matches every host, so proxies named by the environment are bypassed.
    if (options.direct) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    if (!options.ca_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
      // Clears the built-in certificate directory too; otherwise roots found there would be
      // accepted next to those in ca_file.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }

    switch (request.method) {
      case HttpMethod::kGet:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::kHead:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
      case HttpMethod::kPost:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        break;
      case HttpMethod::kPut:
      case HttpMethod::kPatch:
      case HttpMethod::kDelete:
        // Only the method name is replaced here. Whether a body goes along is settled by the body
        // options below.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, http_method_name(request.method).data());
        break;
    }
    if (request.stream_body) {
      if (request.method != HttpMethod::kPut || !request.stream_body->pipe) {
        return HttpError{HttpErrorKind::kBuild,
                         false,
                         "builder error",
                         {"a streamed body needs a PUT request and a pipe"},
                         {}};
      }
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.stream_body->length));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Exchange::on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
    } else if (request.shared_body) {
      // libcurl keeps a pointer to the bytes instead of copying them, so the exchange's share in
      // the string has to last until the transfer ends. The explicit size lets a body contain NUL
      // bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.shared_body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.shared_body->data());
    } else if (request.body || request.method == HttpMethod::kPost) {
      // A POST without a body gets an empty one, because libcurl would otherwise fetch the data
      // through its read callback, which by default reads standard input.
      if (!request.body) request.body.emplace();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
    // A body would turn a GET into a POST; the request keeps its own method.
    if (request.method == HttpMethod::kGet && (request.body || request.shared_body)) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }
    return std::nullopt;
  }

  // Must run while the easy handle still exists, since the system error number is read from it. It
  // copies the response into |partial| and leaves the exchange unchanged.
  HttpError failure(CURLcode code) const {
    HttpError e;
    e.in_body = headers_complete;
    e.message = curl_easy_strerror(code);
    long os_error = 0;
    if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK) {
      e.os_error = static_cast<int>(os_error);
    }
    if (is_tls_code(code)) e.causes.push_back("TLS handshake failed");
    if (body_error) {
      e.message = "error sending request body";
      e.causes.push_back(*body_error);
    } else if (error_buffer[0] != '\0' && e.message != error_buffer) {
      e.causes.push_back(error_buffer);
    }
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
        e.kind = HttpErrorKind::kConnect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        e.kind = HttpErrorKind::kTimeout;
        break;
      case CURLE_SEND_ERROR:
      case CURLE_SEND_FAIL_REWIND:
        e.kind = headers_complete ? HttpErrorKind::kBody : HttpErrorKind::kRequest;
        break;
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        e.kind = headers_complete ? HttpErrorKind::kBody : HttpErrorKind::kRequest;
        break;
      case CURLE_ABORTED_BY_CALLBACK:
      case CURLE_READ_ERROR:
        e.kind = headers_complete ? HttpErrorKind::kBody : HttpErrorKind::kRequest;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        e.kind = HttpErrorKind::kBuild;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        e.kind = HttpErrorKind::kRedirect;
        break;
      case CURLE_BAD_CONTENT_ENCODING:
        e.kind = HttpErrorKind::kDecode;
        break;
      default:
        e.kind = is_tls_code(code) ? HttpErrorKind::kConnect : HttpErrorKind::kOther;
        break;
    }
    // A stop by a watch or sink reaches here as a write error or a callback abort, so the kind and
    // texts chosen above are replaced. Such stops happen only once headers_complete is set, so
    // |partial| is filled below.
    if (watch_stopped) {
      e.kind = HttpErrorKind::kBody;
      e.in_body = true;
      e.message = "body stopped by its watch";
      e.causes.clear();
    }
    if (headers_complete) e.partial = response;
    return e;
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  global_init_once();
  // The constructor is private, which rules out std::make_shared. If curl_multi_init then fails,
  // the client is destroyed with multi_ still null, a state the destructor allows for.
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Error(Errc::kInternal, "cannot initialise the HTTP client");
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, client->options_.max_idle_connections);
  client->multi_ = multi;
  return client;
}

// The order matters: stopping_ is set under the lock so that start() refuses new work, the worker
// is woken and joined, and only then is the multi handle cleaned up, since the worker uses it
// until it returns.
HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  auto* multi = static_cast<CURLM*>(multi_);
  if (multi != nullptr) curl_multi_wakeup(multi);
  if (worker_.joinable()) worker_.join();
  for (auto& exchange : incoming_) {
    exchange->complete(
        std::unexpected(HttpError{HttpErrorKind::kCancelled, false, "request cancelled", {}, {}}));
  }
  incoming_.clear();
  if (multi != nullptr) curl_multi_cleanup(multi);
}

boost::asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) {
  // Lives in the coroutine frame across the co_await, which keeps the client alive until the
  // outcome has come back.
  auto self = shared_from_this();
  co_return co_await async_send(std::move(request), boost::asio::use_awaitable);
}

std::size_t HttpClient::active_for_testing() const {
  std::lock_guard lock(mu_);
  return active_;
}

void HttpClient::start(std::uint64_t id, HttpRequest request,
                       std::unique_ptr<Completion> completion) {
  // Once the exchange is queued, its answer can be handed over on another thread before this
  // returns, and the last owner of the client may drop it there: the client stays alive until
  // the worker has been woken.
  const std::shared_ptr<HttpClient> keep_alive = shared_from_this();
  auto exchange = std::make_unique<Exchange>();
  exchange->id = id;
  exchange->request = std::move(request);
  exchange->completion = std::move(completion);
  if (auto error = exchange->prepare(options_)) {
    // Completing only posts to the caller's executor, so the handler does not run inside start().
    exchange->complete(std::unexpected(std::move(*error)));
    return;
  }
  if (exchange->request.stream_body) {
    // The callback holds a weak reference so that a pipe kept by its producer does not keep the
    // client alive. It is set before queuing, so the worker's first read already has a way to be
    // resumed.
    std::weak_ptr<HttpClient> weak = weak_from_this();
    exchange->request.stream_body->pipe->set_ready_callback([weak, id] {
      if (auto client = weak.lock()) client->resume_body(id);
    });
  }
  std::optional<HttpError> not_started;
  {
    // The check of stopping_ and the push share one lock with the worker's swap. The worker
    // therefore cannot see the stop, leave, and miss an exchange queued just before it.
    std::lock_guard lock(mu_);
    if (stopping_) {
      exchange->complete(std::unexpected(
          HttpError{HttpErrorKind::kCancelled, false, "request cancelled", {}, {}}));
      return;
    }
    if (!worker_.joinable()) {
      // Without its worker nothing would ever drive the exchange: it fails here, whole, and the
      // next send tries to start the worker again.
      try {
        // run() begins by taking mu_, so the new thread waits until this block has queued the
        // exchange and finds it on its first pass.
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        not_started = HttpError{HttpErrorKind::kOther,
                                false,
                                "cannot start the HTTP client's worker thread",
                                {e.what()},
                                {}};
      }
    }
    if (!not_started) {
      incoming_.push_back(std::move(exchange));
      ++active_;
    }
  }
  if (not_started) {
    exchange->complete(std::unexpected(std::move(*not_started)));
    return;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Only records the id, because the easy handles belong to the worker. If the exchange finishes
// first, its own outcome stands and the id matches nothing.
void HttpClient::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpClient::resume_body(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    resumes_.push_back(id);
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpClient::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  // Touched by the worker alone and therefore without a lock. It owns the exchanges from the time
  // they leave incoming_ until finish() erases them.
  std::map<std::uint64_t, std::unique_ptr<Exchange>> running;
  auto finish = [&](std::uint64_t id, HttpOutcome outcome) {
    auto it = running.find(id);
    if (it == running.end()) return;
    // Has to come before the erase, which destroys the easy handle. The lock is taken only
    // afterwards, so completing does not hold up callers waiting for mu_.
    curl_multi_remove_handle(multi, it->second->easy);
    it->second->complete(std::move(outcome));
    running.erase(it);
    std::lock_guard lock(mu_);
    --active_;
  };
  const HttpError cancelled{HttpErrorKind::kCancelled, false, "request cancelled", {}, {}};
  for (;;) {
    std::vector<std::unique_ptr<Exchange>> incoming;
    std::vector<std::uint64_t> cancels;
    std::vector<std::uint64_t> resumes;
    bool stopping;
    {
      // Swapping takes the queues in one short lock and leaves the members empty for new entries,
      // while the work below runs unlocked.
      std::lock_guard lock(mu_);
      incoming.swap(incoming_);
      cancels.swap(cancels_);
      resumes.swap(resumes_);
      stopping = stopping_;
    }
    for (auto& exchange : incoming) {
      curl_multi_add_handle(multi, exchange->easy);
      running.emplace(exchange->id, std::move(exchange));
    }
    // Comes after the additions, so a request cancelled in the same batch is found. If id 7 is in
    // both lists, it is added and then finished as kCancelled before curl_multi_perform runs, so
    // nothing is sent.
    for (std::uint64_t id : cancels) finish(id, std::unexpected(cancelled));
    for (std::uint64_t id : resumes) {
      auto it = running.find(id);
      if (it != running.end()) curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
    }
    if (stopping) {
      while (!running.empty()) finish(running.begin()->first, std::unexpected(cancelled));
      return;
    }
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Exchange* exchange = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &exchange);
      if (exchange == nullptr) continue;
      // Result and id are copied out now because |msg| is no longer valid once finish() removes
      // the handle, and the exchange itself is destroyed there.
      CURLcode code = msg->data.result;
      std::uint64_t id = exchange->id;
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
        exchange->response.status = static_cast<std::uint16_t>(status);
        HttpResponse response = std::move(exchange->response);
        finish(id, std::move(response));
      } else {
        HttpError error = exchange->failure(code);
        finish(id, std::unexpected(std::move(error)));
      }
    }
    // Sleeps until a socket is ready, a libcurl timer is due, a wakeup comes or 1000 ms pass. A
    // wakeup sent before the poll begins makes it return at once, so work queued since the swap is
    // not left waiting.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace tarnbeck::cloud
