// OVERVIEW: the cloud stand-in (testing/cloud, a Python aiohttp program) as a child process
// of a test, and a small blocking HTTP client to talk to it.
//
//   auto cloud = testkit::CloudStandIn::start();
//   ASSERT_TRUE(cloud) << cloud.error().to_string();
//   ASSERT_TRUE((*cloud)->script("POST", "/api/endpoints/heartbeat",
//                                {{{"status", 503}}, {{"status", 200}, {"json", envelope}}}));
//   ... point the code under test at (*cloud)->base_url() ...
//   auto entries = (*cloud)->journal();
//
// The stand-in listens on a free loopback port and keeps its ready file, journal and log in a
// temporary folder of its own. It stops when the CloudStandIn is destroyed, and also by itself
// when the test program dies. Steps of script() are the JSON objects described in
// testing/cloud/scripts.py (status, json, body, body_base64, headers, delay, drop, drop_after,
// stall_after, stall). Methods are blocking and may be called from any one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "testing/temp_dir.h"

namespace tarnbeck::testkit {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
  std::string body;

  // The value of header |name| (any letter case), or "" when absent.
  std::string header(std::string_view name) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 exchange over plain TCP with "http://host:port/target". The request carries
// Host, the given headers, and Content-Length when |body| is not empty or the method is PUT,
// POST or PATCH. Any status is an answer, not an error.
// Errors: kInvalidInput (not an http:// URL), kIo (connect, send, receive; a connection closed
// before a whole answer), kTimeout (|timeout| passed), kProtocol (not HTTP).
Result<HttpResponse> http_request(std::string_view method, std::string_view url,
                                  std::string_view body = {}, const HttpHeaders& headers = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

class CloudStandIn {
 public:
  struct Options {
    std::string api_version = "1.0.0";  // the API-version header of every "/api" answer
    std::chrono::milliseconds start_timeout = std::chrono::seconds(30);
    // Serve HTTPS with a certificate for 127.0.0.1 and localhost issued by a certificate
    // authority made for this run (ca_file()). The control API and http_request() speak plain
    // HTTP only, so such a stand-in is inspected through its journal file.
    bool tls = false;
  };

  // Starts the stand-in and waits until it listens. The interpreter is $TARNBECK_PYTHON (else
  // the one the build was configured with) and the program comes from the source folder
  // ($TARNBECK_SOURCE_DIR, else the configured source folder).
  // Errors: kIo (spawn failed), kUnavailable (exited early; the message holds its log),
  // kTimeout (not ready within start_timeout).
  static Result<std::unique_ptr<CloudStandIn>> start(Options options);
  static Result<std::unique_ptr<CloudStandIn>> start() { return start(Options{}); }

  // Stops the process: SIGTERM, and SIGKILL when it has not ended after five seconds.
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // "http://127.0.0.1:<port>" ("https://..." with Options::tls), without a trailing "/".
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  // The JSON-lines journal file (every request, control calls included).
  std::filesystem::path journal_path() const { return dir_ / "journal.jsonl"; }
  // With Options::tls: the PEM certificate of the authority that issued the server certificate.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  // Queues |steps| (a JSON array of step objects) for requests with |method| ("*" for any) on
  // paths matching |path| (shell-style wildcards; "*" also matches "/"). Replaces an earlier
  // script for the same method and path. Errors: kInvalidInput (refused steps), kIo, kProtocol.
  Result<void> script(std::string_view method, std::string_view path, const nlohmann::json& steps);

  // The requests received since the start or the last reset, oldest first: objects with
  // "seq", "time", "method", "path" (raw, with query), "headers" (lower-case names), "body",
  // "body_encoding" ("text" or "base64") and "body_size". Control calls only when asked.
  Result<nlohmann::json> journal(bool include_control = false);

  // A signed URL for |method| (GET, PUT, HEAD, DELETE) on object |key| of the object store,
  // valid for |expires| (0: already expired).
  Result<std::string> presign(std::string_view method, std::string_view key,
                              std::chrono::seconds expires);

  // Changes the API-version header; nullopt leaves the header out of the answers.
  Result<void> set_api_version(std::optional<std::string> version);

  // Clears scripts, the journal view and the objects; the API version goes back to the start.
  Result<void> reset();

  // A call of the control API: |method| on "/_control/<path>" with |payload| as JSON body
  // (none when null). Errors: kInvalidInput (status 400), kProtocol (other non-200 status or
  // a body that is not JSON), and those of http_request.
  Result<nlohmann::json> control(std::string_view method, std::string_view path,
                                 const nlohmann::json& payload = nullptr);

  // An endpoint registered with the stand-in as the agent's pairing does it.
  struct Endpoint {
    std::string id;
    std::string token;
  };
  Result<Endpoint> register_endpoint(std::string_view name = "test-endpoint");

  // The signaling WebSocket (testing/cloud/signaling.py). |frame| is {"text": "..."},
  // {"binary_base64": "..."}, {"ping": "payload"} or {"pad_text": n}; it goes to the endpoint's
  // newest connection. Errors: kProtocol (409: the endpoint is not connected), and those of
  // control().
  Result<void> signaling_push(std::string_view endpoint, nlohmann::json frame);
  // Whether JSON "ping" is answered with "pong".
  Result<void> set_signaling_pongs(bool enabled);
  // The next upgrades are answered with these statuses, one each, before any check.
  Result<void> script_signaling_upgrades(const std::vector<int>& statuses);
  // The token that the endpoint's upgrades must carry from now on.
  Result<void> set_signaling_token(std::string_view endpoint, std::string_view token);
  // Closes the endpoint's TCP connections without a close frame.
  Result<void> drop_signaling(std::string_view endpoint);
  // Sends a close frame with |code| and |reason|.
  Result<void> close_signaling(std::string_view endpoint, int code, std::string_view reason);
  Result<bool> signaling_connected(std::string_view endpoint);
  // Every journaled frame of |endpoint|, oldest first: {"seq", "endpoint", "direction" ("in" from
  // the agent), "type" ("text", "binary", "ping", "pong", "close"), "data"}.
  Result<nlohmann::json> signaling_frames(std::string_view endpoint);
  // Waits until a journaled frame matches |filter| ({"endpoint", "direction", "type", "contains",
  // "after": seq}) and returns the matching frames; or, with {"endpoint", "connected": bool},
  // until the endpoint's connection state is that. Errors: kTimeout after |timeout|.
  Result<nlohmann::json> wait_signaling(nlohmann::json filter,
                                        std::chrono::seconds timeout = std::chrono::seconds(60));

  // http_request against the stand-in; |path_or_url| is a path ("/api/health") or a whole URL.
  Result<HttpResponse> request(std::string_view method, std::string_view path_or_url,
                               std::string_view body = {}, const HttpHeaders& headers = {});

 private:
  CloudStandIn() = default;

  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
  std::string base_url_;
};

}  // namespace tarnbeck::testkit
