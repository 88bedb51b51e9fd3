/*
 * Installs the web interface from a signed manifest and a bundle whose digest that manifest names.
 * check_ui_updates repeats ensure_ui_bundle, which looks for an installed copy, fetches the
 * manifest, then downloads and swaps in the bundle. Steps return a Result whose text ends up in
 * the log and the progress slot. Network steps are coroutines, while file work moves to the
 * blocking pool when there is one. Progress starts on the HTTP client's worker thread and reaches
 * the slot through detached tasks, so reports may arrive late or out of order.
 */
#include "apps/endpoint/agent/daemon/ui_updater.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <system_error>

#include "apps/endpoint/agent/web/status_record.h"
#include "apps/endpoint/agent/web/ui_fallback.h"
#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/cloud/api_response.h"
#include "core/codec/codec.h"
#include "core/config/env.h"
#include "core/crypto/crypto_types.h"
#include "core/updater/minisign.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

#ifndef TARNBECK_UI_RELEASE_PUBLIC_KEY
// Used when the build defines no key of its own; a definition from the build wins.
#define TARNBECK_UI_RELEASE_PUBLIC_KEY ""
#endif

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "tarnbeck_agent::ui";

Error fail(std::string msg) { return Error(Errc::kInvalidInput, std::move(msg)); }

std::string http_status_error(std::string_view what, std::uint16_t status) {
  return fmt::format("{}: HTTP {}", what, cloud::status_with_reason(status));
}

bool success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// |dir| with its last component replaced by |name|; a trailing "/" ends no component, so
// "cfg/ui/" has the siblings of "cfg/ui".
fs::path sibling(const fs::path& dir, std::string_view name) {
  // The loop strips empty last components, and has_relative_path ends it at a bare root, whose
  // parent is itself. A plain "ui" has an empty parent, so its sibling is just |name| in the
  // working directory.
  fs::path named = dir;
  while (named.has_relative_path() && named.filename().empty()) named = named.parent_path();
  return named.parent_path() / name;
}

// For clean-up only: the error_code overload reports instead of throwing, and a path that does not
// exist is no error, so callers need not check first.
void remove_all_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Needs a non-null updater.client. A status such as 404 still counts as an answer here, so callers
// test the outcome first and success_status second.
asio::awaitable<cloud::HttpOutcome> get(const UiUpdater& updater, std::string url) {
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = std::move(url);
  co_return co_await updater.client->send(std::move(request));
}

// Takes the manifest as the exact bytes received, because the signature covers those bytes; a
// parsed and rewritten copy could differ in spacing and no longer match.
asio::awaitable<Result<void>> verify_manifest_signature(const UiUpdater& updater,
                                                        const std::string& manifest) {
  std::string url = updater.base_url + "/manifest.json.minisig";
  cloud::HttpOutcome sig = co_await get(updater, std::move(url));
  if (!sig) {
    EP_LOG_DEBUG(kLog, "[UI] Signature request failed: {}", sig.error().to_string());
    co_return fail("failed to fetch UI manifest signature");
  }
  if (!success_status(sig->status)) {
    co_return fail(http_status_error("signature fetch failed", sig->status));
  }
  Result<updater::MinisignPublicKey> key =
      updater::MinisignPublicKey::parse(updater.release_public_key);
  if (!key) co_return fail("invalid embedded release public key");
  Result<updater::MinisignSignature> parsed = updater::MinisignSignature::parse(sig->body);
  if (!parsed) co_return fail("malformed UI manifest signature");
  // The key and the signature file are parsed separately beforehand, so a bad key, a malformed
  // signature and a true mismatch each give their own message.
  if (Result<void> v = updater::verify_minisign(*key, *parsed, as_bytes(manifest)); !v) {
    co_return fail("signature does not match UI manifest: " + v.error().message);
  }
  co_return ok();
}

asio::awaitable<Result<updater::UiManifest>> fetch_ui_manifest(const UiUpdater& updater) {
  const std::string url = updater.base_url + "/manifest.json";
  EP_LOG_DEBUG(kLog, "[UI] Fetching manifest: {}", url);
  cloud::HttpOutcome answer = co_await get(updater, url);
  if (!answer) co_return fail(answer.error().to_string());
  if (!success_status(answer->status)) {
    co_return fail(http_status_error("Manifest fetch failed", answer->status));
  }
  // The signature is checked before the JSON is parsed, so no field of the manifest, its sha256
  // included, is used until the text has passed.
  if (Result<void> v = co_await verify_manifest_signature(updater, answer->body); !v) {
    co_return fail("Refusing UI manifest: " + v.error().message);
  }
  EP_LOG_DEBUG(kLog, "[UI] manifest signature verified.");
  Result<updater::UiManifest> manifest = codec::read<updater::UiManifest>(answer->body);
  if (!manifest) co_return fail("parse UI manifest.json");
  co_return std::move(*manifest);
}

// One chunk report: downloaded (and total, when known) of the record in the slot.
asio::awaitable<void> report_progress(std::shared_ptr<UiDownloadSlot> slot, std::uint64_t received,
                                      std::uint64_t total) {
  Result<RwLock::WriteGuard> guard = co_await slot->lock.write();
  // An emptied slot stays empty: a report that arrives after set_progress cleared the record is
  // dropped and does not bring the download back into the status.
  if (!guard || !slot->progress) co_return;
  // Reports run as separate tasks and can overtake each other. If 300000 is stored first and
  // 150000 comes after it, max keeps 300000, so the count never runs backwards within a record.
  slot->progress->downloaded = std::max(slot->progress->downloaded, received);
  // 0 means unknown, so it must not overwrite a total taken from the manifest.
  if (total != 0) slot->progress->total = total;
}

asio::awaitable<void> set_progress(std::shared_ptr<UiDownloadSlot> slot,
                                   std::optional<updater::UiDownloadProgress> record) {
  // Callers without a progress display pass a null slot, which makes this a no-op.
  if (!slot) co_return;
  Result<RwLock::WriteGuard> guard = co_await slot->lock.write();
  if (guard) slot->progress = std::move(record);
}

asio::awaitable<void> replace_progress(std::shared_ptr<UiDownloadSlot> slot,
                                       updater::UiDownloadProgress record) {
  std::optional<updater::UiDownloadProgress> value(std::move(record));
  co_await set_progress(std::move(slot), std::move(value));
}

// What the head and body watchers share with the download, from the client's worker thread.
struct BodyWatch {
  // Written by the head watcher and read both by the body watcher and, after the transfer, by the
  // download coroutine; hence atomic.
  std::atomic<std::uint64_t> expected{0};   // 0: unknown
  std::atomic<std::uint64_t> announced{0};  // an expected total above the cap
  std::atomic<bool> over_cap{false};
  std::uint64_t last_reported = 0;  // worker thread only
};

// The expected length of the archive: the manifest's size, else the announced Content-Length,
// else 0 (unknown).
std::uint64_t expected_total(std::uint64_t manifest_size, const cloud::HeaderList& headers) {
  // The size in the signed manifest wins over the header, which is only what the server claims.
  if (manifest_size != 0) return manifest_size;
  const std::string* length = cloud::find_header(headers, "Content-Length");
  std::uint64_t announced = 0;
  // A missing header, text that does not start with a digit and a number too large for 64 bits all
  // end as 0. The cap then cannot act on the headers and is left to the count of received bytes.
  if (length == nullptr ||
      std::from_chars(length->data(), length->data() + length->size(), announced).ec !=
          std::errc{}) {
    return 0;
  }
  return announced;
}

// The checks and the install of a received archive: its digest against the manifest, then the
// staging directory, the unpacking and the swap. The staging directory is gone on failure.
Result<void> check_and_install(const std::string& archive, const updater::UiManifest& manifest,
                               const fs::path& staging, const fs::path& ui_dir) {
  // The bundle has no signature of its own. Its link to the release key is this digest, which
  // comes from the signed manifest, so the comparison must come before anything is unpacked.
  const std::string digest = hex_encode(crypto::sha256(as_bytes(archive)));
  if (digest != manifest.sha256) {
    return fail(fmt::format("SHA256 mismatch: expected {}, got {}", manifest.sha256, digest));
  }
  EP_LOG_DEBUG(kLog, "[UI] SHA256 verified: {}", digest);
  if (Result<void> made = platform::ensure_directory(staging, 0700); !made) {
    return fail(made.error().message);
  }
  // After a successful swap the staging path has been renamed away, so only the failure branch has
  // something to remove.
  if (Result<void> r = unpack_and_swap(archive, staging, ui_dir, manifest.build); !r) {
    remove_all_quietly(staging);
    return r;
  }
  return ok();
}

asio::awaitable<Result<void>> download_ui_bundle(const UiUpdater& updater,
                                                 const updater::UiManifest& manifest,
                                                 std::shared_ptr<UiDownloadSlot> slot) {
  EP_LOG_INFO(kLog, "[UI] Downloading bundle: {} ({} bytes)", manifest.build, manifest.size);
  // Starts a new record with zero bytes and no error, replacing what a failed earlier attempt left
  // in the slot.
  updater::UiDownloadProgress started{manifest.build, 0, manifest.size, false, std::nullopt};
  co_await replace_progress(slot, std::move(started));
  // Shared ownership, because both watchers run on another thread and hold the state independently
  // of this coroutine's frame.
  auto watch = std::make_shared<BodyWatch>();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = updater.base_url + "/bundle.tar.gz";
  // Decides from the headers whether the body is worth reading. With manifest.size 0 and a
  // Content-Length of 70000000, expected is 70000000, above the cap of 67108864, so announced is
  // set and the transfer stops here.
  request.head_watch = [watch, size = manifest.size](std::uint16_t status,
                                                     const cloud::HeaderList& headers) {
    if (!success_status(status)) return true;  // refused below, by its status
    const std::uint64_t expected = expected_total(size, headers);
    watch->expected = expected;
    if (expected <= kUiBundleCap) return true;
    watch->announced = expected;
    return false;  // the body is not read
  };
  request.body_watch = [watch, slot, ex](std::uint64_t received) {
    // Guards against a body longer than announced or of unknown length. Exactly 67108864 bytes
    // still pass; one more stops the transfer.
    if (received > kUiBundleCap) {
      watch->over_cap = true;
      return false;
    }
    const std::uint64_t expected = watch->expected.load();
    // Limits reports to one per 131072 bytes, plus one at the end. With 1000000 expected, 100000
    // received reports nothing, 140000 does, and the next is due from 271072. With an unknown
    // total each change is reported, since there is no end to recognise.
    if (slot && received != watch->last_reported &&
        (received - watch->last_reported >= kUiProgressStep || expected == 0 ||
         received >= expected)) {
      watch->last_reported = received;
      // The watcher is a plain callback and cannot await the slot's lock, so the write is spawned
      // on the coroutine's executor.
      spawn_detached(ex, report_progress(slot, received, expected), "ui download progress");
    }
    return true;
  };
  cloud::HttpOutcome answer = co_await updater.client->send(std::move(request));
  // The watchers' flags are read before the answer itself, so a transfer stopped by the cap is
  // reported as such and not by whatever outcome the client gives for a stopped request.
  if (const std::uint64_t announced = watch->announced.load(); announced != 0) {
    co_return fail(
        fmt::format("UI bundle reports {} bytes, exceeds {}-byte cap", announced, kUiBundleCap));
  }
  if (watch->over_cap.load()) {
    co_return fail(
        fmt::format("UI bundle exceeded {}-byte cap mid-download; aborting", kUiBundleCap));
  }
  if (!answer) co_return fail(answer.error().to_string());
  if (!success_status(answer->status)) {
    co_return fail(http_status_error("Bundle download failed", answer->status));
  }
  const std::uint64_t expected = watch->expected.load();
  // Checks the finished body as well, so the cap does not depend on the watcher having been called
  // for the last bytes.
  if (answer->body.size() > kUiBundleCap) {
    co_return fail(
        fmt::format("UI bundle exceeded {}-byte cap mid-download; aborting", kUiBundleCap));
  }
  // Awaited, unlike the reports above, so the slot shows the full size before the install begins.
  // It has to precede the move of the body below.
  if (slot) co_await report_progress(slot, answer->body.size(), expected);

  // A sibling of the interface directory shares its parent, which lets the swap be a rename; a
  // rename cannot cross file systems. The random part keeps attempts from sharing a directory.
  const fs::path staging = sibling(updater.ui_dir, "ui-tmp-" + platform::random_uuid_v4());
  if (!updater.pool) {
    co_return check_and_install(answer->body, manifest, staging, updater.ui_dir);
  }
  // The job owns all it needs: the body is moved in to avoid copying up to 64 MiB, and the rest is
  // copied, so nothing refers to this frame from the pool's thread.
  auto job = [body = std::move(answer->body), manifest, staging, ui_dir = updater.ui_dir] {
    return check_and_install(body, manifest, staging, ui_dir);
  };
  // Two layers: the outer Result tells whether the job itself ran to its end, the inner one
  // whether the install worked.
  Result<Result<void>> done = co_await run_blocking_job(*updater.pool, std::move(job),
                                                        "UI bundle install failed", "ui install");
  if (!done) {
    // A job that broke off may have skipped the clean-up in check_and_install, so the staging
    // directory is removed here, again on the pool because it is file work.
    updater.pool->post_detached([staging] { remove_all_quietly(staging); });
    co_return std::move(done).error();
  }
  co_return std::move(*done);
}

// The entry's path relative to the staging directory, or why it is refused.
Result<fs::path> checked_entry_path(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || *name == '\0') return fail("Bundle entry without a name");
  const fs::path path(name);
  if (path.is_absolute() || name[0] == '/') {
    return fail(fmt::format("Bundle entry has an absolute path: {}", name));
  }
  // Compares whole components, not text: "a/../b" splits into "a", ".." and "b" and is refused,
  // while "a..b" and "./index.html" pass.
  for (const fs::path& part : path) {
    if (part == "..") return fail(fmt::format("Bundle entry leaves the bundle: {}", name));
  }
  // Tested apart from the file type, since a hard link entry can present itself as a regular file.
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
    return fail(fmt::format("Bundle entry is a link: {}", name));
  }
  const mode_t type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) {
    return fail(fmt::format("Bundle entry is not a file or folder: {}", name));
  }
  return path;
}

// Frees the handle on each of the many early returns in unpack. A null handle from a failed
// allocation is accepted by the free call.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

// The writer's text for a file it could not write names the file; the system's reason, which
// it keeps apart, is added. (It marks its own refusals with a negative number, a format error
// with EILSEQ and a misuse with EINVAL: those carry no reason of the system's.)
Error unpack_failure(archive* a) {
  const char* said = archive_error_string(a);
  std::string text = said != nullptr ? said : "unknown error";
  const std::error_code err(archive_errno(a), std::generic_category());
  std::error_code cause;
  if (err.value() > 0 && err != std::errc::illegal_byte_sequence &&
      err != std::errc::invalid_argument) {
    cause = err;
    // Some libarchive texts already include the system's reason, so it is added only when absent.
    // A full disk thus ends in "No space left on device" once, not twice.
    if (text.find(cause.message()) == std::string::npos) text += ": " + cause.message();
  }
  return Error(Errc::kIo, "Bundle unpack failed: " + text, cause);
}

// Copies entry by entry from the reader to the disk writer and stops at the first problem. Files
// written until then stay in |staging|, which check_and_install removes.
Result<void> unpack(std::string_view bytes, const fs::path& staging) {
  ArchiveReader in;
  ArchiveWriter out;
  if (in.a == nullptr || out.a == nullptr) return Error(Errc::kInternal, "libarchive unavailable");
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  // Each entry name is checked in the loop; entries are written below the staging directory's own
  // (absolute) path, and libarchive still refuses to follow a link or a ".." on the way.
  archive_write_disk_set_options(out.a,
                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(fmt::format("Bundle is not a gzip tar archive: {}", archive_error_string(in.a)));
  }
  // The reader also takes a tar that is not compressed, or compressed twice: the filters it
  // found, outermost first, must be one gzip stream over the bytes.
  if (archive_filter_code(in.a, 0) != ARCHIVE_FILTER_GZIP) {
    return fail("Bundle is not a gzip tar archive: not gzip-compressed");
  }
  // libarchive counts its own pass-through layer for the raw bytes as a filter, so one gzip layer
  // gives 2 and a doubly compressed archive gives 3.
  if (archive_filter_count(in.a) != 2) {
    return fail("Bundle is not a gzip tar archive: gzip-compressed more than once");
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Stricter than libarchive requires: a header that is read with a mere warning (ARCHIVE_WARN)
    // also refuses the bundle.
    if (r != ARCHIVE_OK) {
      return fail(fmt::format("Bundle is not a gzip tar archive: {}", archive_error_string(in.a)));
    }
    Result<fs::path> rel = checked_entry_path(entry);
    if (!rel) return std::move(rel).error();
    // Depends on checked_entry_path having refused absolute paths: the "/" operator drops its left
    // side when the right one is absolute, which would put the target outside staging.
    const std::string target = (staging / *rel).string();
    archive_entry_copy_pathname(entry, target.c_str());
    // Plain modes: the archive's own permission bits (set-id bits among them) are not kept.
    archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(out.a, entry) != ARCHIVE_OK) {
      return unpack_failure(out.a);
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.a, &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) {
        return fail(
            fmt::format("Bundle is not a gzip tar archive: {}", archive_error_string(in.a)));
      }
      // Blocks carry their own offset because a sparse file leaves gaps between them; writing them
      // back to back would shift the content.
      if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK) {
        return unpack_failure(out.a);
      }
    }
    // Finishing an entry can still fail after its data was accepted, so the result is checked
    // before the next header.
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK) {
      return unpack_failure(out.a);
    }
  }
  // Closed explicitly because closing does the work libarchive postponed, and a failure there
  // would go unseen if left to the destructor.
  if (archive_write_close(out.a) != ARCHIVE_OK) {
    return unpack_failure(out.a);
  }
  return ok();
}

Result<void> io_failure(const std::error_code& ec, const fs::path& path) {
  return Error(Errc::kIo, fmt::format("{}: {}", path.string(), ec.message()), ec);
}

}  // namespace

std::string_view builtin_ui_release_key() { return TARNBECK_UI_RELEASE_PUBLIC_KEY; }

asio::awaitable<Result<updater::UiManifest>> fetch_signed_ui_manifest(const UiUpdater& updater) {
  co_return co_await fetch_ui_manifest(updater);
}

// Does not look for an installed interface first, which is why it replaces one. It needs a
// non-null updater.client, and the null slot turns progress reports off.
asio::awaitable<Result<void>> install_ui_bundle(const UiUpdater& updater,
                                                const updater::UiManifest& manifest) {
  co_return co_await download_ui_bundle(updater, manifest, nullptr);
}

UiUpdater new_ui_updater(std::string_view app_url, fs::path ui_dir, std::string release_key) {
  UiUpdater u;
  // Trailing slashes go first, so that "app//" and "app" both give "app/_agent".
  std::string base(app_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  u.base_url = base + "/_agent";
  u.ui_dir = std::move(ui_dir);
  u.release_public_key =
      release_key.empty() ? std::string(builtin_ui_release_key()) : std::move(release_key);
  cloud::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.request_timeout = std::chrono::seconds(120);
  if (std::optional<std::string> ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  Result<std::shared_ptr<cloud::HttpClient>> client = cloud::HttpClient::create(options);
  // If the client cannot be created with these options, one with the defaults is tried. When that
  // fails too, client stays null, and ensure_ui_bundle checks for this before it sends anything.
  if (!client) client = cloud::HttpClient::create(cloud::HttpClientOptions{});
  if (client) u.client = std::move(*client);
  return u;
}

bool has_ui(const UiUpdater& updater) {
  std::error_code ec;
  return fs::is_regular_file(updater.ui_dir / "index.html", ec);
}

std::optional<std::string> installed_build(const UiUpdater& updater) {
  return web::installed_ui_build(updater.ui_dir);
}

Result<void> unpack_and_swap(std::string_view archive, const fs::path& staging,
                             const fs::path& ui_dir, std::string_view build) {
  if (Result<void> r = unpack(archive, staging); !r) return r;
  // Written after unpacking, so it replaces a ".build" the archive may hold, and before the swap,
  // so the new interface appears together with its build name.
  if (Result<void> r = platform::write_file_atomically(staging / ".build", build, 0644); !r) {
    return r;
  }
  std::error_code ec;
  // symlink_status does not follow links, so "index.html" must itself be a regular file. Checking
  // before the swap keeps an incomplete bundle from displacing a working interface.
  if (!fs::is_regular_file(fs::symlink_status(staging / "index.html", ec))) {
    return fail("Bundle missing index.html");
  }
  const fs::path old = sibling(ui_dir, "ui-old");
  // A leftover "ui-old" must go first, because a directory cannot be renamed onto one that is not
  // empty.
  remove_all_quietly(old);
  // Looks at the entry itself, so a dangling link in this place counts as existing and is moved
  // aside too.
  const bool existed = fs::exists(fs::symlink_status(ui_dir, ec));
  if (existed) {
    fs::rename(ui_dir, old, ec);
    if (ec) return io_failure(ec, ui_dir);
  }
  // Between the two renames there is no interface directory, so a reader can briefly find none.
  fs::rename(staging, ui_dir, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the previous interface back, but only if the place is still empty. The error returned
    // is that of the failed rename, not of this attempt to restore.
    if (existed && !fs::exists(fs::symlink_status(ui_dir, ignored))) {
      fs::rename(old, ui_dir, ignored);
    }
    return io_failure(ec, staging);
  }
  remove_all_quietly(old);
  EP_LOG_INFO(kLog, "[UI] Installed build: {}", build);
  return ok();
}

namespace {

// What is installed: none without an interface, else its build (none without a readable
// ".build"). On the updater's pool when it has one; a look that threw finds nothing.
asio::awaitable<std::optional<std::optional<std::string>>> installed_ui(const UiUpdater& updater) {
  using Found = std::optional<std::optional<std::string>>;
  // Carries only the directory, the one field has_ui and installed_build read, so the job does not
  // hold on to the client or the pool.
  UiUpdater where;
  where.ui_dir = updater.ui_dir;
  auto look = [where = std::move(where)]() -> Found {
    if (!has_ui(where)) return std::nullopt;
    return installed_build(where);
  };
  if (!updater.pool) co_return look();
  Result<Found> found =
      co_await run_blocking_job(*updater.pool, std::move(look), "UI cache check failed", "ui look");
  if (!found) {
    // Treated as nothing installed, so ensure_ui_bundle goes on to download.
    EP_LOG_WARN(kLog, "[UI] {}", found.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

}  // namespace

// Both parameters are taken by value: they live in the coroutine frame, so the references handed
// to the inner coroutines stay valid while this one is suspended.
asio::awaitable<bool> ensure_ui_bundle(UiUpdater updater, std::shared_ptr<UiDownloadSlot> slot) {
  if (std::optional<std::optional<std::string>> cached = co_await installed_ui(updater)) {
    // An "index.html" without a readable ".build" gives a set outer value and an empty inner one,
    // logged as "unknown"; it still counts as installed.
    EP_LOG_INFO(kLog, "[UI] Using cached UI: {}", cached->value_or("unknown"));
    co_return true;
  }
  EP_LOG_INFO(kLog, "[UI] No cached UI found, downloading...");
  if (!updater.client) {
    EP_LOG_ERROR(kLog, "[UI] Failed to fetch manifest: {}", "no HTTP client");
    co_return false;
  }
  Result<updater::UiManifest> manifest = co_await fetch_ui_manifest(updater);
  if (!manifest) {
    EP_LOG_ERROR(kLog, "[UI] Failed to fetch manifest: {}", manifest.error().message);
    // No manifest means no build name and no size, so the failed record carries an empty name and
    // zeros.
    updater::UiDownloadProgress failed{"", 0, 0, true,
                                       "Could not reach cloud: " + manifest.error().message};
    co_await replace_progress(slot, std::move(failed));
    co_return false;
  }
  if (Result<void> r = co_await download_ui_bundle(updater, *manifest, slot); !r) {
    // Overwrites the running record, so the byte count returns to 0 while build and size stay
    // visible beside the error.
    updater::UiDownloadProgress failed{manifest->build, 0, manifest->size, true, r.error().message};
    co_await replace_progress(slot, std::move(failed));
    EP_LOG_ERROR(kLog, "[UI] Failed to download bundle: {}", r.error().message);
    co_return false;
  }
  co_return true;
}

fs::path choose_ui_dir(const fs::path& config_path) {
  return web::ui_bundle_dir(platform::executable_path(), config_path);
}

asio::awaitable<void> check_ui_updates(std::string api_url, fs::path dir,
                                       std::shared_ptr<UiDownloadSlot> slot, DaemonClock clock,
                                       std::shared_ptr<BlockingPool> pool) {
  UiUpdater updater = new_ui_updater(web::cloud_app_url(api_url), std::move(dir));
  updater.pool = std::move(pool);
  // Start-up installed an interface already: nothing to retry. The look is file work, so it
  // runs on the pool (a look that threw counts as no interface: the retries find out).
  if (updater.pool) {
    UiUpdater where;
    where.ui_dir = updater.ui_dir;
    auto look = [where = std::move(where)] { return has_ui(where); };
    Result<bool> present =
        co_await run_blocking_job(*updater.pool, std::move(look), "", "ui presence check");
    // Leaves without touching the slot, as this task has not written to it yet.
    if (present && *present) co_return;
  } else if (has_ui(updater)) {
    co_return;
  }
  // Each round fetches the manifest anew, so a release published between attempts is picked up.
  // During the wait the slot keeps the last failure for the status to show.
  for (;;) {
    if (co_await ensure_ui_bundle(updater, slot)) break;
    co_await clock.wait(kUiRetryInterval);
  }
  std::optional<updater::UiDownloadProgress> none;
  // Clearing the record also makes progress reports that are still queued drop out in
  // report_progress.
  co_await set_progress(slot, std::move(none));
}

}  // namespace tarnbeck::agent
