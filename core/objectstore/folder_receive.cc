/*
 * Takes a folder transfer from claim to settled outcome. r2_receive_folder claims it and hands
 * over to receive_steps, which fetches the manifest and lets its text choose between the bundle
 * form and the legacy form. A bundle is fully checked before its chunks are requested, then
 * streamed or downloaded whole depending on whether its sizes add up. Failures travel upwards as
 * message strings and meet in settle_receive, so the steps in between just return them. The
 * helpers hold the inputs by reference to r2_receive_folder's own frame and therefore have to be
 * awaited within it.
 */
#include "core/objectstore/folder_receive.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/records/folder_manifest.h"
#include "core/objectstore/bundle_staging.h"
#include "core/objectstore/bundle_stream.h"
#include "core/objectstore/file_download.h"
#include "core/objectstore/legacy_folder.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/manifest_fetch.h"
#include "core/objectstore/receive_errors.h"
#include "core/objectstore/receive_job.h"
#include "core/objectstore/receive_progress.h"
#include "core/objectstore/receive_report.h"
#include "core/objectstore/transfer_state.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"
#include "core/transfer/receiver/io/bundle_unpack.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "platform/confined_dir.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The totals the manifest declares, not a count of bytes received.
struct FolderSize {
  std::uint64_t size = 0;
  std::uint32_t chunks = 0;
};

// Stops at the first bad path and returns its message; an empty list passes.
Expected<void, std::string> check_entry_paths(const std::vector<transfer::BundleEntry>& entries) {
  for (const auto& e : entries) {
    if (auto ok = transfer::validate_bundle_entry_path(e.path); !ok) {
      return std::unexpected(ok.error().message);
    }
  }
  return {};
}

// A bundle is placed in the destination's parent folder, its entries named from the folder
// itself ("<folder>/..."): an entry that starts with any other name would land beside the
// destination, over a sibling. Every entry is checked before anything is written.
Expected<void, std::string> check_entries_inside(const std::vector<transfer::BundleEntry>& entries,
                                                 const fs::path& destination) {
  // A destination written with a trailing slash has an empty filename, and then no entry can be
  // accepted.
  const std::string folder = destination.filename().string();
  for (const auto& e : entries) {
    const fs::path rel = join_entry_path(fs::path(), e.path);
    // Compares the whole first component, not a text prefix: for the folder Photos, "Photos/a"
    // passes while "Photosx/a" and "Other/Photos/a" are refused. The empty test has to come before
    // begin() is dereferenced.
    if (folder.empty() || rel.empty() || rel.begin()->string() != folder) {
      return std::unexpected(
          fmt::format("Bundle entry {} lies outside the folder {}", e.path, folder));
    }
  }
  return {};
}

// The bundle downloaded whole into a temporary file and unpacked from it.
asio::awaitable<Expected<std::size_t, std::string>> receive_materialized_bundle(
    const R2ReceiveContext& ctx, const FolderReceiveInputs& in, const fs::path& dir,
    transfer::BundleManifest manifest, std::optional<FrameDecryptParams> decryption) {
  auto paths = r2_temp_paths(dir, in.transfer_id, file_name_or(in.destination, "bundle"));
  FileDownloadInputs download{in.transfer_id,        paths.temp,          paths.sidecar,
                              manifest.total_size,   manifest.chunk_size, manifest.total_chunks,
                              std::move(decryption), in.progress};
  std::optional<std::string> fallback = manifest.checksum;
  auto verified = co_await download_and_verify_r2_file(
      ctx, std::move(download), std::move(fallback), "[R2Folder] Keeping downloaded temp bundle");
  // Temporary bundle and sidecar are not removed here, so a later attempt can resume from them.
  if (!verified) co_return std::unexpected(std::move(verified).error());
  const DownloadTemp temp = std::move(*verified);
  const std::string listed = transfer::write_bundle_entries(manifest.files);
  // What stands in the way is found before the unpack writes anything. The bundle is read
  // through the descriptor it was downloaded and checked with, never reopened by its name.
  auto unpack = [file = temp.file, dir, listed,
                 entries = manifest.files]() -> Expected<std::size_t, std::string> {
    if (auto ok = check_bundle_placeable(dir, entries); !ok) {
      return std::unexpected(std::move(ok).error());
    }
    // The unpack opens its destination without following a link there; links on the way to
    // the destination are the user's own and are resolved first.
    std::error_code ec;
    // The error code is not looked at. If no canonical path is found either, the unpack gets |dir|
    // as given and its result decides.
    fs::create_directories(dir, ec);
    auto real = platform::canonical_path(dir);
    auto files = transfer::unpack_bundle(*file, real ? *real : dir, listed, 4);
    if (!files) return std::unexpected(files.error().message);
    return static_cast<std::size_t>(*files);
  };
  auto unpacked =
      co_await run_receive_job(*ctx.pool, std::move(unpack), "bundle unpack task failed");
  // The removals below are reached only after a successful unpack. Their results are dropped, so a
  // leftover temporary file does not fail a folder that is already in place.
  if (!unpacked) co_return std::unexpected(std::move(unpacked).error());
  (void)temp.dir->remove_file(temp.name);
  (void)temp.dir->remove_file(paths.sidecar.filename().string());
  co_return *unpacked;
}

asio::awaitable<Expected<FolderSize, std::string>> receive_bundle_form(
    const R2ReceiveContext& ctx, const FolderReceiveInputs& in, const std::string& text) {
  auto parsed = transfer::deserialize_bundle_manifest(text);
  if (!parsed) {
    co_return std::unexpected("Failed to parse bundle manifest: " + parsed.error().message);
  }
  transfer::BundleManifest manifest = std::move(*parsed);
  std::optional<FrameDecryptParams> decryption;
  // Opened before the entries are looked at, so a receiver without the secret reports that even
  // when the entry list would be refused too. |decryption| stays empty for a plain bundle.
  if (manifest.encryption) {
    auto key = crypto::open_manifest_file_key(*manifest.encryption, ctx.x25519_secret,
                                              in.transfer_id, manifest.chunk_size);
    if (!key) co_return std::unexpected(key.error().message);
    decryption = std::move(*key);
  }
  // Exactly 10000 entries pass, 10001 are refused. Counting first keeps the two path checks from
  // walking an oversized list.
  if (manifest.files.size() > kMaxBundleEntries) {
    co_return std::unexpected(fmt::format("Bundle manifest declares {} files, over the maximum {}",
                                          manifest.files.size(), kMaxBundleEntries));
  }
  // Comes before the folder check because the order decides the message: "../x" fails both, and is
  // reported as an illegal component.
  if (auto ok = check_entry_paths(manifest.files); !ok) {
    co_return std::unexpected(std::move(ok).error());
  }
  if (auto ok = check_entries_inside(manifest.files, in.destination); !ok) {
    co_return std::unexpected(std::move(ok).error());
  }
  std::uint64_t sum = 0;
  bool overflow = false;
  for (const auto& e : manifest.files) {
    // The test is made before adding, since unsigned addition wraps silently: sizes UINT64_MAX and
    // 1 would sum to 0. Once set, the flag stays set and the sum is held at UINT64_MAX.
    overflow = overflow || e.size > UINT64_MAX - sum;
    sum = overflow ? UINT64_MAX : sum + e.size;
  }
  EP_LOG_INFO(kLogTarget, "[R2Folder] Bundle manifest: {} files, {} chunks, chunk_size={}, size={}",
              manifest.files.size(), manifest.total_chunks, manifest.chunk_size,
              manifest.total_size);
  // Copied out now because |manifest| is moved from below, in part or as a whole.
  const FolderSize outcome{manifest.total_size, manifest.total_chunks};
  const fs::path dir = parent_or_dot(in.destination);
  Expected<std::size_t, std::string> placed = 0;
  // Entries of 3 and 1 bytes with total_size 4 are streamed; with total_size 6 they take the
  // temporary file. The overflow flag is needed as well, because a sum held at UINT64_MAX could
  // equal a declared total of that value.
  if (!overflow && sum == manifest.total_size) {
    StreamingBundleInputs stream{in.transfer_id,
                                 dir,
                                 std::move(manifest.files),
                                 manifest.total_size,
                                 manifest.chunk_size,
                                 manifest.total_chunks,
                                 std::move(decryption),
                                 manifest.checksum,
                                 in.progress};
    placed = co_await receive_streaming_bundle(ctx, std::move(stream));
  } else {
    EP_LOG_WARN(kLogTarget,
                "[R2Folder] falling back to materialized bundle temp file because total_size {} "
                "!= sum(entry.size) {}",
                manifest.total_size, sum);
    placed = co_await receive_materialized_bundle(ctx, in, dir, std::move(manifest),
                                                  std::move(decryption));
  }
  if (!placed) co_return std::unexpected(std::move(placed).error());
  EP_LOG_INFO(kLogTarget, "[R2Folder] Bundle unpacked: {} files", *placed);
  // Reached only once the files are placed.
  co_await report_completed(in.progress, in.transfer_id, outcome.size, outcome.chunks);
  co_return outcome;
}

asio::awaitable<Expected<FolderSize, std::string>> receive_steps(const R2ReceiveContext& ctx,
                                                                 const FolderReceiveInputs& in) {
  EP_LOG_INFO(kLogTarget, "[R2Folder] Starting folder download: transfer={}", in.transfer_id);
  auto fetched = co_await fetch_transfer_manifest(ctx, in.transfer_id, false);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  // Two separate failures: above, the fetch itself failed; here it succeeded but brought no
  // manifest.
  if (!*fetched)
    co_return std::unexpected(std::string("Required bundle manifest was not available"));
  // Kept in this frame because receive_bundle_form takes the text by reference and is awaited
  // while it is alive.
  const std::string text = std::move(**fetched);
  if (cloud::is_bundle_manifest_text(text)) co_return co_await receive_bundle_form(ctx, in, text);

  EP_LOG_INFO(kLogTarget, "[R2Folder] Legacy manifest format detected, falling back");
  auto manifest = codec::read<cloud::FolderManifest>(text);
  if (!manifest) {
    co_return std::unexpected("Failed to parse legacy manifest: " + manifest.error().message);
  }
  // Legacy paths are relative to the folder itself, so there is no leading folder name to compare.
  for (const auto& f : manifest->files) {
    if (auto ok = transfer::validate_bundle_entry_path(f.path); !ok) {
      co_return std::unexpected(ok.error().message);
    }
  }
  // The task's chunk size matters only here; a bundle goes by the size in its manifest.
  LegacyFolderInputs legacy{in.transfer_id, in.destination, in.chunk_size, in.progress};
  auto received = co_await receive_legacy_folder(ctx, *manifest, std::move(legacy));
  if (!received) co_return std::unexpected(std::move(received).error());
  co_return FolderSize{manifest->total_size, manifest->total_chunks};
}

}  // namespace

asio::awaitable<FileReceiveOutcome> r2_receive_folder(const R2ReceiveContext& ctx,
                                                      FolderReceiveInputs in) {
  // The caller's bookkeeping runs last on every path, also when the receive is aborted.
  struct Finish {
    // Being the first local, this is destroyed after the ones declared below it, on a normal
    // return and when a suspended coroutine is destroyed. The check in the destructor matters
    // because calling an empty std::function throws, and a throw there would terminate the
    // program.
    std::function<void()> run;
    ~Finish() {
      if (run) run();
    }
  } finish{std::move(in.on_finished)};
  // A copy, since receive_steps still reads in.transfer_id; this one is moved into settle_receive
  // at the end.
  std::string transfer_id = in.transfer_id;
  const bool claimed = co_await claim_receive(ctx, transfer_id, "Folder transfer");
  // Leaves without settle_receive, so no outcome is reported for an unclaimed transfer, but
  // |finish| still runs.
  if (!claimed) co_return FileReceiveOutcome::kNotStarted;
  auto steps = co_await receive_steps(ctx, in);
  // Success becomes a text suffix plus the chunk count: 4 bytes in one chunk gives " (size=4,
  // chunks=1)". An error string passes through unchanged.
  Expected<ReceiveDone, std::string> result =
      steps ? Expected<ReceiveDone, std::string>(ReceiveDone{
                  fmt::format(" (size={}, chunks={})", steps->size, steps->chunks), steps->chunks})
            : std::unexpected(std::move(steps).error());
  // Ends up as failurePhase in the failure report, where the refusal tests expect this exact text.
  std::string phase = "r2_receive_folder";
  co_return co_await settle_receive(ctx, std::move(transfer_id), "Folder transfer",
                                    std::move(phase), std::move(result));
}

}  // namespace tarnbeck::objectstore
