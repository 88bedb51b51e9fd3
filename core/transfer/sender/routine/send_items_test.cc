/*
 * Runs sends of temporary files through send_items against a RecordingBackend, which keeps the
 * calls, chunks and checksums it receives, then compares them with the source data.
 * RecordingBackend::Config and the file size pick the route a send takes: one send_single call, a
 * bulk stream, per-chunk dispatch or sealed streaming. The same config plants resume points,
 * refusals and upload failures. Resume tests fill chunks_ by hand before sending, so content()
 * equals the source only if the send supplies exactly what was left out. Progress sinks, the event
 * channel and captured log lines show what the send reported along the way.
 */
#include "core/transfer/sender/routine/send_items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/spawn.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/routine/chunk_compression.h"
#include "core/transfer/sender/routine/data_channel_plug.h"
#include "core/transfer/sender/routine/retry_tasks.h"
#include "core/transfer/sender/routine/send_items_test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

namespace asio = boost::asio;
using send_test::joined;
using send_test::pattern;
using send_test::RecordingBackend;
using send_test::RecordingSink;
using send_test::SendItemsTest;
using ::testing::HasSubstr;

TEST_F(SendItemsTest, SmallFileTakesFastPathAndReportsCompletion) {
  // 3 MiB stays under the 4194304-byte limit of the fast path, so the file goes out in one
  // send_single call with no initiate or complete around it.
  std::string data = pattern(3 * 1024 * 1024, 1);
  auto item = write("a.bin", data);
  auto backend = std::make_shared<RecordingBackend>(RecordingBackend::Config{});
  auto sink = std::make_shared<RecordingSink>();
  auto events = std::make_shared<TransferEventChannel>(16);
  SendOptions opts;
  opts.progress = sink;
  opts.events = events;
  std::string confirmed;
  // The callback gets a string_view, so the text is copied into a string that outlives the call.
  opts.on_confirmed_checksum = [&confirmed](std::string_view sum) { confirmed = sum; };
  ASSERT_TRUE(send({item}, task(4 * 1024 * 1024), backend, opts));
  EXPECT_EQ(confirmed, compute_checksum(data));

  EXPECT_THAT(backend->calls_, ::testing::ElementsAre("send_single"));
  EXPECT_EQ(std::string(backend->single_.begin(), backend->single_.end()), data);
  EXPECT_EQ(backend->single_checksum_, compute_checksum(data));
  EXPECT_EQ(backend->descriptor_.file_name, "file.bin");
  EXPECT_EQ(backend->descriptor_.source_path, "/src/file.bin");
  EXPECT_FALSE(backend->descriptor_.bundle_manifest);

  // Two updates are needed before front() and back() can stand for different reports, and an empty
  // vector would make both calls undefined.
  ASSERT_GE(sink->updates.size(), 2u);
  EXPECT_EQ(sink->updates.front().status, "pending");
  EXPECT_EQ(sink->updates.back().status, "completed");
  EXPECT_EQ(sink->updates.back().bytes_transferred, data.size());
  EXPECT_EQ(sink->flushes, 1);
  // The channel hands events back in the order they were sent, so the first receive must give the
  // started event and the second the completed one.
  auto started = events->try_receive();
  auto completed = events->try_receive();
  ASSERT_TRUE(started && completed);
  EXPECT_EQ(started->kind, TransferEventKind::kStarted);
  EXPECT_EQ(completed->kind, TransferEventKind::kCompleted);
  EXPECT_EQ(completed->done, 1u);
}

// The send's file work (the sender hash cache's read and write, a small file's read, the
// source checks) runs on its blocking pool, never on the executor the send runs on, in every
// mode.
TEST_F(SendItemsTest, FileWorkWaitsForTheBlockingPool) {
  struct Mode {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;
    bool sealed = false;
    bool streaming_bulk = true;
  };
  // The entries steer the send down different routes: 1000 bytes fit the fast path, two empty
  // files form a bundle without content, and 200000 bytes exceed one 65536-byte chunk. The two
  // trailing flags are sealed and streaming_bulk, and entries that omit them keep false and true.
  const Mode modes[] = {
      {"fast path", {{"a.bin", 1000}}},
      {"empty bundle", {{"E/a", 0}, {"E/b", 0}}},
      {"streaming bulk", {{"b.bin", 200000}}},
      {"per chunk", {{"c.bin", 200000}}, false, false},
      {"sealed streaming", {{"d.bin", 200000}}, true, false},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    // The sender hash cache lives under this directory. Removing it makes each mode start without
    // a remembered checksum, so the cache's write is exercised again instead of depending on the
    // mode before.
    std::filesystem::remove_all(dir_ / "config");
    std::vector<SendItem> items;
    for (const auto& [name, size] : m.files) items.push_back(write(name, pattern(size, 9)));
    RecordingBackend::Config cfg;
    cfg.default_chunk = 65536;
    cfg.sealed = m.sealed;
    cfg.streaming_bulk = m.streaming_bulk;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    ASSERT_TRUE(send_with_held_pool(items, task(65536, items.size() > 1), backend, {}));
    const std::string expected = joined(items);
    // The fast path leaves its bytes in single_, while the chunked routes are read back through
    // content(). The empty bundle also takes the second branch, where both sides are empty
    // strings.
    if (std::string_view(m.name) == "fast path") {
      EXPECT_EQ(std::string(backend->single_.begin(), backend->single_.end()), expected);
    } else {
      EXPECT_EQ(backend->content(), expected);
    }
  }
}

TEST_F(SendItemsTest, FastPathBoundaries) {
  struct Case {
    std::size_t size;
    bool sealed;
    bool fast;
  };
  // The limit is inclusive: 4194304 bytes still go through send_single and 4194305 bytes start
  // with initiate. A sealed send takes the fast path only for the empty file here; 10 bytes are
  // already enough to send it through initiate.
  for (Case c : {Case{0, false, true}, Case{4194304, false, true}, Case{4194305, false, false},
                 Case{0, true, true}, Case{10, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.size << " sealed=" << c.sealed);
    // The suffix keeps the two zero-byte cases apart on disk, as f0 and f0s.
    auto item = write("f" + std::to_string(c.size) + (c.sealed ? "s" : ""), pattern(c.size, 2));
    RecordingBackend::Config cfg;
    cfg.sealed = c.sealed;
    cfg.name = c.sealed ? "r2" : "p2p";
    auto backend = std::make_shared<RecordingBackend>(cfg);
    ASSERT_TRUE(send({item}, task(8 * 1024 * 1024), backend));
    EXPECT_EQ(backend->calls_.front(), c.fast ? "send_single" : "initiate");
    if (c.fast) {
      EXPECT_EQ(backend->single_checksum_, compute_checksum(pattern(c.size, 2)));
    } else {
      EXPECT_EQ(backend->content(), pattern(c.size, 2));
    }
  }
}

TEST_F(SendItemsTest, FastPathRefusesAFileThatChangedSize) {
  auto shrunk = write("shrunk", "abc");
  // The file holds 3 bytes but is listed with 10, so the read runs out of data before the listed
  // size is reached.
  shrunk.size = 10;
  auto backend = std::make_shared<RecordingBackend>(RecordingBackend::Config{});
  auto r = send({shrunk}, task(), backend);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("Failed to read"));

  // A file that grew is not sent truncated as if it were the whole file.
  auto grown = write("grown", "abcdef");
  grown.size = 3;
  r = send({grown}, task(), backend);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("file changed during transfer"));
  // The backend is shared by both sends above, so an empty call list shows that neither the shrunk
  // nor the grown file reached it. The size check has to come before the first backend call for
  // this to hold.
  EXPECT_TRUE(backend->calls_.empty());

  // The item is built by hand because write() would create the file. It must fail on opening, with
  // a different message from a short read.
  SendItem missing{dir_ / "nope", "nope", 3};
  r = send({missing}, task(), backend);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("Failed to open"));
}

TEST_F(SendItemsTest, EmptyBundleUploadsManifestThenSendsSingle) {
  for (bool p2p : {true, false}) {
    SCOPED_TRACE(p2p);
    std::vector<SendItem> items{write("F/a", ""), write("F/b", ""), write("F/c", "")};
    RecordingBackend::Config cfg;
    cfg.direct_pack = p2p;
    // The final status comes from the backend, and the sink's last update must repeat it. It also
    // decides whether a completed event follows, which the end of the loop checks.
    cfg.final_status = p2p ? "completed" : "ready";
    cfg.name = p2p ? "p2p" : "r2";
    auto backend = std::make_shared<RecordingBackend>(cfg);
    auto sink = std::make_shared<RecordingSink>();
    auto events = std::make_shared<TransferEventChannel>(16);
    SendOptions opts;
    opts.progress = sink;
    opts.events = events;
    ASSERT_TRUE(send(items, task(), backend, opts));
    EXPECT_THAT(backend->calls_, ::testing::ElementsAre("upload_manifest", "send_single"));
    // The manifest is compared as exact text, so key order, item order and the absence of spaces
    // are all part of what is checked.
    EXPECT_EQ(*backend->manifest_,
              R"([{"path":"F/a","size":0},{"path":"F/b","size":0},{"path":"F/c","size":0}])");
    // The bundle takes its name from the folder the paths share: F/a, F/b and F/c give
    // F.tarnbeck-bundle.
    EXPECT_EQ(backend->descriptor_.file_name, "F.tarnbeck-bundle");
    EXPECT_TRUE(backend->descriptor_.is_folder_bundle);
    EXPECT_EQ(sink->updates.back().status, cfg.final_status);
    EXPECT_EQ(sink->updates.back().completed_chunks, 1u);
    (void)events->try_receive();  // started
    // A second event exists only when the final status is "completed". With "ready" the queue
    // holds the started event alone, so this receive must come back empty.
    EXPECT_EQ(events->try_receive().has_value(), p2p);
  }
}

TEST_F(SendItemsTest, StreamingBulkDeliversABundleAcrossChunkBoundaries) {
  testkit::LogCapture logs("tarnbeck_core=debug");
  std::vector<SendItem> items;
  for (int i = 0; i < 20; ++i) {
    // Sizes run from 10000 to 67019 bytes, 770190 in total, against chunks of 32768. Some chunks
    // therefore hold the end of one file and the start of the next, and the larger files span
    // several chunks.
    items.push_back(write("Photos/f" + std::to_string(i), pattern(10000 + i * 3001, i)));
  }
  RecordingBackend::Config cfg;
  cfg.default_chunk = 32768;
  auto backend = std::make_shared<RecordingBackend>(cfg);
  auto confirmed = std::make_shared<std::atomic<std::uint64_t>>(0);
  SendOptions opts;
  opts.confirmed_bytes = confirmed;
  // Four readers are requested to show that a bundle overrides the request: its chunks cross file
  // borders, and the log line checked below reports a single reader.
  opts.readers = 4;
  std::string confirmed_sum;
  opts.on_confirmed_checksum = [&confirmed_sum](std::string_view sum) { confirmed_sum = sum; };
  ASSERT_TRUE(send(items, task(32768), backend, opts));

  std::string expected = joined(items);
  EXPECT_EQ(backend->content(), expected);
  EXPECT_EQ(backend->completed_checksum_, compute_checksum(expected));
  EXPECT_EQ(confirmed_sum, compute_checksum(expected));
  // The early manifest goes out before the bulk data and the manifest is uploaded again after it,
  // both ahead of complete. ElementsAre fixes this order and rules out extra calls.
  EXPECT_THAT(backend->calls_, ::testing::ElementsAre("initiate", "upload_early_manifest",
                                                      "send_bulk", "upload_manifest", "complete"));
  EXPECT_EQ(backend->descriptor_.file_name, "Photos.tarnbeck-bundle");
  // Chunks carry only the placeholder checksum on this route. The real one covers the whole stream
  // and arrives with complete, as completed_checksum_ shows above.
  EXPECT_EQ(backend->checksums_, std::set<std::string>{placeholder_checksum()});
  // The counter must end at exactly the bundle's size, so a chunk counted twice or left out would
  // show here.
  EXPECT_EQ(confirmed->load(), expected.size());
  EXPECT_TRUE(!logs.matching("Multi-item bundle uses single streaming reader (requested_readers=4)")
                   .empty());
  EXPECT_TRUE(!logs.matching("[SendItems] Completed (bulk) in").empty());
  // The checksum was remembered for a later resume.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "sender-hash-cache"));
}

// What a reader of the event queue sees, as the agent's pipe does: on each event, the latest
// shared progress of the transfer.
struct SeenOnEvent {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::uint64_t bytes = 0;
};

// Loops until the channel reports an error, which is how closing it ends the reader. For each
// event after the start it looks up the latest shared progress at once, so the recorded bytes are
// those a real consumer would find at that moment.
asio::awaitable<void> read_events(std::shared_ptr<TransferEventChannel> events,
                                  std::shared_ptr<SharedProgress> progress,
                                  std::vector<SeenOnEvent>* seen) {
  for (;;) {
    // as_tuple turns a closed channel into an error code instead of an exception, so the loop can
    // end normally.
    auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // No bytes have been counted when the transfer starts, so this event would break the rule that
    // each recorded entry has a positive byte count.
    if (event.kind == TransferEventKind::kStarted) continue;
    std::string id = event.transfer_id;
    std::optional<KvBody> latest = co_await progress->latest(std::move(id));
    // Missing progress is recorded as 0 bytes, which makes the later check for a positive count
    // fail instead of hiding the gap.
    seen->push_back({event.done, event.total, latest ? latest->bytes_transferred : 0});
  }
}

// Wraps the send so that the event channel is closed once the result is known, on success and on
// failure alike. Without the close, read_events would keep waiting and io.run() would not return.
asio::awaitable<Result<void>> send_then_close(std::vector<SendItem> items, cloud::TransferTask t,
                                              std::shared_ptr<TransferBackend> backend,
                                              SendOptions opts) {
  // The pointer is copied out first because opts is moved into send_items on the next statement
  // and can't be relied on afterwards.
  auto events = opts.events;
  Result<void> sent =
      co_await send_items(std::move(items), std::move(t), std::move(backend), std::move(opts));
  events->close();
  co_return sent;
}

TEST_F(SendItemsTest, EveryEventFindsItsBytesAlreadyCounted) {
  std::vector<SendItem> items;
  for (int i = 0; i < 6; ++i) {
    // The six files add up to 131655 bytes, which is four chunks of 32768 and a last one of 583,
    // so the final bytes come from a short chunk.
    items.push_back(write("Docs/f" + std::to_string(i), pattern(20000 + i * 777, i)));
  }
  const std::uint64_t total = joined(items).size();
  {
    RecordingBackend::Config cfg;
    cfg.default_chunk = 32768;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    auto progress = std::make_shared<SharedProgress>();
    auto events = std::make_shared<TransferEventChannel>(16);
    SendOptions opts;
    // The sink given to the send is the same SharedProgress that the reader queries, so an event
    // sent before its bytes were stored would be caught.
    opts.progress = progress;
    opts.events = events;
    opts.hash_cache_config_dir = dir_ / "config";
    // Declared before io, so it is destroyed after it: a reader coroutine still held by the
    // context never outlives the vector it points to.
    std::vector<SeenOnEvent> seen;
    asio::io_context io;
    // Stays empty if the coroutine never finishes, which lets the assertion after io.run() tell
    // "not run" apart from a send that failed.
    std::optional<Result<void>> sent;
    asio::co_spawn(io, send_then_close(items, task(32768, true), backend, opts),
                   [&](std::exception_ptr, Result<void> r) { sent = std::move(r); });
    // Both coroutines are queued before io.run(), which drives them on this one thread. The reader
    // therefore runs only where the send suspends, as a consumer sharing its executor would.
    spawn_detached(io.get_executor(), read_events(events, progress, &seen), "event reader");
    io.run();
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().to_string() : "not run");
    ASSERT_FALSE(seen.empty());
    for (const SeenOnEvent& s : seen) {
      EXPECT_GT(s.bytes, 0u) << s.done << "/" << s.total;
      // When an event says everything is done, the byte count must already be the full total, not
      // one chunk behind.
      if (s.done == s.total) {
        EXPECT_EQ(s.bytes, total);
      }
    }
    EXPECT_EQ(seen.back().done, seen.back().total);
  }
}

TEST_F(SendItemsTest, CompressesOnlyWhenNegotiatedAndWorthIt) {
  struct Case {
    std::vector<std::string> names;
    bool zstd;
    bool expect_compressed;
  };
  // One compressible name is enough to turn compression on for the bundle, as notes.txt does next
  // to photo.JPG. The second case has only incompressible names, and the third has good names but
  // no negotiated zstd.
  for (const Case& c : {Case{{"B/notes.txt", "B/photo.JPG"}, true, true},
                        Case{{"B/photo.JPG", "B/clip.mp4", "B/mytgz"}, true, false},
                        Case{{"B/notes.txt", "B/more.txt"}, false, false}}) {
    SCOPED_TRACE(c.names.front() + (c.zstd ? " zstd" : ""));
    testkit::LogCapture logs("tarnbeck_core=debug");
    std::vector<SendItem> items;
    // The data is compressible in every case, so a refusal to compress can come only from the
    // names or from the missing negotiation.
    for (const auto& n : c.names) items.push_back(write(n, pattern(100000, 3, true)));
    RecordingBackend::Config cfg;
    cfg.zstd = c.zstd;
    cfg.default_chunk = 65536;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    ASSERT_TRUE(send(items, task(65536), backend));
    // The content must match the source whether or not chunks travelled compressed.
    EXPECT_EQ(backend->content(), joined(items));
    EXPECT_EQ(backend->compressed_chunks_ > 0, c.expect_compressed);
    EXPECT_EQ(!logs.matching("zstd chunk compression enabled (negotiated)").empty(),
              c.expect_compressed);
  }
}

TEST_F(SendItemsTest, CompressionRules) {
  std::string text = pattern(100000, 1, true);
  const std::optional<Bytes> packed = compress_chunk(as_bytes(text), "");
  ASSERT_TRUE(packed);
  // The kept form is a whole zstd frame of the input, and no larger than 95 % of it.
  EXPECT_LE(packed->size(), text.size() * 95 / 100);
  std::string unpacked(text.size(), '\0');
  // ZSTD_decompress returns the number of bytes written, or an error code that is far larger than
  // any real size. Comparing with text.size() therefore checks for failure and for a short result
  // in one step.
  EXPECT_EQ(ZSTD_decompress(unpacked.data(), unpacked.size(), packed->data(), packed->size()),
            text.size());
  EXPECT_EQ(unpacked, text);
  // The same text is packed at 100000 bytes but not when cut to 4095, so a chunk's length counts
  // as well as its content.
  EXPECT_FALSE(compress_chunk(as_bytes(text.substr(0, 4095)), ""));
  EXPECT_FALSE(compress_chunk(as_bytes(pattern(100000, 1)), ""));  // random bytes
  // This text was packed above under an empty name, so here the name alone causes the refusal, and
  // its case does not matter.
  EXPECT_FALSE(compress_chunk(as_bytes(text), "a.ZIP"));
  EXPECT_TRUE(has_incompressible_extension("archive.tgz"));
  // The match is on the end of the name and needs no dot, so "mytgz" counts like "archive.tgz".
  EXPECT_TRUE(has_incompressible_extension("mytgz"));
  EXPECT_FALSE(has_incompressible_extension("notes.txt"));
  EXPECT_TRUE(has_incompressible_extension("clip.MKV"));
  EXPECT_TRUE(has_incompressible_extension("clip.m\u212av"));  // KELVIN SIGN lower-cases to k
  // Lower-cased, this name ends in "mk", which is not a listed ending. The match above thus
  // depends on the whole "mkv" and not on the special character.
  EXPECT_FALSE(has_incompressible_extension("clip.m\u212a"));
}

TEST_F(SendItemsTest, ResumeSkipsChunksThePeerHolds) {
  // Ten full chunks and a tail of 100 bytes make 11 chunks, so the resumed send also has to
  // deliver a short last one.
  std::string data = pattern(10 * 65536 + 100, 4);
  auto item = write("big.bin", data);
  RecordingBackend::Config cfg;
  cfg.resume = 4;
  cfg.default_chunk = 65536;
  auto backend = std::make_shared<RecordingBackend>(cfg);
  // The peer already holds chunks 0-3.
  for (std::uint32_t i = 0; i < 4; ++i) {
    backend->chunks_[i] = to_bytes(std::string_view(data).substr(i * 65536, 65536));
  }
  auto sink = std::make_shared<RecordingSink>();
  SendOptions opts;
  opts.progress = sink;
  ASSERT_TRUE(send({item}, task(65536), backend, opts));
  EXPECT_EQ(backend->bulk_total_, 7u);  // 11 chunks, 4 held
  EXPECT_EQ(backend->content(), data);
  auto connecting = std::find_if(sink->updates.begin(), sink->updates.end(),
                                 [](const KvBody& u) { return u.status == "connecting"; });
  // Guards the dereferences below, as find_if returns end() when no "connecting" update was
  // reported.
  ASSERT_NE(connecting, sink->updates.end());
  EXPECT_EQ(connecting->completed_chunks, 4u);
  // Held chunks count as transferred from the start: 4 chunks of 65536 give 262144 bytes before
  // any new data is sent.
  EXPECT_EQ(connecting->bytes_transferred, 4u * 65536);
}

TEST_F(SendItemsTest, ResumeWithCachedChecksumReadsOnlyFromTheResumePoint) {
  std::string data = pattern(6 * 65536, 5);
  auto item = write("big.bin", data);
  SendOptions opts;
  opts.confirmed_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  RecordingBackend::Config cfg;
  cfg.default_chunk = 65536;
  // First run stores the checksum.
  ASSERT_TRUE(send({item}, task(65536), std::make_shared<RecordingBackend>(cfg), opts));

  testkit::LogCapture logs("tarnbeck_core=debug");
  // Set only after the first run, which had to send the whole file to learn its checksum. The
  // second run then starts at chunk 5 of 6.
  cfg.resume = 5;
  auto backend = std::make_shared<RecordingBackend>(cfg);
  for (std::uint32_t i = 0; i < 5; ++i) {
    backend->chunks_[i] = to_bytes(std::string_view(data).substr(i * 65536, 65536));
  }
  ASSERT_TRUE(send({item}, task(65536), backend, opts));
  EXPECT_TRUE(!logs.matching("Sender hash cache matched for t-1").empty());
  // Six chunks with five held leave one to send.
  EXPECT_EQ(backend->bulk_total_, 1u);
  // Only the last chunk goes over the stream, yet the checksum still covers the whole file. The
  // cached value makes this possible without reading the first five chunks again.
  EXPECT_EQ(backend->completed_checksum_, compute_checksum(data));
}

TEST_F(SendItemsTest, PeerHoldingEverythingStillCompletes) {
  std::string data = pattern(3 * 65536, 6);
  auto item = write("x.bin", data);
  for (bool bulk : {true, false}) {
    SCOPED_TRACE(bulk);
    testkit::LogCapture logs("tarnbeck_core=debug");
    RecordingBackend::Config cfg;
    // The resume point equals the chunk count, the highest value that is accepted. Nothing is left
    // to dispatch, but complete must still be called or the receiver would never learn that the
    // transfer is finished.
    cfg.resume = 3;
    cfg.default_chunk = 65536;
    cfg.streaming_bulk = bulk;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    for (std::uint32_t i = 0; i < 3; ++i) {
      backend->chunks_[i] = to_bytes(std::string_view(data).substr(i * 65536, 65536));
    }
    ASSERT_TRUE(send({item}, task(65536), backend));
    EXPECT_EQ(backend->calls_.back(), "complete");
    EXPECT_TRUE(
        !logs.matching("Peer already holds all 3 chunks of t-1; nothing left to send").empty());
  }
}

TEST_F(SendItemsTest, FullSendErrors) {
  auto item = write("x.bin", pattern(5 * 65536, 7));
  {
    RecordingBackend::Config cfg;
    // The file has 5 chunks, so 6 lies past the end. A resume point of 5 would mean that the peer
    // holds everything.
    cfg.resume = 6;
    cfg.default_chunk = 65536;
    auto r = send({item}, task(65536), std::make_shared<RecordingBackend>(cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid resume point 6 for 5 chunks");
  }
  {
    RecordingBackend::Config cfg;
    cfg.default_chunk = 65536;
    // The receiver confirms one frame fewer than it was sent, 4 of 5. The send must treat that as
    // a failure and must not go on to complete.
    cfg.bulk_ack_shortfall = 1;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    auto r = send({item}, task(65536), backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Bulk receiver acknowledged 4/5 frames");
    EXPECT_THAT(backend->calls_, ::testing::Not(::testing::Contains("complete")));
  }
  {
    // A backend without a bulk stream answers with its refusal.
    RecordingBackend::Config cfg;
    cfg.default_chunk = 65536;
    class NoBulk : public RecordingBackend {
     public:
      using RecordingBackend::RecordingBackend;
      asio::awaitable<Result<std::uint32_t>> send_bulk(std::string id, std::uint32_t n,
                                                       BulkChunkQueueReceiver q) override {
        // The qualified name bypasses RecordingBackend's own override and runs the TransferBackend
        // default, whose refusal the test expects as the send's error.
        co_return co_await TransferBackend::send_bulk(std::move(id), n, std::move(q));
      }
    };
    auto r = send({item}, task(65536), std::make_shared<NoBulk>(cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Bulk send not supported by this backend");
  }
}

// A source that changes while it is read ends the send, and the receiver that took its Initiate
// is told with a Cancel; a send that fails otherwise (the receiver's refusal, a network fault
// it may resume after) leaves the receiver's state alone.
TEST_F(SendItemsTest, ASourceThatChangesWhileReadCancelsTheTransferOnTheReceiver) {
  struct Case {
    const char* name;
    std::size_t listed;  // the size the send was given; the file holds 5 chunks
    std::uint32_t bulk_ack_shortfall;
    bool cancelled;
  };
  // The file holds 5 chunks. Listed with 8, the data ends early; listed with 3, there is more than
  // expected; both count as a source change. In the last case the size is right and the receiver
  // acknowledges 4 of 5 frames, so no cancel may follow.
  for (const Case& c : {Case{"cut short", 8 * 65536, 0, true}, Case{"grown", 3 * 65536, 0, true},
                        Case{"unchanged, refused", 5 * 65536, 1, false}}) {
    SCOPED_TRACE(c.name);
    auto item = write("x.bin", pattern(5 * 65536, 7));
    item.size = c.listed;
    RecordingBackend::Config cfg;
    cfg.default_chunk = 65536;
    cfg.bulk_ack_shortfall = c.bulk_ack_shortfall;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    auto r = send({item}, task(65536), backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(is_source_change(r.error()), c.cancelled) << r.error().message;
    // A cancel makes sense only after the receiver has taken the transfer, so the test first
    // confirms that initiate happened.
    EXPECT_THAT(backend->calls_, ::testing::Contains("initiate"));
    // Exact counting catches a second cancel as well as a missing one.
    EXPECT_EQ(std::count(backend->calls_.begin(), backend->calls_.end(),
                         "cancel source changed during transfer"),
              c.cancelled ? 1 : 0)
        << ::testing::PrintToString(backend->calls_);
    EXPECT_THAT(backend->calls_, ::testing::Not(::testing::Contains("complete")));
  }
}

TEST_F(SendItemsTest, NegotiatedChunkSizeReplacesThePlan) {
  testkit::LogCapture logs("tarnbeck_core=debug");
  std::string data = pattern(20 * 65536, 8);
  auto item = write("x.bin", data);
  RecordingBackend::Config cfg;
  cfg.default_chunk = 65536;
  cfg.negotiated = NegotiatedParams{4, 8 * 65536, false};
  auto backend = std::make_shared<RecordingBackend>(cfg);
  ASSERT_TRUE(send({item}, task(4 * 65536), backend));
  // The task plans chunks of 4 * 65536, which would give 5 for this file. The negotiated size is
  // twice that, so 20 / 8 = 2.5 rounds up to 3.
  EXPECT_EQ(backend->bulk_total_, 3u);
  EXPECT_EQ(backend->content(), data);
  // The negotiated chunk is 524288 bytes, half a megabyte, which the whole-number log format
  // prints as 0MB.
  EXPECT_TRUE(!logs.matching("Applying negotiated chunk plan: chunk=0MB, chunks=3").empty());
}

TEST_F(SendItemsTest, OversizedManifestIsRefusedOnTheTunnel) {
  struct Case {
    std::size_t path_len;
    bool ok;
  };
  // The manifest is [{"path":"<p>","size":0},{"path":"B/b","size":0}]: 46 bytes besides <p>.
  for (Case c : {Case{1945600 - 46, true}, Case{1945600 - 46 + 1, false}}) {
    // Only the listed path is long. The file on disk is plain "a", since a file system would not
    // take a name of nearly two million characters.
    std::vector<SendItem> items{SendItem{dir_ / "a", std::string(c.path_len, 'p'), 0},
                                SendItem{dir_ / "b", "B/b", 0}};
    std::ofstream(dir_ / "a").flush();
    std::ofstream(dir_ / "b").flush();
    auto backend = std::make_shared<RecordingBackend>(RecordingBackend::Config{});
    auto r = send(items, task(), backend);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                "manifest too large for Tunnel Initiate: 1945601 bytes exceeds the safe 1945600 "
                "byte limit; use Shuttle for this folder or shorten path names");
    }
  }
}

TEST_F(SendItemsTest, PerChunkDispatchRetriesAndFails) {
  std::string data = pattern(6 * 65536 + 5, 9);
  auto item = write("x.bin", data);
  {
    RecordingBackend::Config cfg;
    cfg.name = "r2";
    cfg.relay = true;
    cfg.streaming_bulk = false;
    cfg.direct_pack = false;
    cfg.default_chunk = 65536;
    // Pairs of chunk index and number of failures: chunk 2 fails three times and succeeds on
    // attempt 4, chunk 5 fails once and succeeds on attempt 2. The other chunks go through the
    // first time, as chunk 0 shows.
    cfg.chunk_failures = {{2, 3}, {5, 1}};
    auto backend = std::make_shared<RecordingBackend>(cfg);
    testkit::LogCapture logs("tarnbeck_core=debug");
    auto sent = send({item}, task(65536), backend);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(backend->content(), data);
    EXPECT_EQ(backend->chunk_attempts_[2], 4);
    EXPECT_EQ(backend->chunk_attempts_[5], 2);
    EXPECT_EQ(backend->chunk_attempts_[0], 1);
    EXPECT_EQ(backend->checksums_, std::set<std::string>{placeholder_checksum()});
    EXPECT_TRUE(!logs.matching("All 7 chunks dispatched").empty());
    EXPECT_TRUE(!logs.matching("Completed (per-chunk) in").empty());
  }
  {
    // Four retryable failures exhaust the schedule; the last error is the result.
    RecordingBackend::Config cfg;
    cfg.streaming_bulk = false;
    cfg.default_chunk = 65536;
    // One failure more than chunk 2 had above. The fourth attempt is the last one, so the chunk
    // fails and the transfer is never completed.
    cfg.chunk_failures = {{1, 4}};
    auto backend = std::make_shared<RecordingBackend>(cfg);
    auto r = send({item}, task(65536), backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "busy 1");
    EXPECT_EQ(backend->chunk_attempts_[1], 4);
    EXPECT_THAT(backend->calls_, ::testing::Not(::testing::Contains("complete")));
  }
  {
    RecordingBackend::Config cfg;
    cfg.streaming_bulk = false;
    cfg.default_chunk = 65536;
    // A permanent failure is not retried, so chunk 3 is attempted once and its error becomes the
    // result.
    cfg.permanent_failure_at = 3;
    auto backend = std::make_shared<RecordingBackend>(cfg);
    testkit::LogCapture logs("tarnbeck_core=debug");
    auto r = send({item}, task(65536), backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "refused");
    EXPECT_EQ(backend->chunk_attempts_[3], 1);
    EXPECT_TRUE(!logs.matching("[SendItems] Chunk 3 failed: refused").empty());
  }
}

TEST_F(SendItemsTest, PerChunkWithOneInFlightAndAResume) {
  std::string data = pattern(5 * 65536, 10);
  auto item = write("x.bin", data);
  RecordingBackend::Config cfg;
  cfg.streaming_bulk = false;
  cfg.default_chunk = 65536;
  cfg.resume = 2;
  auto backend = std::make_shared<RecordingBackend>(cfg);
  for (std::uint32_t i = 0; i < 2; ++i) {
    backend->chunks_[i] = to_bytes(std::string_view(data).substr(i * 65536, 65536));
  }
  SendOptions opts;
  // With one chunk in flight, the next can start only after the previous one has finished, so the
  // send must not depend on a second slot.
  opts.max_concurrent = 1;
  ASSERT_TRUE(send({item}, task(65536), backend, opts));
  EXPECT_EQ(backend->content(), data);
  // count() is used because operator[] would insert an entry for a chunk that was never attempted.
  EXPECT_EQ(backend->chunk_attempts_.count(0), 0u);
  EXPECT_EQ(backend->chunk_attempts_.count(1), 0u);
}

// A chunk that has finished uploading is counted and reported even while the reader is still
// waiting for the next bytes of its source, rather than when the next chunk comes.
TEST_F(SendItemsTest, PerChunkReportsAFinishedChunkWhileTheReaderStillWaits) {
  // A named pipe makes the reader block until the writer supplies data, so the test controls when
  // the source has more bytes.
  const auto fifo = dir_ / "slow.bin";
  if (std::system(("mkfifo '" + fifo.string() + "'").c_str()) != 0) {
    GTEST_SKIP() << "mkfifo is not available";
  }
  const std::string first = pattern(65536, 12);

  // Tells the source's writer when chunk 0 has been reported as done.
  class SignallingSink : public ProgressSink {
   public:
    asio::awaitable<Result<void>> report(KvBody update) override {
      // The sink is called by the send while the writer thread waits on the same flag, so both
      // sides take the mutex. The coroutine has no co_await, so the lock is never held across a
      // suspension.
      std::lock_guard lock(mu);
      if (update.status == "transferring" && update.completed_chunks >= 1) {
        chunk_done = true;
        cv.notify_all();
      }
      co_return ok();
    }
    asio::awaitable<Result<void>> flush() override { co_return ok(); }
    std::mutex mu;
    std::condition_variable cv;
    bool chunk_done = false;
  };
  auto sink = std::make_shared<SignallingSink>();

  // The source delivers one chunk of three and then holds back; once chunk 0 is reported (or a
  // generous bound has passed, so that a sender that never reports cannot hang the test) it
  // ends early, so the send then fails as a source that changed.
  bool reported_while_waiting = false;
  // Opening a pipe for writing blocks until the other end is opened for reading. It needs its own
  // thread, or the test would wait here and never start the send that does the reading.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(first.data(), static_cast<std::streamsize>(first.size()));
    out.flush();
    std::unique_lock lock(sink->mu);
    // The predicate is checked before waiting, so a report that arrived before this point is not
    // missed. When the lambda returns, the stream is closed and the sender sees the end of its
    // source.
    reported_while_waiting =
        sink->cv.wait_for(lock, std::chrono::seconds(60), [&] { return sink->chunk_done; });
  });

  RecordingBackend::Config cfg;
  cfg.streaming_bulk = false;
  cfg.default_chunk = 65536;
  auto backend = std::make_shared<RecordingBackend>(cfg);
  SendOptions opts;
  opts.progress = sink;
  // The item is listed with 196608 bytes, but only 65536 arrive before the pipe closes.
  auto r = send({SendItem{fifo, "slow.bin", 3 * 65536}}, task(65536), backend, opts);
  // The join comes before the flag is read, so the thread's write to it is finished. It also
  // precedes the assertions, because leaving the test with a joinable thread would terminate the
  // program.
  writer.join();
  EXPECT_TRUE(reported_while_waiting);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_source_change(r.error())) << r.error().message;
  EXPECT_EQ(backend->chunk_attempts_[0], 1);
}

TEST_F(SendItemsTest, SealedStreamingSkipsHeldRangesAndBatchesUrls) {
  std::vector<SendItem> items;
  for (int i = 0; i < 4; ++i)
    items.push_back(write("S/f" + std::to_string(i), pattern(25000, 20 + i)));
  std::string expected = joined(items);  // 100000 bytes: 25 frames of 4096
  RecordingBackend::Config cfg;
  cfg.name = "r2";
  cfg.sealed = true;
  cfg.relay = true;
  cfg.streaming_bulk = false;
  cfg.direct_pack = false;
  cfg.final_status = "ready";
  cfg.default_chunk = 4096;
  // The ends are exclusive: {0, 3} means chunks 0, 1 and 2, and {10, 12} means 10 and 11. The
  // resume point of 1 covers chunk 0 again, which counts once, so 5 of 25 are held and 20 are
  // missing.
  cfg.ranges = {{0, 3}, {10, 12}};
  cfg.resume = 1;
  // Two failed uploads still leave the third and last attempt, so the send goes on.
  cfg.early_manifest_failures = 2;
  auto backend = std::make_shared<RecordingBackend>(cfg);
  for (std::uint32_t i : {0u, 1u, 2u, 10u, 11u}) {
    backend->chunks_[i] = to_bytes(std::string_view(expected).substr(i * 4096, 4096));
  }
  testkit::LogCapture logs("tarnbeck_core=debug");
  SendOptions opts;
  opts.max_concurrent = 4;
  ASSERT_TRUE(send(items, task(4096), backend, opts));
  EXPECT_EQ(backend->content(), expected);
  EXPECT_TRUE(
      !logs.matching("Streaming+E2E dispatch (20 missing, 5 resumed, max_concurrent=4)").empty());
  EXPECT_TRUE(
      !logs.matching("Required early manifest upload attempt 2 failed: store unavailable").empty());
  // The 20 missing chunks get their URLs in batches of 8, 8 and 4. Held chunks ask for none,
  // otherwise the batches would add up to 25.
  EXPECT_THAT(backend->url_batches_, ::testing::ElementsAre(8, 8, 4));
  EXPECT_EQ(backend->calls_.back(), "complete");
  EXPECT_TRUE(backend->manifest_.has_value());
}

TEST_F(SendItemsTest, SealedEarlyManifestGivesUpAfterThreeAttempts) {
  auto item = write("x.bin", pattern(10000, 30));
  RecordingBackend::Config cfg;
  cfg.name = "r2";
  cfg.sealed = true;
  cfg.streaming_bulk = false;
  cfg.early_manifest_failures = 3;
  auto backend = std::make_shared<RecordingBackend>(cfg);
  auto r = send({item}, task(), backend);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Early manifest upload failed in E2E mode: store unavailable");

  // The attempts, their waits (1 s, then 3 s, each drawn from [d/2, d]) and their warnings.
  struct Case {
    int failures;
    bool sent;
    std::vector<config::Nanos> waits;
  };
  // Three failures give the same two waits as two failures, because nothing is waited for after
  // the last attempt. With no failure there is no wait.
  for (const Case& c :
       {Case{2, true, {std::chrono::seconds(1), std::chrono::seconds(3)}},
        Case{3, false, {std::chrono::seconds(1), std::chrono::seconds(3)}}, Case{0, true, {}}}) {
    SCOPED_TRACE(c.failures);
    cfg.early_manifest_failures = c.failures;
    auto b = std::make_shared<RecordingBackend>(cfg);
    std::vector<config::Nanos> waits;
    SendOptions opts;
    // Records the full delay it is handed and returns zero, so the schedule can be checked without
    // spending that time.
    opts.retry_jitter_for_testing = [&waits](config::Nanos d) {
      waits.push_back(d);
      return config::Nanos(0);
    };
    testkit::LogCapture logs("tarnbeck_core=debug");
    auto sent = send({item}, task(), b, opts);
    EXPECT_EQ(static_cast<bool>(sent), c.sent);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(std::count(b->calls_.begin(), b->calls_.end(), "upload_early_manifest"),
              std::min(c.failures + 1, 3));
    // Each failed attempt must log its warning exactly once, and an attempt that succeeded or
    // never ran must log none.
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(logs.matching(fmt::format("Required early manifest upload attempt {} failed: store "
                                          "unavailable",
                                          n))
                    .size(),
                n <= c.failures ? 1u : 0u)
          << n;
    }
  }
}

TEST_F(SendItemsTest, StreamingOnABackendWithoutItFailsAfterOneAttempt) {
  auto item = write("x.bin", pattern(10000, 31));
  RecordingBackend::Config cfg;
  // Sealing a file that is not empty keeps it off the fast path and leads the send to
  // send_streaming.
  cfg.sealed = true;
  class NoStreaming : public RecordingBackend {
   public:
    using RecordingBackend::RecordingBackend;
    asio::awaitable<ChunkResult<std::uint64_t>> send_streaming(std::string id, std::uint32_t i,
                                                               std::uint32_t cs,
                                                               std::vector<FileSegment> s,
                                                               std::uint64_t n) override {
      // Counted before the base class refuses, so refused calls are included in the total.
      ++attempts;
      co_return co_await TransferBackend::send_streaming(std::move(id), i, cs, std::move(s), n);
    }
    std::atomic<int> attempts{0};
  };
  auto backend = std::make_shared<NoStreaming>(cfg);
  auto r = send({item}, task(), backend);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Streaming send not supported by this backend");
  // The refusal is final, so the chunk is not tried again as a busy one would be.
  EXPECT_EQ(backend->attempts.load(), 1);
}

TEST(FormatElapsed, UsesTheLargestFittingUnit) {
  using namespace std::chrono;
  // The fraction keeps its significant digits and drops trailing zeros: 1234567000 ns prints as
  // 1.234567s, and 250500 µs, below one second, as 250.5ms.
  EXPECT_EQ(format_elapsed(nanoseconds(1'234'567'000)), "1.234567s");
  EXPECT_EQ(format_elapsed(microseconds(250'500)), "250.5ms");
  EXPECT_EQ(format_elapsed(nanoseconds(12'000)), "12\u00b5s");
  EXPECT_EQ(format_elapsed(nanoseconds(7)), "7ns");
}

}  // namespace
}  // namespace tarnbeck::transfer
