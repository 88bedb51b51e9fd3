// The in-memory destination, progress sink, file helpers and fixture the send routine's tests
// share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/routine/chunk_compression.h"
#include "core/transfer/sender/routine/send_items.h"
#include "core/transfer/sender/sender_hash_cache.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer::send_test {

namespace asio = boost::asio;

// A destination in memory: it keeps every chunk by index (decompressed), reassembles the content
// and checks the checksum handed to complete() against it, as a receiver would.
class RecordingBackend : public TransferBackend {
 public:
  // Most fields are fixed answers that one override returns unchanged. The failure counters and
  // the channel are used up as the send runs, so a Config left in a backend after a send is not
  // the one the test passed in.
  struct Config {
    std::string name = "p2p";
    // Answers both has_sealing_key() and streams_sealed(); chunk_key() stays empty whatever this
    // says.
    bool sealed = false;
    bool streaming_bulk = true;
    bool direct_pack = true;
    bool zstd = false;
    std::uint32_t default_chunk = 4 * 1024 * 1024;
    // initiate() only returns this number and puts nothing in chunks_. complete() hashes just what
    // chunks_ holds, so a resumed send matches its checksum only if the test has put the chunks
    // below this index there first.
    std::uint32_t resume = 0;
    std::optional<NegotiatedParams> negotiated;
    // Per-chunk dispatch reads these as half-open: start 2 and end 4 cover chunks 2 and 3. As with
    // resume, those chunks are not sent, so chunks_ has them only if the test adds them.
    std::vector<ChunkRange> ranges;
    bool relay = false;
    std::string final_status = "completed";
    // send_chunk: how many times each index fails (retryably) before it succeeds.
    std::map<std::uint32_t, int> chunk_failures;
    std::optional<std::uint32_t> permanent_failure_at;
    // Early manifest: how many attempts fail first.
    int early_manifest_failures = 0;
    // Bulk: acknowledge this many fewer chunks than received.
    std::uint32_t bulk_ack_shortfall = 0;
    std::shared_ptr<DataChannelSender> channel;
    std::uint32_t direct_pack_resume = 0;
  };

  explicit RecordingBackend(Config c) : cfg_(std::move(c)) {}

  asio::awaitable<Result<std::uint32_t>> initiate(TransferDescriptor d) override {
    std::lock_guard lock(mu_);
    calls_.push_back("initiate");
    descriptor_ = d;
    co_return cfg_.resume;
  }

  asio::awaitable<ChunkResult<void>> send_chunk(std::string, std::uint32_t index, SharedBytes data,
                                                std::string checksum) override {
    std::lock_guard lock(mu_);
    // Counted before any failure is decided, so refused attempts count too. With chunk_failures
    // {3: 2}, index 3 fails twice and is stored on the third call, leaving chunk_attempts_[3] at
    // 3.
    ++chunk_attempts_[index];
    checksums_.insert(checksum);
    // An empty optional equals no index, so nothing is refused by default. This test comes first,
    // so a permanent refusal leaves the retryable count of the same index untouched.
    if (cfg_.permanent_failure_at == index)
      co_return chunk_failure(ChunkError::permanent("refused"));
    // operator[] adds a zero entry for an index the test did not list, which then counts as having
    // no failures left.
    if (cfg_.chunk_failures[index] > 0) {
      --cfg_.chunk_failures[index];
      co_return chunk_failure(ChunkError::retry(fmt::format("busy {}", index)));
    }
    chunks_[index] = data.to_vector();
    co_return chunk_ok();
  }

  asio::awaitable<Result<std::string>> complete(std::string, std::string checksum) override {
    std::lock_guard lock(mu_);
    calls_.push_back("complete");
    completed_checksum_ = checksum;
    // Hashes the stored chunks, not the checksums that came with them, so a lost, misplaced or
    // altered chunk fails the transfer here. The lock is already held, hence content_locked().
    std::string sum = compute_checksum(content_locked());
    if (sum != checksum) co_return Error(Errc::kCorrupt, "checksum mismatch");
    co_return checksum;
  }

  asio::awaitable<Result<std::string>> send_single(TransferDescriptor d, SharedBytes payload,
                                                   std::string checksum) override {
    std::lock_guard lock(mu_);
    calls_.push_back("send_single");
    descriptor_ = d;
    single_ = payload.to_vector();
    single_checksum_ = checksum;
    co_return checksum;
  }

  asio::awaitable<Result<std::uint32_t>> send_bulk(std::string, std::uint32_t total,
                                                   BulkChunkQueueReceiver chunks) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("send_bulk");
      bulk_total_ = total;
    }
    // Runs on pool_ rather than on the coroutine's executor. The references it captures stay valid
    // because send_bulk() awaits the drain before its frame, which owns the queue's receiver, goes
    // away.
    auto drain = [this, &chunks] {
      std::uint32_t n = 0;
      // An empty result from take() ends the loop. The mutex is taken only once a chunk is in
      // hand, so other calls and the test's own checks can get in while the drain waits for the
      // next one.
      while (auto c = chunks.take()) {
        std::lock_guard lock(mu_);
        checksums_.insert(c->checksum);
        if (c->compressed) {
          ++compressed_chunks_;
          // The buffer is sized from the zstd frame header, so a compressed chunk must be one
          // frame that records its content size. The resize then keeps just the bytes written, and
          // content() sees plain data in either case.
          Bytes out(ZSTD_getFrameContentSize(c->data.data(), c->data.size()));
          out.resize(ZSTD_decompress(out.data(), out.size(), c->data.data(), c->data.size()));
          chunks_[c->chunk_index] = std::move(out);
        } else {
          chunks_[c->chunk_index] = std::move(c->data);
        }
        ++n;
      }
      return n;
    };
    std::uint32_t n = co_await pool_.run(std::move(drain));
    // The min keeps the unsigned result from wrapping: 5 chunks received with a shortfall of 2
    // acknowledge 3, and 1 received with a shortfall of 2 acknowledges 0.
    co_return n - std::min(n, cfg_.bulk_ack_shortfall);
  }

  bool zstd_chunks_enabled() const override { return cfg_.zstd; }
  bool has_sealing_key() const override { return cfg_.sealed; }
  std::vector<ChunkRange> completed_ranges() const override { return cfg_.ranges; }

  asio::awaitable<ChunkResult<void>> prepare_chunk_urls(std::string,
                                                        std::vector<std::uint32_t> idx) override {
    std::lock_guard lock(mu_);
    url_batches_.push_back(idx.size());
    co_return chunk_ok();
  }

  asio::awaitable<ChunkResult<std::uint64_t>> send_streaming(std::string, std::uint32_t index,
                                                             std::uint32_t,
                                                             std::vector<FileSegment> segments,
                                                             std::uint64_t len) override {
    Bytes data;
    for (const FileSegment& s : segments) {
      std::ifstream in(s.source_path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(s.offset));
      // The piece starts zero-filled, so a segment that reaches past the end of its file keeps its
      // length and ends in zeros, which changes the content checksum. The files are read before
      // the mutex is taken.
      std::string piece(s.length, '\0');
      in.read(piece.data(), static_cast<std::streamsize>(s.length));
      data.insert(data.end(), piece.begin(), piece.end());
    }
    std::lock_guard lock(mu_);
    chunks_[index] = std::move(data);
    co_return len;
  }

  std::shared_ptr<DataChannelSender> take_data_channel() override {
    // Hands the channel over once: the exchange leaves null behind, so a second call gets nothing
    // and the backend no longer keeps the channel alive.
    return std::exchange(cfg_.channel, nullptr);
  }
  std::optional<ChunkKey> chunk_key() const override { return std::nullopt; }

  asio::awaitable<Result<std::uint32_t>> enable_direct_pack(std::string,
                                                            std::uint32_t total) override {
    std::lock_guard lock(mu_);
    // The total is part of the logged text, so a test can check the call and its chunk count with
    // one string, such as "enable_direct_pack 12".
    calls_.push_back(fmt::format("enable_direct_pack {}", total));
    co_return cfg_.direct_pack_resume;
  }

  std::optional<NegotiatedParams> negotiated_params() const override { return cfg_.negotiated; }
  bool supports_streaming_bulk() const override { return cfg_.streaming_bulk; }
  bool supports_direct_pack() const override { return cfg_.direct_pack; }
  // The view points into cfg_, so it is valid only while the backend lives and the string is left
  // alone.
  std::string_view final_status() const override { return cfg_.final_status; }
  std::uint32_t chunk_size_for(std::uint64_t, std::uint32_t requested) const override {
    // Takes the requested size as it is, so a test that picks a chunk size knows where the chunk
    // borders fall.
    return requested;
  }
  std::uint32_t default_chunk_size() const override { return cfg_.default_chunk; }
  bool is_relay() const override { return cfg_.relay; }

  asio::awaitable<Result<void>> upload_manifest(std::string, std::string manifest, std::uint64_t,
                                                std::uint32_t, std::uint32_t,
                                                std::optional<std::string>) override {
    std::lock_guard lock(mu_);
    calls_.push_back("upload_manifest");
    manifest_ = manifest;
    co_return ok();
  }

  asio::awaitable<Result<void>> upload_early_manifest(std::string, std::string, std::uint64_t,
                                                      std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(mu_);
    // Logged before the failure check, so calls_ has one entry per attempt: with two failures set,
    // a caller that tries until it succeeds leaves three. The manifest itself is not kept;
    // manifest_ is set by upload_manifest() alone.
    calls_.push_back("upload_early_manifest");
    if (cfg_.early_manifest_failures > 0) {
      --cfg_.early_manifest_failures;
      co_return Error(Errc::kIo, "store unavailable");
    }
    co_return ok();
  }

  bool streams_sealed() const override { return cfg_.sealed; }
  std::string_view name() const override { return cfg_.name; }

  asio::awaitable<Result<void>> cancel(std::string, std::string reason) override {
    std::lock_guard lock(mu_);
    calls_.push_back("cancel " + reason);
    co_return ok();
  }

  // Chunks received through a data channel (see TestLauncher).
  void accept_chunk(std::uint32_t index, Bytes data, std::optional<std::string> pack_manifest) {
    // Stores the data as given, with no decompression, so the caller must pass plain content for
    // content() and complete() to come out right.
    std::lock_guard lock(mu_);
    chunks_[index] = std::move(data);
    if (pack_manifest) pack_manifests_.push_back(*pack_manifest);
  }

  std::string content() {
    std::lock_guard lock(mu_);
    return content_locked();
  }

  // Guards the recorded state below. A test that looks at it while a send still runs must take
  // this lock, as send_with_held_pool() does to copy calls_.
  std::mutex mu_;
  Config cfg_;
  std::vector<std::string> calls_;
  // Keyed by index, so chunks may arrive in any order and a chunk sent again replaces its earlier
  // copy instead of adding to the content.
  std::map<std::uint32_t, Bytes> chunks_;
  std::map<std::uint32_t, int> chunk_attempts_;
  std::set<std::string> checksums_;
  std::vector<std::size_t> url_batches_;
  std::vector<std::string> pack_manifests_;
  TransferDescriptor descriptor_;
  Bytes single_;
  std::string single_checksum_;
  std::optional<std::string> manifest_;
  std::string completed_checksum_;
  std::uint32_t bulk_total_ = 0;
  int compressed_chunks_ = 0;

 private:
  // REQUIRES: mu_ held. std::mutex is not recursive, so complete(), which already holds it, would
  // deadlock on content().
  std::string content_locked() {
    std::string out;
    for (auto& [i, c] : chunks_) out.append(c.begin(), c.end());
    return out;
  }
  // The backend's own pool, apart from the one in SendOptions, so a test that holds the send's
  // pool does not stop the drain. As the last member it is destroyed before the state the drain
  // writes to.
  BlockingPool pool_{1, 4};
};

// Collects every progress report.
class RecordingSink : public ProgressSink {
 public:
  asio::awaitable<Result<void>> report(KvBody update) override {
    std::lock_guard lock(mu_);
    updates.push_back(std::move(update));
    co_return ok();
  }
  asio::awaitable<Result<void>> flush() override {
    std::lock_guard lock(mu_);
    ++flushes;
    co_return ok();
  }
  std::mutex mu_;
  std::vector<KvBody> updates;
  int flushes = 0;
};

// The same arguments give the same bytes on every run. Random content takes the low byte of each
// mt19937 output. Compressible content ignores the seed and is runs of 64 equal letters from 'a'
// to 'g': byte 64 is the first 'b', and byte 448 starts again at 'a'.
inline std::string pattern(std::size_t n, std::uint32_t seed, bool compressible = false) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = compressible ? static_cast<char>('a' + (i / 64) % 7) : static_cast<char>(rng());
  }
  return s;
}

// A blocking pool of one thread that a test holds: while a hold runs, no job queued after it
// runs, so a send that needs the pool waits exactly where it needs it.
class HeldPool {
 public:
  // Without this, a hold still waiting would keep the pool's only thread in its wait for good,
  // since nobody else could release it.
  ~HeldPool() { release_all(); }
  const std::shared_ptr<BlockingPool>& pool() const { return pool_; }

  // Queues a hold behind every job already queued.
  void hold() {
    // The ticket is drawn and the job posted under one lock, so tickets follow the queue's order.
    // A hold ends once released reaches its ticket: with holds 1 and 2 queued, one release ends
    // hold 1 while hold 2 still waits.
    std::lock_guard lock(state_->mu);
    const int ticket = ++state_->queued;
    // The job owns a reference to the state, because the pool is shared through pool() and may run
    // the job after the HeldPool is gone.
    pool_->post_detached([state = state_, ticket] {
      std::unique_lock held(state->mu);
      state->running = ticket;
      state->cv.wait(held, [&] { return state->released >= ticket; });
    });
  }
  // Ends the oldest hold that has not ended.
  void release_one() {
    std::lock_guard lock(state_->mu);
    // Call this only with a hold outstanding; otherwise released gets ahead of queued and the next
    // hold ends as soon as it starts.
    ++state_->released;
    state_->cv.notify_all();
  }
  void release_all() {
    std::lock_guard lock(state_->mu);
    state_->released = state_->queued;
    state_->cv.notify_all();
  }
  // True while the latest hold runs with a job of someone else queued behind it.
  bool latest_hold_blocks_a_job() const {
    std::lock_guard lock(state_->mu);
    // running is the ticket of the hold that started last, so it lags queued until the newest hold
    // has the thread. The count of two is that hold plus the job waiting behind it.
    return state_->running == state_->queued && pool_->pending() >= 2;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int queued = 0;
    int released = 0;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(1, 64);
};

// A test writes its files with write(), describes the transfer with task() and runs it with
// send(), then inspects the backend it passed in. Files and hash cache both live under dir_, so
// tests share nothing on disk.
class SendItemsTest : public ::testing::Test {
 protected:
  SendItem write(const std::string& rel, const std::string& content) {
    auto path = dir_ / rel;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its size is listed in the item.
    std::ofstream(path, std::ios::binary) << content;
    return SendItem{path, rel, content.size()};
  }

  cloud::TransferTask task(std::uint32_t chunk_size = 65536, bool folder = false) {
    cloud::TransferTask t;
    t.transfer_id = "t-1";
    t.role = "sender";
    t.file_name = "file.bin";
    t.chunk_size = chunk_size;
    t.is_folder = folder;
    t.source_path = "/src/file.bin";
    t.dest_share_id = "share";
    t.dest_path = "in";
    return t;
  }

  Result<void> send(std::vector<SendItem> items, cloud::TransferTask t,
                    std::shared_ptr<RecordingBackend> backend, SendOptions opts = {}) {
    if (!opts.retry_jitter_for_testing) {
      // Cuts each retry delay to 1000 ns so tests with failing chunks stay fast; a jitter the test
      // supplied itself is kept.
      opts.retry_jitter_for_testing = [](config::Nanos) { return config::Nanos(1000); };
    }
    opts.hash_cache_config_dir = dir_ / "config";
    std::shared_ptr<TransferBackend> b = backend;
    return testkit::run_sync(send_items(std::move(items), std::move(t), b, std::move(opts)));
  }

  // Runs the send (with the sender hash cache on) on a thread of its own, its blocking pool
  // held from the start, and checks that its file work waits for that pool: first the cache's
  // read (nothing sent yet), then, with the pool held again once the read has run, the next
  // file work (no record written, nothing completed). Then lets it finish; gives its result.
  Result<void> send_with_held_pool(std::vector<SendItem> items, cloud::TransferTask t,
                                   std::shared_ptr<RecordingBackend> backend, SendOptions opts) {
    HeldPool held;
    held.hold();
    opts.blocking_pool = held.pool();
    opts.confirmed_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Worked out before the thread starts, because the lambda below moves t away.
    const std::filesystem::path record =
        sender_hash_cache_path(dir_ / "config" / kSenderHashCacheDir, t.transfer_id);
    std::atomic<bool> done{false};
    std::optional<Result<void>> result;
    std::thread sender([&] {
      result = send(std::move(items), std::move(t), backend, std::move(opts));
      done = true;
    });
    auto wait_until_blocked = [&] {
      // Also stops when the send ends early, so a send that never needs the pool fails the
      // expectations below instead of looping here forever.
      while (!done && !held.latest_hold_blocks_a_job()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    auto calls = [&] {
      std::lock_guard lock(backend->mu_);
      return backend->calls_;
    };
    wait_until_blocked();
    EXPECT_FALSE(done) << "the sender hash cache was read on the send's executor";
    EXPECT_THAT(calls(), ::testing::IsEmpty());
    // The new hold must be queued before the old one is released. It then sits right behind the
    // cache read: hold 1 ends, the read runs, and hold 2 takes the thread before later file work
    // can. Released first, that work could slip through unseen.
    held.hold();
    held.release_one();
    wait_until_blocked();
    EXPECT_FALSE(done) << "file work ran on the send's executor";
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_THAT(calls(), ::testing::Not(::testing::Contains(::testing::AnyOf(
                             std::string("complete"), std::string("send_single")))));
    // The send can finish only once every hold is released, so this has to come before the join.
    // After the join the record must exist and the result is set, with no lock needed to read it.
    held.release_all();
    sender.join();
    EXPECT_TRUE(std::filesystem::exists(record));
    return std::move(*result);
  }

  testkit::TempDir dir_;
};

// Reads the files in list order as they are now, not as they were when written, to give the bytes
// a test can compare with the backend's content().
inline std::string joined(const std::vector<SendItem>& items) {
  std::string out;
  for (const auto& i : items) {
    std::ifstream in(i.source_path, std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace tarnbeck::transfer::send_test
