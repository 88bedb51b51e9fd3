/*
 * Answers one parsed request per connection. handle_daemon_request() turns away what an unpaired
 * agent does not serve, then picks the handler by the variant's index. Folder listings, file
 * operations and configuration updates run as jobs on ctx->blocking_pool, and the coroutine
 * resumes with their result, so slow disks and locks do not hold up the event loop. Configuration
 * is written first, the running agent is told next and the client is answered last, except that
 * the shutdown and logout signals wait until the ack is out. Refusals are answer lines; a returned
 * error goes to the caller's log.
 */
#include "apps/endpoint/agent/pipe/pipe_handlers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "apps/endpoint/agent/pipe/epk_approval.h"
#include "apps/endpoint/agent/pipe/log_targets.h"
#include "apps/endpoint/agent/pipe/pipe_transfer.h"
#include "apps/endpoint/agent/pipe/status_snapshot.h"
#include "apps/endpoint/agent/web/status_record.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/heartbeat_sync.h"
#include "core/node/tarn_node.h"
#include "core/protocols/serving/file_ops_handler.h"
#include "core/protocols/serving/lower_case.h"
#include "core/transfer/receiver/io/share_path.h"
#include "platform/machine_facts.h"

namespace tarnbeck::agent::pipe {

namespace asio = boost::asio;
using Ctx = std::shared_ptr<const DaemonApiState>;

// File names are arbitrary bytes, while JSON text must be UTF-8. Valid sequences are copied whole;
// at a bad one a single byte becomes U+FFFD and decoding resumes at the next byte. So 'a', E2, 82,
// 'b' gives 'a', two replacement characters and 'b': E2 lacks its third byte, and 82 cannot start
// a sequence.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    }
    // The length is tested before any following byte is read, so a sequence cut off by the end of
    // the text is not read past it. A length of 0 marks a byte that cannot start a sequence.
    bool good = len != 0 && i + len <= s.size();
    for (size_t k = 1; good && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      good = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (good) {
      // Indexed by sequence length: the smallest code point that needs that many bytes. It rejects
      // overlong forms: C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence must reach.
      // Surrogates and values above 0x10FFFF fail as well.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      good = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      append_utf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

Result<std::vector<BrowseEntry>> list_browse_entries(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(Errc::kIo, "Cannot read directory: " + ec.message());
  struct Keyed {
    std::string key;
    BrowseEntry entry;
  };
  std::vector<Keyed> items;
  // A step that fails also ends the walk: its error is looked at before the end is, so that a
  // listing cut short is never answered as the whole folder.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::error_code sec;
    // Looks at the link, not at its target: a link to a folder is listed with is_dir false. An
    // entry whose type cannot be read is left out instead of failing the whole listing.
    fs::file_status st = e.symlink_status(sec);
    if (sec) continue;
    BrowseEntry entry;
    entry.name = lossy_utf8(e.path().filename().native());
    entry.is_dir = fs::is_directory(st);
    if (!entry.is_dir) {
      // Only regular files are asked for a size; devices, sockets and pipes report 0. A regular
      // file whose size cannot be read is dropped at the check of sec below.
      std::uintmax_t size = fs::is_regular_file(st) ? e.file_size(sec) : 0;
      if (fs::is_symlink(st)) {
        // The size a listing reports for a link is that of the link itself.
        size = e.path().filename().native().size();
        std::error_code lec;
        // A link to "/srv/data" is listed with size 9, the byte length of the target's text.
        fs::path target = fs::read_symlink(e.path(), lec);
        if (!lec) size = target.native().size();
      }
      if (sec) continue;
      entry.size = static_cast<std::uint64_t>(size);
    }
    // The key is computed once per entry, so the sort does not convert both names again at each
    // comparison.
    std::string key = protocols::unicode_lower(entry.name);
    items.push_back(Keyed{std::move(key), std::move(entry)});
  }
  if (ec) return Error(Errc::kIo, "Cannot read directory: " + ec.message());
  // Folders come first, then names without regard to case. "Readme" and "README" share a key, and
  // the stable sort leaves them in the order the directory gave them.
  std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });
  std::vector<BrowseEntry> out;
  out.reserve(items.size());
  for (Keyed& k : items) out.push_back(std::move(k.entry));
  return out;
}

// An unknown transfer is an ordinary answer with success false, not an error of the request, so a
// client may ask before the first progress is recorded and simply ask again.
nlohmann::json transfer_progress_body(const std::optional<transfer::KvBody>& entry) {
  nlohmann::json body = nlohmann::json::object();
  if (!entry) {
    body["success"] = false;
    body["error"] = "Progress not yet available \u2014 daemon hasn't seen this transfer yet";
    return body;
  }
  nlohmann::json data = nlohmann::json::object();
  data["transferId"] = entry->transfer_id;
  data["completedChunks"] = entry->completed_chunks;
  data["totalChunks"] = entry->total_chunks;
  data["status"] = entry->status;
  data["bytesTransferred"] = entry->bytes_transferred;
  // JSON has no form for NaN or infinity, so a speed that is not finite is sent as null.
  data["speed"] = std::isfinite(entry->speed) ? nlohmann::json(entry->speed) : nlohmann::json();
  data["eta"] = entry->eta;
  data["errorMessage"] =
      entry->error_message ? nlohmann::json(*entry->error_message) : nlohmann::json();
  body["success"] = true;
  body["data"] = std::move(data);
  return body;
}

namespace {

// Without a node there are no shares, so browse and file requests end in their usual "not found"
// answer and need no null check of their own.
asio::awaitable<std::vector<p2p::LocalShare>> registered_shares(const DaemonApiState& ctx) {
  if (!ctx.node) co_return std::vector<p2p::LocalShare>{};
  co_return co_await ctx.node->registered_shares();
}

asio::awaitable<Result<void>> write_error_pipe_handlers(PipeWriter& writer, std::string message) {
  DaemonResponse answer = ErrorResp{std::move(message)};
  co_return co_await write_daemon_response(writer, std::move(answer));
}

asio::awaitable<Result<void>> handle_browse(BrowseReq req, PipeWriter& writer, Ctx ctx) {
  std::vector<p2p::LocalShare> shares = co_await registered_shares(*ctx);
  auto share = std::find_if(shares.begin(), shares.end(),
                            [&](const p2p::LocalShare& s) { return s.name == req.share_name; });
  DaemonBrowseResponse answer = ErrorResp{};
  if (share == shares.end()) {
    answer = ErrorResp{"Share '" + req.share_name + "' not found on this endpoint"};
  } else {
    // The job gets its own copies of the root and sub path, because it runs on the pool while
    // share points into this coroutine's list.
    std::filesystem::path root = share->path;
    std::string sub = req.sub_path;
    auto job = [root, sub]() -> Result<std::vector<BrowseEntry>> {
      Result<std::filesystem::path> dir = transfer::resolve_share_path(root, sub);
      if (!dir) return Error(Errc::kInvalidInput, "Invalid path: " + dir.error().message);
      return list_browse_entries(*dir);
    };
    Result<std::vector<BrowseEntry>> entries = co_await ctx->blocking_pool->run(std::move(job));
    if (entries) {
      answer = BrowseEntriesResp{std::move(*entries)};
    } else {
      answer = ErrorResp{entries.error().message};
    }
  }
  std::string line = serialize_daemon_browse_response(answer);
  co_return co_await writer.write_line(std::move(line));
}

// Serves both checksum and removal; |remove| picks the request. The client names a share by its
// name, but the shared file operations look it up by id, hence the translation here. Even an
// unknown share is answered as a FileOpsResponse, so the client has one answer type to parse.
asio::awaitable<Result<void>> handle_file_op(std::string share_name, std::string path, bool remove,
                                             PipeWriter& writer, Ctx ctx) {
  std::vector<p2p::LocalShare> shares = co_await registered_shares(*ctx);
  auto share = std::find_if(shares.begin(), shares.end(),
                            [&](const p2p::LocalShare& s) { return s.name == share_name; });
  protocols::FileOpsResponse answer;
  if (share == shares.end()) {
    answer = protocols::file_ops_error_response("Share '" + share_name + "' not found");
  } else {
    protocols::ShareMap map;
    // The map is built from the same list the name was found in, so the id in the request is in
    // the map even if the shares change meanwhile.
    for (const p2p::LocalShare& s : shares) map.emplace(s.id, s);
    protocols::FileOpsRequest request = protocols::FileOpsChecksum{share->id, path};
    if (remove) request = protocols::FileOpsDelete{share->id, path};
    auto job = [request = std::move(request), map = std::move(map)] {
      return protocols::handle_file_ops_request(request, map);
    };
    answer = co_await ctx->blocking_pool->run(std::move(job));
  }
  std::string line = codec::write(answer);
  co_return co_await writer.write_line(std::move(line));
}

// Brings the running agent in line with a configuration change that is already stored: the
// verifier gets the new key, or none after a reset, and both pending flags go off. Callers come
// here only after the update succeeded, so memory does not run ahead of the file.
asio::awaitable<void> epk_flags_cleared(const DaemonApiState& ctx, std::optional<std::string> key) {
  if (!ctx.epk) co_return;
  co_await ctx.epk->update_epk_verifier(std::move(key));
  co_await ctx.epk->log_epk_pending_accept(false);
  co_await ctx.epk->log_epk_removal_pending(false);
}

asio::awaitable<Result<void>> handle_epk_accept(EpkAcceptReq req, PipeWriter& writer, Ctx ctx) {
  // The approval must name the key the user saw; without it, whichever key is pending when the
  // lock is obtained would be the one approved.
  if (!req.expected_fingerprint) {
    std::string text = "Expected pending fingerprint is required; refresh and retry";
    co_return co_await write_error_pipe_handlers(writer, std::move(text));
  }
  // The configuration lock may be held by another process for a while: off the event loop.
  auto job = [path = ctx->config_path, expected = *req.expected_fingerprint] {
    const WallTime now = std::chrono::system_clock::now();
    return config::ConfigStore(path).update_config(
        [&](config::EndpointConfig& c) { return approve_pending_key(c, expected, now); });
  };
  // Two layers of failure: the outer result tells whether the configuration could be updated, the
  // inner one whether approve_pending_key() accepted the fingerprint. Only the outer one gets the
  // "Failed to update config" prefix; the inner message goes to the client as it is.
  Result<Result<ApprovedKey>> updated = co_await ctx->blocking_pool->run(std::move(job));
  if (!updated) {
    std::string text = "Failed to update config: " + updated.error().to_string();
    co_return co_await write_error_pipe_handlers(writer, std::move(text));
  }
  if (!*updated) {
    std::string text = updated->error().message;
    co_return co_await write_error_pipe_handlers(writer, std::move(text));
  }
  ApprovedKey approved = std::move(**updated);
  std::optional<std::string> key = approved.public_key;
  co_await epk_flags_cleared(*ctx, std::move(key));
  // Comes after both the file and the verifier have changed, so that whoever wakes up finds the
  // new key in place.
  ctx->key_pinning_changed->notify_one();
  EP_LOG_INFO(kPipeTarget, "[EPK] Pending key approved (fingerprint: {})", approved.fingerprint);
  DaemonResponse ack = EpkActionAckResp{};
  co_return co_await write_daemon_response(writer, std::move(ack));
}

asio::awaitable<Result<void>> handle_epk_reset(PipeWriter& writer, Ctx ctx) {
  auto job = [path = ctx->config_path] {
    return config::ConfigStore(path).update_config(
        [](config::EndpointConfig& c) { config::clear_epk_state(c); });
  };
  Result<void> updated = co_await ctx->blocking_pool->run(std::move(job));
  if (!updated) {
    std::string text = "Failed to update config: " + updated.error().to_string();
    co_return co_await write_error_pipe_handlers(writer, std::move(text));
  }
  std::optional<std::string> no_key;
  co_await epk_flags_cleared(*ctx, std::move(no_key));
  ctx->key_pinning_changed->notify_one();
  EP_LOG_INFO(kPipeTarget, "[EPK] Pin reset by local operator");
  DaemonResponse ack = EpkActionAckResp{};
  co_return co_await write_daemon_response(writer, std::move(ack));
}

asio::awaitable<Result<void>> handle_epk_decline(PipeWriter& writer, Ctx ctx) {
  const std::optional<cloud::ApiClient> client = ctx->cloud_standing->api_client();
  // The cloud is asked before the local data is cleared, while the pairing still exists. A failure
  // is only logged, so a device without a connection can still decline; with no endpoint id or
  // client there is nothing to revoke.
  if (!ctx->cloud_standing->endpoint_id().empty() && client) {
    auto r = co_await cloud::unpair_endpoint(*client);
    if (!r) {
      EP_LOG_WARN(kPipeTarget, "[EPK decline] Cloud revoke request failed: {}",
                  cloud::describe_api_error(r.error()));
    }
  }
  auto job = [path = ctx->config_path] {
    return config::clear_endpoint_data(config::ConfigStore(path), config::EpkPinOnClear::kReset);
  };
  Result<void> cleared = co_await ctx->blocking_pool->run(std::move(job));
  if (!cleared) {
    std::string text = "Failed to clear endpoint data: " + cleared.error().to_string();
    co_return co_await write_error_pipe_handlers(writer, std::move(text));
  }
  EP_LOG_INFO(kPipeTarget, "[EPK decline] Declined key change and cleared local pairing");
  DaemonResponse ack = EpkActionAckResp{};
  Result<void> written = co_await write_daemon_response(writer, std::move(ack));
  // Logout is signalled after the ack is written, so the client learns the outcome before the
  // logout begins.
  if (written) ctx->logout_signal->notify_one();
  co_return written;
}

// The JSON quoting escapes quotes and line breaks, so a value cannot split the log line: org-1
// becomes Some("org-1").
std::string debug_optional_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + nlohmann::json(*v).dump() + ")";
}

asio::awaitable<Result<void>> handle_set_pairing(SetEndpointPairingReq req, PipeWriter& writer,
                                                 Ctx ctx) {
  // A reference into req, which lives in this coroutine's frame and so is still valid for the log
  // line after the wait; the job captures a copy.
  const EndpointPairing& p = req.pairing;
  auto job = [path = ctx->config_path, p] {
    return config::ConfigStore(path).update_config([&](config::EndpointConfig& c) {
      // Token and id are replaced each time; the optional fields below overwrite only when
      // present, so a request without an organization name keeps the stored one.
      c.endpoint_token = p.endpoint_token;
      c.endpoint_id = p.endpoint_id;
      if (p.endpoint_name) c.endpoint_name = p.endpoint_name;
      if (p.user_id) c.owner_user_id = p.user_id;
      if (p.org_id) c.org_id = p.org_id;
      if (p.org_name) c.org_name = p.org_name;
    });
  };
  Result<void> updated = co_await ctx->blocking_pool->run(std::move(job));
  if (!updated) {
    std::string text = "Failed to persist pairing: " + updated.error().to_string();
    co_return co_await write_error_pipe_handlers(writer, std::move(text));
  }
  // The log line names the endpoint and organization but leaves out the token.
  EP_LOG_INFO(kPipeTarget, "[IPC] SetEndpointPairing: endpoint_id={}, org_id={}", p.endpoint_id,
              debug_optional_text(p.org_id));
  DaemonResponse saved = EndpointTokenSavedResp{};
  co_return co_await write_daemon_response(writer, std::move(saved));
}

// Drain mode before an update: new transfers are refused from now on, and the supervisor
// learns how much work still runs. Only the pipe's owner can ask, so no other local account
// can switch the agent's transfers off.
asio::awaitable<Result<void>> handle_prepare_shutdown(PipeWriter& writer, Ctx ctx) {
  DrainingResp counts = co_await enter_drain_mode(ctx, kPipeTarget);
  DaemonResponse answer = counts;
  co_return co_await write_daemon_response(writer, std::move(answer));
}

// A fresh nonce for the desktop window, replacing any earlier one; the web server names it in
// its status answers, so only a server that is this agent can show it back.
asio::awaitable<Result<void>> handle_web_nonce(PipeWriter& writer, Ctx ctx) {
  std::array<std::uint8_t, 16> random{};
  if (auto drawn = platform::secure_random_bytes(random); !drawn) {
    co_return co_await write_error_pipe_handlers(writer, "no random source for the nonce");
  }
  // 16 random bytes become 32 hex characters.
  std::string nonce = hex_encode(ByteSpan(random.data(), random.size()));
  {
    // The inner block releases the mutex before the coroutine waits on the socket; held across
    // that wait, it would block readers of the nonce for as long as the client takes. The nonce is
    // copied in because the answer below moves it away.
    std::lock_guard lock(ctx->web_window_nonce->mu);
    ctx->web_window_nonce->nonce = nonce;
  }
  DaemonResponse answer = WebNonceResp{std::move(nonce)};
  co_return co_await write_daemon_response(writer, std::move(answer));
}

// What an agent that is not paired yet serves: enough for the local programs to see it, to stop
// it, and for the desktop window to tell its setup page from another program's.
bool served_while_unpaired(const DaemonRequest& request) {
  return std::holds_alternative<PingReq>(request) ||
         std::holds_alternative<GetStatusReq>(request) ||
         std::holds_alternative<ShutdownReq>(request) ||
         std::holds_alternative<WebNonceReq>(request);
}

std::string download_page(const DaemonApiState& ctx) {
  if (!ctx.download_page_url.empty()) return ctx.download_page_url;
  return web::cloud_app_url(ctx.api_url) + "/download";
}

}  // namespace

asio::awaitable<DrainingResp> enter_drain_mode(std::shared_ptr<const DaemonApiState> ctx,
                                               const char* log_target) {
  // Set before the count is read: the other way round, a transfer could start between the two
  // steps and be missing from the reported number.
  ctx->draining_for_update->store(true);
  const std::uint64_t transfers = ctx->running_transfer_count->load();
  std::uint64_t sync_runs = 0;
  if (ctx->status_sources) sync_runs = co_await ctx->status_sources->count_active_sync_runs();
  EP_LOG_INFO(log_target,
              "[WebServer] Drain mode ON (supervisor handshake). active_transfers={} "
              "active_sync_runs={}",
              transfers, sync_runs);
  // The first number of the answer already includes the sync runs: 3 transfers and 2 runs give {5,
  // 2}. The sum stops at UINT64_MAX because a wrapped one would look like almost no work left.
  const std::uint64_t total =
      transfers > UINT64_MAX - sync_runs ? UINT64_MAX : transfers + sync_runs;
  co_return DrainingResp{total, sync_runs};
}

asio::awaitable<Result<void>> handle_daemon_request(DaemonRequest request, PipeWriter& writer,
                                                    Ctx ctx) {
  if (ctx->unpaired && !served_while_unpaired(request)) {
    co_return co_await write_error_pipe_handlers(
        writer, "this device is not paired yet; pair it first (`tarnbeck pair`)");
  }
  // The case numbers are the positions of the alternatives in DaemonRequest. An alternative
  // inserted in the middle shifts those after it, and std::get then throws for the mismatched
  // type, so this switch must change together with the variant.
  switch (request.index()) {
    case 0: {
      TransferReq fields = std::get<TransferReq>(std::move(request));
      co_return co_await handle_pipe_transfer(ctx, std::move(fields), false, writer);
    }
    case 1: {
      FolderTransferReq& f = std::get<FolderTransferReq>(request);
      // A folder request is repacked as a TransferReq so both kinds share one path; the true
      // passed below tells them apart.
      TransferReq fields{std::move(f.source_path), std::move(f.dest_uri), f.chunk_size,
                         f.concurrency, f.bwlimit};
      co_return co_await handle_pipe_transfer(ctx, std::move(fields), true, writer);
    }
    case 2: {
      BrowseReq req = std::get<BrowseReq>(std::move(request));
      co_return co_await handle_browse(std::move(req), writer, ctx);
    }
    case 3: {
      ChecksumReq& r = std::get<ChecksumReq>(request);
      co_return co_await handle_file_op(std::move(r.share_name), std::move(r.path), false, writer,
                                        ctx);
    }
    case 4: {
      RemoveReq& r = std::get<RemoveReq>(request);
      co_return co_await handle_file_op(std::move(r.share_name), std::move(r.path), true, writer,
                                        ctx);
    }
    case 5: {
      DaemonResponse pong = PongResp{};
      co_return co_await write_daemon_response(writer, std::move(pong));
    }
    case 6: {
      Result<nlohmann::json> snapshot = co_await build_pipe_status(ctx);
      if (!snapshot) co_return std::move(snapshot).error();
      DaemonResponse answer = StatusResp{std::move(*snapshot)};
      co_return co_await write_daemon_response(writer, std::move(answer));
    }
    case 7: {
      DaemonResponse ack = ShutdownAckResp{};
      Result<void> written = co_await write_daemon_response(writer, std::move(ack));
      // Raised only after the ack is written; the other way round, the agent could stop before the
      // client hears that its request was taken.
      if (written) ctx->shutdown_signal->notify_one();
      co_return written;
    }
    case 8: {
      EpkAcceptReq req = std::get<EpkAcceptReq>(std::move(request));
      co_return co_await handle_epk_accept(std::move(req), writer, ctx);
    }
    case 9:
      co_return co_await handle_epk_reset(writer, ctx);
    case 10:
      co_return co_await handle_epk_decline(writer, ctx);
    case 11: {
      // Nothing is carried out for this kind; the sender is only told where to get a current
      // program.
      std::string text =
          "this tarnbeck CLI is outdated; reinstall to continue (see " + download_page(*ctx) + ")";
      co_return co_await write_error_pipe_handlers(writer, std::move(text));
    }
    case 12: {
      SetEndpointPairingReq req = std::get<SetEndpointPairingReq>(std::move(request));
      co_return co_await handle_set_pairing(std::move(req), writer, ctx);
    }
    case 13: {
      std::string id = std::get<GetTransferProgressReq>(request).transfer_id;
      std::optional<transfer::KvBody> entry = co_await ctx->shared_progress->latest(id);
      DaemonResponse answer = TransferProgressResp{"local", transfer_progress_body(entry)};
      co_return co_await write_daemon_response(writer, std::move(answer));
    }
    case 14:
      co_return co_await handle_prepare_shutdown(writer, ctx);
    case 15:
      co_return co_await handle_web_nonce(writer, ctx);
  }
  // Reached by an index without a case, such as a newly added alternative, or by a variant that
  // holds no value.
  co_return Error(Errc::kInternal, "unknown request kind");
}

}  // namespace tarnbeck::agent::pipe
