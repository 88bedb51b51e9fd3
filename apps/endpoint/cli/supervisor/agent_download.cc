#include "apps/endpoint/cli/supervisor/agent_download.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "apps/endpoint/cli/executor/executor.h"
#include "core/base/async/spawn.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/cloud/api_response.h"
#include "core/crypto/crypto_types.h"
#include "core/crypto/sha256.h"
#include "core/updater/agent_archive.h"
#include "core/updater/agent_manifest.h"
#include "core/updater/rejected.h"
#include "platform/files.h"
#include "platform/positioned_file.h"
#include "platform/process.h"

#ifndef TARNBECK_AGENT_RELEASE_PUBLIC_KEY
#define TARNBECK_AGENT_RELEASE_PUBLIC_KEY ""
#endif

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck::agent";
constexpr auto kSmallRequestLimit = std::chrono::seconds(30);
constexpr auto kStallLimit = std::chrono::seconds(60);

std::string http_status(std::uint16_t status) { return cloud::status_with_standard_reason(status); }

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

cloud::HttpRequest get(std::string url, std::optional<std::chrono::milliseconds> limit) {
  cloud::HttpRequest r;
  r.method = cloud::HttpMethod::kGet;
  r.url = std::move(url);
  r.timeout = limit;
  return r;
}

std::string body_text(std::string body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
  return body;
}

// Removes the leftover temporary downloads (".download-…tmp") in |dir|, whichever process left
// them; failures are only logged.
void sweep_stale_downloads(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    EP_LOG_DEBUG(kLog, "Could not scan stale temp downloads in {}: {}", dir.string(), ec.message());
    return;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_temp_download_name(name)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm); rm) {
      EP_LOG_DEBUG(kLog, "Could not remove stale temp download {}: {}", it->path().string(),
                   rm.message());
    } else {
      EP_LOG_DEBUG(kLog, "Removed stale temp download {}", it->path().string());
    }
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

// The temporary download the body goes to while it arrives: written in order, counted and
// hashed piece by piece, never more than the manifest's size. Filled on the client's worker
// thread; read by the caller once the exchange is over.
struct BodyFile {
  platform::PositionedFile file;
  fs::path path;
  std::uint64_t limit = 0;
  std::uint64_t written = 0;
  std::uint64_t over = 0;  // the count that passed |limit|; 0 while within it
  crypto::Sha256 digest;
  std::optional<Error> failure;
  WriteGate* gate = nullptr;
  bool abandoned = false;  // the gate was closed before a piece was written

  bool take(std::string_view piece) {
    if (piece.size() > limit - written) {
      over = written + piece.size();
      return false;
    }
    std::unique_lock<std::mutex> pass;
    if (gate != nullptr && !(pass = gate->pass())) {
      abandoned = true;
      return false;
    }
    const ByteSpan bytes = as_bytes(piece);
    for (std::size_t at = 0; at < bytes.size();) {
      Result<std::size_t> n = file.write_at(written + at, bytes.subspan(at));
      if (!n || *n == 0) {
        failure = n ? Error(Errc::kIo, "short write") : std::move(n).error();
        failure = std::move(*failure).wrap("write temp download " + path.string());
        return false;
      }
      at += *n;
    }
    digest.update(bytes);
    written += bytes.size();
    return true;
  }
};

// Removes the temporary download on every way out but the one that keeps it.
struct TempGuard {
  fs::path path;
  bool keep = false;
  ~TempGuard() {
    if (keep) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// What the answer's head said, seen before any of its body is taken (on the client's worker
// thread): a refused head stops the exchange there.
struct HeadCheck {
  std::uint64_t limit = 0;
  std::atomic<std::uint16_t> refused_status{0};  // a status outside 200 to 299
  std::atomic<bool> length_refused{false};
  std::atomic<std::uint64_t> stated{0};  // the Content-Length that differs from |limit|
};

// What the body watch shares with the sender (it runs on the client's worker thread).
struct BodyWatch {
  std::uint64_t limit = 0;
  std::atomic<std::uint64_t> over{0};  // the count that passed |limit|; 0 while within it
  std::atomic<bool> stalled{false};
  std::atomic<bool> abandoned{false};
  std::uint64_t last = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

}  // namespace

std::unique_lock<std::mutex> WriteGate::pass() {
  std::unique_lock lock(mu_);
  if (closed_.load()) return {};
  return lock;
}

void WriteGate::close() {
  std::lock_guard lock(mu_);
  closed_.store(true);
}

std::string_view builtin_agent_release_key() { return TARNBECK_AGENT_RELEASE_PUBLIC_KEY; }

AgentSlots open_agent_slots(fs::path root, std::string_view api_url) {
  cloud::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.request_timeout = std::chrono::hours(24 * 365);
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  auto client = cloud::HttpClient::create(options);
  return AgentSlots{std::move(root), updater::download_base_url(api_url),
                    std::string(builtin_agent_release_key()),
                    client ? std::move(*client) : std::shared_ptr<cloud::HttpClient>(),
                    client ? std::string() : client.error().to_string()};
}

Result<std::string> fetch_signed_manifest(const std::shared_ptr<cloud::HttpClient>& client,
                                          const std::string& url, const std::string& signature_url,
                                          std::string_view public_key, std::string_view what) {
  if (!client) return Error(Errc::kInternal, "no HTTP client");
  EP_LOG_DEBUG(kLog, "Fetching {}: {}", what, url);
  cloud::HttpOutcome answer = send_blocking(client, get(url, kSmallRequestLimit));
  if (!answer) {
    return Error(answer.error().in_body ? Errc::kIo : Errc::kUnavailable,
                 answer.error().to_string());
  }
  if (!success(answer->status)) {
    return Error(Errc::kProtocol,
                 fmt::format("Failed to fetch {}: HTTP {}", what, http_status(answer->status)));
  }
  std::string manifest = body_text(std::move(answer->body));

  // The manifest names the programs this machine runs: nothing is used without its signature.
  auto refused = [what](std::string_view why) {
    return Error(Errc::kPermission, fmt::format("Refusing {}: {}", what, why));
  };
  cloud::HttpOutcome sig = send_blocking(client, get(signature_url, kSmallRequestLimit));
  if (!sig) return refused("failed to fetch manifest signature");
  if (!success(sig->status)) {
    return refused("signature fetch failed: HTTP " + http_status(sig->status));
  }
  if (Result<void> v =
          updater::verify_agent_manifest(manifest, body_text(std::move(sig->body)), public_key);
      !v) {
    return refused(v.error().message);
  }
  std::string named(what);
  if (!named.empty() && named[0] >= 'a' && named[0] <= 'z')
    named[0] = static_cast<char>(named[0] - 'a' + 'A');
  EP_LOG_DEBUG(kLog, "{} signature verified.", named);
  return manifest;
}

Result<updater::UpdateManifest> fetch_agent_manifest(const AgentSlots& slots) {
  if (!slots.client) return Error(Errc::kInternal, slots.client_error);
  Result<std::string> manifest = fetch_signed_manifest(
      slots.client, updater::agent_manifest_url(slots.download_base),
      updater::agent_signature_url(slots.download_base), slots.public_key, "agent manifest");
  if (!manifest) return std::move(manifest).error();
  return updater::parse_agent_manifest(*manifest);
}

std::string download_temp_name(std::string_view label, std::uint32_t pid) {
  // One "_" for each character other than an ASCII letter or digit, however many bytes it takes
  // (the bytes after the first byte of a UTF-8 character are passed over).
  std::string safe;
  for (const char c : label) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      safe += c;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      safe += '_';
    }
  }
  return fmt::format(".download-{}-{}.tmp", safe, pid);
}

bool is_temp_download_name(std::string_view name) {
  return name.size() > 9 && name.starts_with(".download-") && name.ends_with(".tmp");
}

Result<fs::path> download_agent_binary(const AgentSlots& slots, const std::string& address,
                                       const updater::PlatformBuild& build, std::string_view label,
                                       updater::Slot slot, WriteGate* gate) {
  if (!slots.client) {
    return Error(Errc::kInternal, slots.client_error).wrap("Failed to download agent binary");
  }
  const auto abandoned = [] { return Error(Errc::kCancelled, "agent download abandoned"); };
  // The slot directories, the sweep and the temporary file are written under one pass.
  std::unique_lock<std::mutex> pass;
  if (gate != nullptr && !(pass = gate->pass())) return abandoned();
  if (Result<void> dirs = updater::ensure_slot_dirs(slots.root); !dirs) return dirs.error();
  const fs::path dir = updater::slot_dir(slots.root, slot);
  sweep_stale_downloads(dir);

  // Exclusive and owner-only from the start; the body streams into it, never held whole.
  const fs::path temp = dir / download_temp_name(label, platform::current_process_id());
  Result<platform::PositionedFile> opened =
      platform::PositionedFile::open(temp, platform::PositionedFile::Mode::kCreateNew);
  if (!opened) return std::move(opened).error().wrap("create temp download " + temp.string());
  TempGuard guard{temp};
  if (Result<void> m = platform::set_mode(temp, 0600); !m) {
    return std::move(m).error().wrap("create temp download " + temp.string());
  }
  if (pass) pass.unlock();
  auto sink = std::make_shared<BodyFile>();
  sink->file = std::move(*opened);
  sink->path = temp;
  sink->limit = build.size;
  sink->gate = gate;

  auto watch = std::make_shared<BodyWatch>();
  watch->limit = build.size;
  auto head = std::make_shared<HeadCheck>();
  head->limit = build.size;
  cloud::HttpRequest request = get(address, std::nullopt);
  request.head_watch = [head](std::uint16_t status, const cloud::HeaderList& headers) {
    if (!success(status)) {
      head->refused_status = status;
      return false;
    }
    const std::string* length = cloud::find_header(headers, "Content-Length");
    if (length == nullptr) return true;
    std::uint64_t stated = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), stated);
    if (ec != std::errc{} || end != length->data() + length->size() || stated == head->limit) {
      return true;
    }
    head->stated = stated;
    head->length_refused = true;
    return false;
  };
  request.body_sink = [sink](std::string_view piece) { return sink->take(piece); };
  request.body_watch = [watch, gate](std::uint64_t received) {
    if (gate != nullptr && gate->closed()) {
      watch->abandoned = true;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (received > watch->limit) {
      watch->over = received;
      return false;
    }
    if (received != watch->last) {
      watch->last = received;
      watch->last_progress = now;
    } else if (now - watch->last_progress >= kStallLimit) {
      watch->stalled = true;
      return false;
    }
    return true;
  };
  cloud::HttpOutcome answer = send_blocking(slots.client, std::move(request));
  if (sink->abandoned || watch->abandoned.load()) return abandoned();
  if (const std::uint16_t status = head->refused_status.load(); status != 0) {
    return Error(Errc::kProtocol, "Download failed: HTTP " + http_status(status));
  }
  if (head->length_refused.load()) {
    return Error(Errc::kProtocol,
                 fmt::format("Download size mismatch before transfer: expected {}, server "
                             "reports {}",
                             build.size, head->stated.load()));
  }
  if (sink->failure) return std::move(*sink->failure);
  const std::uint64_t over = sink->over != 0 ? sink->over : watch->over.load();
  if (over != 0) {
    return Error(Errc::kProtocol,
                 fmt::format("Download exceeded manifest size: expected {}, got at least {}",
                             build.size, over));
  }
  if (watch->stalled.load()) return Error(Errc::kTimeout, "agent download stalled for 60s");
  if (!answer) {
    if (answer.error().in_body) {
      return Error(Errc::kUnavailable, answer.error().to_string())
          .wrap("read agent download chunk");
    }
    return Error(Errc::kUnavailable, answer.error().to_string())
        .wrap("Failed to download agent binary");
  }
  if (!success(answer->status)) {
    return Error(Errc::kProtocol, "Download failed: HTTP " + http_status(answer->status));
  }
  if (const std::string* length = cloud::find_header(answer->headers, "Content-Length")) {
    std::uint64_t stated = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), stated);
    if (ec == std::errc{} && end == length->data() + length->size() && stated != build.size) {
      return Error(Errc::kProtocol,
                   fmt::format("Download size mismatch before transfer: expected {}, server "
                               "reports {}",
                               build.size, stated));
    }
  }
  if (sink->written != build.size) {
    return Error(Errc::kProtocol, fmt::format("Download size mismatch: expected {}, got {}",
                                              build.size, sink->written));
  }
  const std::string digest = crypto::to_lower_hex(sink->digest.finish());
  if (digest != build.sha256) {
    return Error(Errc::kCorrupt,
                 fmt::format("SHA-256 mismatch: expected {}, got {}", build.sha256, digest));
  }
  if (Result<void> synced = sink->file.sync(); !synced) {
    return std::move(synced).error().wrap("flush temp download " + temp.string());
  }
  sink->file.close();
  guard.keep = true;
  return temp;
}

Result<void> download_agent_to_slot(std::string_view label, const AgentSlots& slots,
                                    const updater::PlatformBuild& build,
                                    std::optional<updater::Slot> slot, bool clear_rejected,
                                    const TextSink& err, WriteGate* gate) {
  using updater::Slot;
  Slot target = Slot::kA;
  if (slot) {
    target = *slot;
  } else if (updater::slot_has_binary(slots.root, Slot::kA) ||
             updater::slot_has_binary(slots.root, Slot::kB)) {
    target = updater::other_slot(updater::read_active_slot(slots.root));
  }
  Result<std::string> address = updater::resolve_binary_url(slots.download_base, build.url);
  if (!address) return std::move(address).error();
  err(fmt::format("Downloading agent {} ({} bytes) from {}...\n", label, build.size, *address));
  Result<fs::path> temp = download_agent_binary(slots, *address, build, label, target, gate);
  if (!temp) return std::move(temp).error();
  err("SHA-256 verified.\n");

  // Unpacking and activation under one pass: once begun they run to their end.
  std::unique_lock<std::mutex> pass;
  if (gate != nullptr && !(pass = gate->pass())) {
    remove_quietly(*temp);
    return Error(Errc::kCancelled, "agent install abandoned");
  }
  std::string program_hash;
  Result<void> unpacked = [&]() -> Result<void> {
    Result<std::string> program = updater::extract_agent_from_archive(*temp);
    if (!program) return std::move(program).error();
    program_hash = updater::sha256_hex(*program);
    if (updater::is_build_rejected(slots.root, *program)) {
      return Error(
          Errc::kPermission,
          fmt::format("Refusing to install build {}: binary content (sha256={}) matches a "
                      "rejected entry. Run `tarnbeck agent clear-rejected` (or delete "
                      "{}) to override.",
                      label, program_hash, updater::rejected_list_path(slots.root).string()));
    }
    return updater::unpack_agent_bundle(slots.root, target, *program, *temp, label);
  }();
  remove_quietly(*temp);
  if (!unpacked) return unpacked;

  if (Result<void> r = updater::install_as_current(slots.root, target, label); !r) return r;
  if (clear_rejected) {
    (void)updater::clear_rejected_builds(slots.root);
  } else {
    (void)updater::unreject_sha256(slots.root, program_hash);
  }
  err(fmt::format("Agent {} installed to {}.\n", label,
                  updater::slot_binary_path(slots.root, target).string()));
  return ok();
}

}  // namespace tarnbeck::cli
