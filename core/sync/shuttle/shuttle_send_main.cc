// tarnbeck-shuttle-send: a test helper that runs one shuttle sender run against a cloud API and
// then records its outcome in the chunk index as the folder-sync engine does.
//
//   tarnbeck-shuttle-send <request JSON | @file>
//
// The request: {"api_url", "token", "index" (the chunk index file), "root" (source folder),
// "pair", "endpoint", "key_hex" (64 hex digits, the pair key), "config_dir" (holds the pack
// spool), and optionally "version" (default: the index's next version), "micro_packs",
// "compressed" (both default false) and "payload_prefix"}. Chunking uses the standard 1, 4 and
// 16 MiB sizes.
// The key travels in the request, never on the command line itself when "@file" is used.
//
// Log lines go to standard error (filter TARNBECK_LOG, default "tarnbeck=info"); standard
// output carries one JSON line: {"ok": true, "published", "version", "fingerprint", "files",
// "uploaded", "skipped", "bytes"} or {"ok": false, "error"}. Exit 0 on success, 1 on a failed
// run, 2 on a bad request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "core/base/clock.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/sync/shuttle/shuttle_sender.h"

namespace {

using namespace tarnbeck;
using Json = nlohmann::json;

std::optional<Json> read_request(std::string_view arg) {
  std::string text(arg);
  if (!arg.empty() && arg.front() == '@') {
    std::ifstream in{std::string(arg.substr(1))};
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

void print_line(const Json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

int fail(int code, const std::string& text) {
  print_line(Json{{"ok", false}, {"error", text}});
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  set_log_filter(log_filter_from_env("TARNBECK_LOG", "tarnbeck=info"));
  LogOutput to_stderr;
  to_stderr.file = "/dev/stderr";
  to_stderr.color = LogColor::kNever;
  if (auto installed = install_log_output(to_stderr); !installed) {
    std::fprintf(stderr, "log output: %s\n", installed.error().to_string().c_str());
    return 2;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnbeck-shuttle-send <request JSON | @file>\n");
    return 2;
  }
  auto request = read_request(argv[1]);
  if (!request) return fail(2, "request is not a JSON object");
  try {
    const Json& r = *request;
    auto key = hex_decode(r.at("key_hex").get<std::string>());
    if (!key || key->size() != 32) return fail(2, "key_hex must be 64 hex digits");
    auto http = cloud::HttpClient::create({});
    if (!http) return fail(1, http.error().to_string());
    cloud::ApiClient api =
        cloud::with_token(cloud::new_api_client(r.at("api_url").get<std::string>()),
                          r.at("token").get<std::string>());
    auto index = shuttle::ChunkIndex::open_chunk_index(r.at("index").get<std::string>());
    if (!index) return fail(1, index.error().to_string());
    BlockingPool pool(4, 256);

    shuttle::ShuttleSendParams params;
    params.pair_id = r.at("pair").get<std::string>();
    params.endpoint_id = r.at("endpoint").get<std::string>();
    params.source_root = r.at("root").get<std::string>();
    std::copy(key->begin(), key->end(), params.pair_key.begin());
    params.api = &api;
    params.object_http = http->get();
    params.index = index->get();
    params.pool = &pool;
    params.config_dir = r.at("config_dir").get<std::string>();
    params.micro_packs_allowed = r.value("micro_packs", false);
    params.compressed_chunks_allowed = r.value("compressed", false);
    if (r.contains("payload_prefix"))
      params.payload_prefix = r["payload_prefix"].get<std::string>();

    std::uint64_t version = 0;
    if (r.contains("version")) {
      version = r["version"].get<std::uint64_t>();
    } else {
      const auto now = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, to_unix_millis(std::chrono::system_clock::now())));
      auto next = (*index)->chunk_index_helper(params.pair_id, params.endpoint_id, now);
      if (!next) return fail(1, next.error().to_string());
      version = *next;
    }

    boost::asio::io_context io;
    std::optional<Result<shuttle::ShuttleSendOutcome>> outcome;
    auto run = shuttle::run_shuttle_sender(params, version);
    boost::asio::co_spawn(io, std::move(run),
                          [&](std::exception_ptr e, Result<shuttle::ShuttleSendOutcome> got) {
                            if (e) {
                              outcome.emplace(Error(Errc::kInternal, "sender run threw"));
                            } else {
                              outcome.emplace(std::move(got));
                            }
                          });
    io.run();
    if (!outcome || !*outcome) {
      return fail(1, outcome ? outcome->error().to_string() : "the run ended without an outcome");
    }
    const auto& o = **outcome;
    if (o.published) {
      if (auto rec = (*index)->record_published_manifest(params.pair_id, params.endpoint_id,
                                                         o.version, o.fingerprint);
          !rec) {
        return fail(1, rec.error().to_string());
      }
    }
    print_line(Json{{"ok", true},
                    {"published", o.published},
                    {"version", o.version},
                    {"fingerprint", o.fingerprint},
                    {"files", o.files},
                    {"uploaded", o.uploaded},
                    {"skipped", o.skipped},
                    {"bytes", o.bytes}});
    return 0;
  } catch (const std::exception& e) {
    return fail(2, std::string("bad request: ") + e.what());
  }
}
