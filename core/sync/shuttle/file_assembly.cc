/*
 * Builds one received file from its chunks under a temporary name beside the destination and
 * renames it into place once complete. In assemble, prepare resumes from a checkpoint or starts
 * afresh, the loop fetches ahead and writes in order, and finish commits or cleans up. File work
 * goes through on_pool, while Work carries the open file and the last checkpointed length between
 * the steps. Errors in the loop are kept in |loop| rather than returned, so that finish still gets
 * to clean up.
 */
#include "core/sync/shuttle/file_assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <deque>

#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/sync/shuttle/receive_paths.h"
#include "core/sync/shuttle/receive_spool.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kProgressEvery{250};

// The open temporary file and everything the failure clean-up needs.
struct Work {
  const AssemblyContext* ctx = nullptr;
  const FileJob* job = nullptr;
  platform::ConfinedDir* parent = nullptr;
  std::string tmp_name;
  fs::path tmp_path;
  std::optional<platform::ConfinedFile> file;
  bool has_checkpoint = false;
  std::uint64_t checkpoint_bytes = 0;
};

// Decides what the next attempt finds. Bad chunk data discards both row and file, so it starts
// from zero. Other errors keep a checkpoint and cut the file back to it: with 100 bytes written
// and a checkpoint at 64, the last 36 go. Without a checkpoint no row refers to the file, so it is
// removed.
void clean_up_after_failure(Work& w, const Error& error) {
  w.file.reset();
  if (is_chunk_data_error(error)) {
    (void)w.ctx->index->delete_receive_checkpoint(w.ctx->pair_id, w.ctx->peer_id, w.job->path);
    (void)w.parent->remove_file(w.tmp_name);
  } else if (w.has_checkpoint) {
    auto f = w.parent->open_file_for_update(w.tmp_name);
    if (f) {
      (void)f->truncate(w.checkpoint_bytes);
      (void)f->sync();
    }
  } else {
    (void)w.parent->remove_file(w.tmp_name);
  }
}

// The checkpoint's prefix, when every resume test passes; the file is then open at its end.
std::optional<Blake3Hasher> try_resume(Work& w, const ReceiveCheckpoint& cp,
                                       const std::string& fingerprint,
                                       const std::string& root_text) {
  const auto& entry = w.job->entry;
  if (cp.manifest_version != w.ctx->version || cp.file_fingerprint != fingerprint) return {};
  if (cp.dest_root != root_text || cp.tmp_path != w.tmp_path.string()) return {};
  // An index equal to the chunk count is allowed: a checkpoint may be taken after the last chunk,
  // which leaves nothing to fetch.
  if (cp.next_chunk_index > entry.chunks.size() || cp.bytes_written > entry.size) return {};
  auto info = w.parent->entry_status(w.tmp_name);
  // A longer file is fine, since the tail written after the checkpoint is cut off below; a shorter
  // one lacks bytes the row counts.
  if (!info || info->type != platform::EntryType::kRegular || info->size < cp.bytes_written) {
    return {};
  }
  auto f = w.parent->open_file_for_update(w.tmp_name);
  if (!f) return {};
  (void)f->truncate(cp.bytes_written);
  // The hasher has taken in the whole prefix, so later chunks extend it and the next checkpoint
  // needs no second read.
  auto hasher = hash_checkpointed_prefix(*f, cp.bytes_written, w.tmp_path);
  if (!hasher || blake3_hex(hasher->finalize()) != cp.prefix_hash) return {};
  if (!f->seek(cp.bytes_written)) return {};
  w.file = std::move(*f);
  return std::move(*hasher);
}

// Runs |fn| on |pool|, inline without one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(BlockingPool* pool, F fn) {
  if (pool == nullptr) co_return fn();
  co_return co_await pool->run(std::move(fn));
}

asio::awaitable<Result<AssembledFile>> assemble(const AssemblyContext& ctx, const FileJob& job) {
  const CasFile& entry = job.entry;
  if (ctx.progress) ctx.progress(job.path, std::nullopt);
  const std::string fingerprint = file_fingerprint(ctx.version, job.path, entry.size, entry.chunks);
  const std::string root_text = ctx.root.string();
  // Declared before |w|, whose |parent| points into it, so it outlives that pointer.
  std::optional<ConfinedEntry> dest;
  Work w;
  w.ctx = &ctx;
  w.job = &job;
  Blake3Hasher hasher;
  std::uint64_t next = 0;
  std::uint64_t written = 0;
  std::uint64_t resumed = 0;
  // The destination, the checkpoint and the temporary file, opened or made on the pool.
  auto prepare = [&]() -> Result<void> {
    auto root_dir = platform::ConfinedDir::open(ctx.root);
    if (!root_dir) return std::move(root_dir).error().wrap("open destination root " + root_text);
    auto opened = open_entry(*root_dir, ctx.root, job.path, true);
    if (!opened) return std::move(opened).error();
    dest.emplace(std::move(*opened));
    auto tmp_name = temp_name_for(dest->name, fingerprint, dest->path);
    if (!tmp_name) return std::move(tmp_name).error();
    w.parent = &dest->parent;
    w.tmp_name = *tmp_name;
    w.tmp_path = dest->path.parent_path() / *tmp_name;

    auto cp = ctx.index->load_receive_checkpoint(ctx.pair_id, ctx.peer_id, job.path);
    if (!cp) return std::move(cp).error();
    if (*cp) {
      const ReceiveCheckpoint& c = **cp;
      if (auto prefix = try_resume(w, c, fingerprint, root_text)) {
        hasher = std::move(*prefix);
        next = c.next_chunk_index;
        written = c.bytes_written;
        resumed = written;
        w.has_checkpoint = true;
        EP_LOG_INFO(kShuttleLogTarget,
                    "[Shuttle] resuming pair={} peer={} v={} path={} chunk={} bytes={}",
                    ctx.pair_id, ctx.peer_id, ctx.version, job.path, next, written);
      } else {
        w.file.reset();
        // The row's own path is used because the temporary name depends on the fingerprint: after
        // a new manifest version it can differ from the one about to be created.
        remove_stale_temp_file(ctx.root, c.dest_root, c.tmp_path);
        if (auto d = ctx.index->delete_receive_checkpoint(ctx.pair_id, ctx.peer_id, job.path); !d) {
          return std::move(d).error();
        }
      }
    }
    if (!w.file) {
      // Whatever lies at the temporary name (a stale file, a planted link) goes; the new file is
      // created exclusively, so nothing is ever written through a link.
      (void)w.parent->remove_file(w.tmp_name);
      auto created = w.parent->create_file(w.tmp_name, 0644);
      if (!created) return std::move(created).error().wrap("create tmp " + w.tmp_path.string());
      w.file = std::move(*created);
    }
    return ok();
  };
  Result<void> prepared = co_await on_pool(ctx.pool, std::move(prepare));
  if (!prepared) co_return std::move(prepared).error();
  // After a resume only new bytes count towards the next checkpoint: resumed at 300 with a step of
  // 100, it falls due by size at 400.
  w.checkpoint_bytes = written;
  auto last_checkpoint_at = Clock::now();
  std::optional<Clock::time_point> last_progress;

  AssembledFile out;
  out.path = job.path;
  out.destination = dest->path;
  out.size = entry.size;
  out.resumed_bytes = resumed;

  // Chunks are fetched up to the window ahead and written strictly in list order.
  auto ex = co_await asio::this_coro::executor;
  std::deque<TaskHandle<ChunkBody>> inflight;
  // At the top of each pass |to_start| equals |next| plus the number of fetches in flight, so the
  // front handle belongs to the chunk at |next|.
  std::size_t to_start = static_cast<std::size_t>(next);
  // A window of 0 counts as 1; otherwise front() below would be called on an empty deque.
  const std::size_t window = std::max<std::size_t>(1, ctx.window);
  Result<void> loop = ok();
  while (next < entry.chunks.size()) {
    while (inflight.size() < window && to_start < entry.chunks.size()) {
      auto handle = spawn_task(ex, ctx.fetch(entry.chunks[to_start]), "shuttle chunk fetch");
      handle.set_abort_on_drop(true);
      inflight.push_back(std::move(handle));
      ++to_start;
    }
    auto body = co_await inflight.front().join();
    inflight.pop_front();
    if (!body) {
      loop = std::move(body).error();
      break;
    }
    const std::string& chunk_id = entry.chunks[next];
    // The chunk goes to the file (and into the prefix digest) on the pool.
    auto append = [&]() -> Result<void> {
      // Only bodies held in memory count as fetched; spool slices add to |written| alone. An empty
      // body adds nothing, which leaves |written| short for the check after the loop.
      if (auto* mem = std::get_if<FetchedChunk>(&body->body)) {
        if (auto wr = w.file->write_all(mem->plaintext); !wr) {
          return std::move(wr).error().wrap("write chunk to " + w.tmp_path.string());
        }
        hasher.update(mem->plaintext);
        written += mem->plaintext.size();
        out.chunks_fetched += 1;
        out.bytes_fetched += mem->plaintext.size();
      } else if (auto* slice = std::get_if<CachedSlice>(&body->body)) {
        auto copied = copy_cached_slice(*w.file, *slice, chunk_id, w.tmp_path, hasher);
        if (!copied) return std::move(copied).error();
        written += *copied;
      }
      return ok();
    };
    Result<void> appended = co_await on_pool(ctx.pool, std::move(append));
    if (!appended) {
      loop = std::move(appended).error();
      break;
    }
    body = Result<ChunkBody>(ChunkBody{});  // the chunk's budget bytes go back now
    ++next;
    const auto now = Clock::now();
    // The first chunk is reported at once, later ones at least 250 ms after the last report:
    // chunks done at 0, 100 and 300 ms give reports at 0 and 300.
    if (ctx.progress && (!last_progress || now - *last_progress >= kProgressEvery)) {
      last_progress = now;
      ctx.progress(job.path, written);
    }
    if (written - w.checkpoint_bytes >= ctx.checkpoint_bytes ||
        now - last_checkpoint_at >= ctx.checkpoint_interval) {
      ReceiveCheckpoint row;
      row.sync_pair_id = ctx.pair_id;
      row.peer_endpoint_id = ctx.peer_id;
      row.manifest_version = ctx.version;
      row.path = job.path;
      row.file_fingerprint = fingerprint;
      row.dest_root = root_text;
      row.tmp_path = w.tmp_path.string();
      // |next| has already moved on, so this is the first chunk still to be written.
      row.next_chunk_index = next;
      row.bytes_written = written;
      row.prefix_hash = blake3_hex(hasher.finalize());
      auto checkpoint = [&]() -> Result<void> {
        // The bytes have to be on disk before the row that counts them; in the other order a crash
        // could leave a row that promises more than the file holds.
        if (auto s = w.file->sync(); !s) {
          return std::move(s).error().wrap("fsync checkpoint " + w.tmp_path.string());
        }
        return ctx.index->save_receive_checkpoint(row);
      };
      Result<void> saved = co_await on_pool(ctx.pool, std::move(checkpoint));
      if (!saved) {
        loop = std::move(saved).error();
        break;
      }
      // Updated only after a successful save, so a failed one makes the clean-up cut the file back
      // to the previous row's length.
      w.has_checkpoint = true;
      w.checkpoint_bytes = written;
      last_checkpoint_at = now;
      EP_LOG_DEBUG(kShuttleLogTarget, "[Shuttle] checkpoint pair={} path={} chunk={} bytes={}",
                   ctx.pair_id, job.path, next, written);
    }
  }
  inflight.clear();
  if (loop && (next != entry.chunks.size() || written != entry.size)) {
    // The wording matters: is_chunk_data_error looks for it, so this error makes the clean-up drop
    // the checkpoint too.
    loop = Error(Errc::kCorrupt,
                 fmt::format("assembled file size/chunk mismatch for {}: {} bytes, {} of {} chunks",
                             job.path, written, next, entry.chunks.size()));
  }
  // Flushed, dated and renamed into place, or cleaned up, on the pool.
  auto finish = [&]() -> Result<void> {
    if (loop) {
      if (auto s = w.file->sync(); !s)
        loop = std::move(s).error().wrap("fsync tmp " + w.tmp_path.string());
    }
    if (!loop) {
      clean_up_after_failure(w, loop.error());
      return std::move(loop);
    }
    w.file.reset();
    // The time is set under the temporary name, before the file appears at its destination.
    set_mtime(dest->parent, w.tmp_name, w.tmp_path, entry);
    if (auto r = dest->parent.rename(w.tmp_name, dest->parent, dest->name, false); !r) {
      return std::move(r).error().wrap(
          fmt::format("rename {} -> {}", w.tmp_path.string(), dest->path.string()));
    }
    if (auto d = ctx.index->delete_receive_checkpoint(ctx.pair_id, ctx.peer_id, job.path); !d) {
      // Only a warning, because the file is already in place. A leftover row names a temporary
      // file that the rename took away, so try_resume turns it down.
      EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] remove completed receive checkpoint failed: {}",
                  d.error().to_string());
    }
    return ok();
  };
  Result<void> finished = co_await on_pool(ctx.pool, std::move(finish));
  if (!finished) co_return std::move(finished).error();
  co_return out;
}

}  // namespace

// Goes by the lower-cased message text, not the error code, so rewording a message can change how
// a failure is cleaned up. "HTTP 403", for example, matches through " 403".
bool is_chunk_data_error(const Error& error) {
  std::string text = error.to_string();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view needle :
       {"chunk hash mismatch", "decrypt chunk", "assembled file size/chunk mismatch", " 400",
        " 401", " 403", " 404"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// |job| is taken by value and lives in this frame, while |ctx| is a reference the caller must keep
// valid until the result arrives. The path is added only after the clean-up has judged the error.
asio::awaitable<Result<AssembledFile>> assemble_received_file(const AssemblyContext& ctx,
                                                              FileJob job) {
  auto r = co_await assemble(ctx, job);
  if (!r) co_return std::move(r).error().wrap("apply " + job.path);
  co_return r;
}

}  // namespace tarnbeck::shuttle
