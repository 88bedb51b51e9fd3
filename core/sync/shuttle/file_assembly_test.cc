/*
 * Drives assemble_received_file, the receive checkpoints and the chunk spool against files in a
 * temporary directory and an on-disk chunk index. The fixture's context() and job() describe one
 * transfer of six small chunks, and run() takes it to its end on a private io_context while the
 * store's maps decide what a fetch answers. An interrupted transfer is played by letting one chunk
 * id fail and then running the same job again over the same root and index. The spool tests need
 * no fixture and check names, slices and clean-up directly.
 */
#include "core/sync/shuttle/file_assembly.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <map>
#include <set>

#include "core/base/async/test_util.h"
#include "platform/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The chunk store the tests fetch from: what each id holds, which ids fail and with what.
struct Store {
  // Must hold every requested id that neither of the other two maps answers: serve looks it up
  // with at(), which throws for an unknown id.
  std::map<std::string, std::string> chunks;
  std::map<std::string, CachedSlice> spooled;
  std::map<std::string, std::string> failures;
  // The ids in the order they were asked for, failed ones included, since serve notes the id
  // before it decides on an answer.
  std::vector<std::string> fetched;
};

// A failure wins over a spooled slice, and a spooled slice over the plain text, so a test can
// override one id without taking it out of chunks. The id is a by-value parameter because the
// coroutine frame must own it across suspension; the store is only pointed to and must outlive the
// run.
asio::awaitable<Result<ChunkBody>> serve(Store* store, std::string id) {
  store->fetched.push_back(id);
  if (auto f = store->failures.find(id); f != store->failures.end()) {
    co_return Error(Errc::kUnavailable, f->second);
  }
  if (auto s = store->spooled.find(id); s != store->spooled.end()) co_return ChunkBody{s->second};
  const std::string& text = store->chunks.at(id);
  FetchedChunk chunk{id, Bytes(text.begin(), text.end()), std::nullopt};
  co_return ChunkBody{std::move(chunk)};
}

// The content is c0 to c5, 100 to 105 bytes long and filled with 'a' to 'f', 615 bytes in all. The
// lengths differ so that a byte count tells how many chunks were written, and the letters differ
// so that a swapped order shows up in the file.
class FileAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "dest";
    fs::create_directories(root_);
    auto idx = ChunkIndex::open_chunk_index(tmp_ / "idx.sqlite");
    ASSERT_TRUE(idx);
    index_ = *idx;
    for (int i = 0; i < 6; ++i) {
      const std::string id = "c" + std::to_string(i);
      store_.chunks[id] = std::string(100 + i, static_cast<char>('a' + i));
      ids_.push_back(id);
      content_ += store_.chunks[id];
    }
  }

  AssemblyContext context() {
    AssemblyContext ctx;
    ctx.root = root_;
    ctx.index = index_.get();
    ctx.pair_id = "p7";
    ctx.peer_id = "A";
    ctx.version = 9;
    // Lets up to three fetches overlap, which exercises the ordering of the writes. Tests that
    // need to know exactly which chunk was checkpointed last set the window to 1.
    ctx.window = 3;
    ctx.fetch = [store = &store_](std::string id) { return serve(store, std::move(id)); };
    ctx.checkpoint_bytes = 1;  // a checkpoint after every chunk
    return ctx;
  }

  FileJob job(std::string path = "dir/big.bin") {
    CasFile e;
    e.size = content_.size();
    // The odd 123 ms at the end shows whether the part of the time below one second survives.
    e.mtime_ms = 1'600'000'000'123;
    e.chunks = ids_;
    return FileJob{std::move(path), e};
  }

  // Each call has its own io_context, so two runs in one test share nothing but the disk, the
  // index and the store, much as two runs of a program would. io.run() returns once no work is
  // left, and only then is the result taken out.
  Result<AssembledFile> run(const AssemblyContext& ctx, FileJob j) {
    asio::io_context io;
    auto out = testkit::start(io, assemble_received_file(ctx, std::move(j)));
    io.run();
    return std::move(**out);
  }

  // Searches recursively because the temporary file lies beside its destination, which may be in a
  // subdirectory such as dir/.
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      if (is_receive_temp_name(e.path().filename().string())) out.push_back(e.path().string());
    }
    return out;
  }

  testkit::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<ChunkIndex> index_;
  Store store_;
  std::vector<std::string> ids_;
  std::string content_;
};

TEST_F(FileAssemblyTest, WritesChunksInOrderFromMemoryAndSpoolAndSetsTheTime) {
  fs::create_directories(tmp_ / "spool");
  // The two bytes "xx" in front of the chunk match the slice's offset of 2; a copy that ignored
  // the offset would carry them into the assembled file.
  std::ofstream(tmp_ / "spool" / "c2.cache", std::ios::binary) << "xx" << store_.chunks["c2"];
  store_.spooled["c2"] = CachedSlice{tmp_ / "spool" / "c2.cache", 2, store_.chunks["c2"].size()};
  auto r = run(context(), job());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(slurp(root_ / "dir" / "big.bin"), content_);
  EXPECT_EQ(r->chunks_fetched, 5u) << "the spooled chunk is not counted as fetched here";
  EXPECT_EQ(r->resumed_bytes, 0u);
  auto info = platform::ConfinedDir::open(root_ / "dir")->entry_status("big.bin");
  ASSERT_TRUE(info);
  // 1'600'000'000'123 ms splits into 1'600'000'000 whole seconds and 123 ms, which is 123'000'000
  // ns.
  EXPECT_EQ(info->mtime_sec, 1'600'000'000);
  EXPECT_EQ(info->mtime_nsec, 123'000'000u);
  // The dereference opens the Result, so the value tested is the optional inside it: no row is
  // left once the file is complete.
  EXPECT_FALSE(*index_->load_receive_checkpoint("p7", "A", "dir/big.bin"));
  EXPECT_TRUE(temp_files().empty());

  // A default entry has no chunks, so nothing is fetched, yet the file must still come into being
  // with zero bytes.
  FileJob empty{"empty.txt", CasFile{}};
  auto e = run(context(), empty);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_TRUE(fs::exists(root_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(root_ / "empty.txt"), 0u);
}

TEST_F(FileAssemblyTest, AnInterruptedFileResumesAfterItsLastCheckpoint) {
  store_.failures["c3"] = "TarnBeck transfer network error: connection reset";
  auto ctx = context();
  // With one fetch at a time, c0 to c2 are written and checkpointed before c3 fails, which fixes
  // the checkpoint the test expects.
  ctx.window = 1;
  auto first = run(ctx, job());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string().rfind("apply dir/big.bin: ", 0), 0u);
  auto cp = index_->load_receive_checkpoint("p7", "A", "dir/big.bin");
  ASSERT_TRUE(cp && *cp);
  // Indexes count from 0, so 3 means that c0, c1 and c2 are done and c3 comes next.
  EXPECT_EQ((*cp)->next_chunk_index, 3u);
  const std::uint64_t prefix = 100 + 101 + 102;
  EXPECT_EQ((*cp)->bytes_written, prefix);
  ASSERT_EQ(temp_files().size(), 1u);
  EXPECT_EQ(fs::file_size(temp_files()[0]), prefix);
  // Bytes written after the checkpoint (a killed run) are cut off before the resume.
  std::ofstream(temp_files()[0], std::ios::binary | std::ios::app) << "junk";

  store_.failures.clear();
  // Cleared so that the list below shows the second run's requests alone.
  store_.fetched.clear();
  testkit::LogCapture logs;
  auto second = run(ctx, job());
  ASSERT_TRUE(second) << second.error().to_string();
  // c0 to c2 are missing from the list, which proves that their 303 bytes were taken from the
  // temporary file.
  EXPECT_EQ(store_.fetched, (std::vector<std::string>{"c3", "c4", "c5"}));
  EXPECT_EQ(second->resumed_bytes, prefix);
  EXPECT_EQ(slurp(root_ / "dir" / "big.bin"), content_);
  EXPECT_EQ(
      logs.matching("[Shuttle] resuming pair=p7 peer=A v=9 path=dir/big.bin chunk=3 bytes=303")
          .size(),
      1u);
  EXPECT_FALSE(*index_->load_receive_checkpoint("p7", "A", "dir/big.bin"));
}

// Every case interrupts the file at c3, spoils either the checkpoint row or the temporary file,
// and expects the next run to fetch all six chunks again rather than to fail or to keep the bad
// prefix.
TEST_F(FileAssemblyTest, CheckpointsThatNoLongerMatchStartTheFileOver) {
  struct Case {
    const char* name;
    std::function<void(ReceiveCheckpoint&, const fs::path& tmp)> spoil;
  };
  const std::vector<Case> cases{
      {"prefix bytes changed",
       [](ReceiveCheckpoint&, const fs::path& tmp) {
         // Opening with in and out together keeps the existing bytes, where out alone would empty
         // the file. Byte 5 lies in c0, so an 'a' becomes 'Z' while the length stays 303, and only
         // a comparison of the content can notice it.
         std::fstream f(tmp, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5);
         f << 'Z';
       }},
      {"file shorter than the checkpoint",
       [](ReceiveCheckpoint&, const fs::path& tmp) { fs::resize_file(tmp, 10); }},
      {"another destination root",
       [](ReceiveCheckpoint& cp, const fs::path&) { cp.dest_root = "/elsewhere"; }},
      {"another manifest version",
       [](ReceiveCheckpoint& cp, const fs::path&) { cp.manifest_version = 8; }},
  };
  // The cases share one root and index, so from the second case on the destination already exists
  // and has to be replaced by the rename.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.failures = {{"c3", "TarnBeck transfer network error: reset"}};
    auto ctx = context();
    ctx.window = 1;
    ASSERT_FALSE(run(ctx, job()));
    // The first dereference opens the Result, the second the optional. cp is a copy, so a change
    // made by spoil reaches the index only through the save below.
    auto cp = **index_->load_receive_checkpoint("p7", "A", "dir/big.bin");
    c.spoil(cp, cp.tmp_path);
    ASSERT_TRUE(index_->save_receive_checkpoint(cp));
    store_.failures.clear();
    store_.fetched.clear();
    auto r = run(ctx, job());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(store_.fetched.size(), 6u);
    EXPECT_EQ(r->resumed_bytes, 0u);
    EXPECT_EQ(slurp(root_ / "dir" / "big.bin"), content_);
    EXPECT_TRUE(temp_files().empty());
  }
}

TEST_F(FileAssemblyTest, BadChunkDataDropsTheCheckpointAndTheTemporaryFile) {
  // serve gives every failure the same error code, so the wording alone separates bad chunk data
  // from a network fault. By the time c4 fails, c0 to c3 have been checkpointed, so there is a row
  // and a file to drop.
  store_.failures["c4"] = "chunk hash mismatch: expected c4, got ff";
  auto ctx = context();
  ctx.window = 1;
  auto r = run(ctx, job());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_chunk_data_error(r.error()));
  EXPECT_FALSE(*index_->load_receive_checkpoint("p7", "A", "dir/big.bin"));
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(root_ / "dir" / "big.bin"));

  for (const char* text : {"chunk GET failed for x: 404 Not Found", "decrypt chunk x: bad tag",
                           "chunk GET failed for x: 403 Forbidden"}) {
    EXPECT_TRUE(is_chunk_data_error(Error(Errc::kIo, text))) << text;
  }
  // A network fault says nothing against the bytes already received, so it must not count as bad
  // data; otherwise each dropped connection would throw away the checkpoint.
  EXPECT_FALSE(is_chunk_data_error(
      Error(Errc::kIo, "[code:relay_unreachable] Unable to reach the TarnBeck transfer network.")));
}

TEST_F(FileAssemblyTest, NeverWritesThroughLinksOrOutsideTheRoot) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "keep";
  // A link planted at the temporary name is removed, not written through.
  FileJob j = job("f.bin");
  // The version, path, size and chunk ids must equal those of the run below. With any other value
  // the link would sit at a name the run doesn't use, and the test would pass without testing
  // anything.
  const std::string fp = file_fingerprint(9, "f.bin", j.entry.size, j.entry.chunks);
  fs::create_symlink(outside / "victim", root_ / *temp_name_for("f.bin", fp, root_ / "f.bin"));
  auto r = run(context(), j);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(slurp(outside / "victim"), "keep");
  EXPECT_EQ(slurp(root_ / "f.bin"), content_);
  // A directory link on the way is refused.
  fs::create_directory_symlink(outside, root_ / "via");
  EXPECT_FALSE(run(context(), job("via/x.bin")));
  EXPECT_FALSE(fs::exists(outside / "x.bin"));
  // A path leaving the root is refused before anything is written.
  auto up = run(context(), job("../x.bin"));
  ASSERT_FALSE(up);
  // Looks for a part of the text because the error opens with "apply ../x.bin: ".
  EXPECT_NE(up.error().to_string().find("invalid manifest path ../x.bin"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ / "x.bin"));
}

TEST(ReceiveSpoolTest, NamesFingerprintsAndSlices) {
  testkit::TempDir tmp;
  // Only the first 12 of the fingerprint's 16 characters go into the name.
  EXPECT_EQ(*temp_name_for("report.pdf", "0123456789abcdef", tmp / "report.pdf"),
            ".report.pdf.tarnbeck-sync-0123456789ab.tarnbeck-tmp");
  auto bad = temp_name_for("..", "0123456789abcdef", tmp / "..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid destination file name for " + (tmp / "..").string());

  // Version and size as 8 bytes little-endian around the path, then the ids.
  Blake3Hasher h;
  const std::uint8_t v[8] = {7, 0, 0, 0, 0, 0, 0, 0};
  // Least significant byte first: 3 + 1 * 256 = 259, the size passed below.
  const std::uint8_t s[8] = {3, 1, 0, 0, 0, 0, 0, 0};
  h.update(std::span<const std::uint8_t>(v));
  h.update("a/b");
  h.update(std::span<const std::uint8_t>(s));
  // The ids follow one another without a separator, so hashing "c1c2" in one update equals hashing
  // "c1" and then "c2".
  h.update("c1c2");
  EXPECT_EQ(file_fingerprint(7, "a/b", 259, {"c1", "c2"}), blake3_hex(h.finalize()));

  // Declared outside the block so that the path can still be checked after the spool's destructor
  // has run.
  fs::path spool_path;
  {
    auto spool = ChunkSpool::create_chunk_staging_dir(tmp.path());
    ASSERT_TRUE(spool) << spool.error().to_string();
    spool_path = spool->path();
    const std::string name = spool_path.filename().string();
    EXPECT_TRUE(name.starts_with(".tarnbeck-shuttle-chunks.") && name.ends_with(".tarnbeck-tmp"));
    // Six characters stand between the prefix and the 13 of ".tarnbeck-tmp".
    EXPECT_EQ(name.size(), std::string(".tarnbeck-shuttle-chunks.").size() + 6 + 13);
    const std::string data = "0123456789";
    auto slice = spool->write(
        "c.cache", std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    ASSERT_TRUE(slice);
    // A repeated chunk's cache file written again holds the new content alone.
    const std::string shorter = "abc";
    auto rewritten = spool->write(
        "c.cache", std::span(reinterpret_cast<const std::uint8_t*>(shorter.data()), 3));
    ASSERT_TRUE(rewritten) << rewritten.error().to_string();
    EXPECT_EQ(*rewritten, (CachedSlice{slice->path, 0, 3}));
    EXPECT_EQ(platform::read_file(slice->path).value_or("<missing>"), shorter);
    // Brings back the ten-byte content that the slice checks below count on.
    slice = spool->write(
        "c.cache", std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    ASSERT_TRUE(slice);
    // A slice reaching past the end of its file is reported with what was copied.
    auto dir = platform::ConfinedDir::open(tmp.path());
    auto out = dir->create_file("out");
    Blake3Hasher hasher;
    // From offset 4 a ten-byte file has 6 bytes left, while the slice asks for 10, hence "6 of 10"
    // in the error.
    CachedSlice longer{slice->path, 4, 10};
    auto copied = copy_cached_slice(*out, longer, "cid", tmp / "out", hasher);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().to_string(),
              "cached shuttle chunk cid truncated at 6 of 10 bytes in " + slice->path.string());
    // A slice of length zero is no truncation: it succeeds with 0 bytes copied.
    CachedSlice empty{slice->path, 3, 0};
    EXPECT_EQ(*copy_cached_slice(*out, empty, "cid", tmp / "out", hasher), 0u);

    // A micro-pack's chunks lie back to back in its own cache file, named by the BLAKE3 of the
    // pack id; spooling the same pack again truncates and rewrites that file.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    const fs::path cache = spool_path / ("pack-" + blake3_hex(blake3("p1")) + ".cache");
    EXPECT_EQ(pack_cache_name("p1"), cache.filename().string());
    // Pieces of 4 and 6 bytes give slices at offsets 0 and 4, each starting where the one before
    // it ends.
    auto pack = spool->spool_micro_pack("p1", {bytes.subspan(0, 4), bytes.subspan(4)});
    ASSERT_TRUE(pack) << pack.error().to_string();
    EXPECT_EQ(*pack, (std::vector<CachedSlice>{{cache, 0, 4}, {cache, 4, 6}}));
    auto again = spool->spool_micro_pack("p1", {bytes.subspan(6)});
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, (std::vector<CachedSlice>{{cache, 0, 4}}));
    EXPECT_EQ(platform::read_file(cache).value_or("<missing>"), data.substr(6));
    // A link at a cache file's name is never written through.
    const fs::path outside = tmp / "outside";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, spool_path / pack_cache_name("p2"));
    auto linked = spool->spool_micro_pack("p2", {bytes});
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().to_string().starts_with(
        "create micro-pack cache " + (spool_path / pack_cache_name("p2")).string()))
        << linked.error().to_string();
    EXPECT_EQ(platform::read_file(outside).value_or("<missing>"), "keep");
  }
  EXPECT_FALSE(fs::exists(spool_path)) << "the spool goes with the run";
}

// The arguments are the current root, the root recorded with the file and the recorded path. Each
// call but the last breaks one guard and must leave its file alone; the last one meets them all
// and removes the file that the first call spared, which shows that the guard alone had kept it.
TEST(ReceiveSpoolTest, StaleTemporaryFilesAreRemovedOnlyWhenEveryGuardHolds) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "d");
  const std::string good = ".f.tarnbeck-sync-0123456789ab.tarnbeck-tmp";
  auto make = [](const fs::path& p) { std::ofstream(p) << "x"; };
  make(root / "d" / good);
  make(root / "d" / "plain.txt");
  // Carries a valid temporary name, so in the calls that aim at it the name check cannot be what
  // keeps it.
  make(tmp / good);
  remove_stale_temp_file(root, (tmp / "other").string(), (root / "d" / good).string());
  EXPECT_TRUE(fs::exists(root / "d" / good)) << "recorded under another root";
  remove_stale_temp_file(root, root.string(), (root / "d" / "plain.txt").string());
  EXPECT_TRUE(fs::exists(root / "d" / "plain.txt")) << "not a temporary name";
  remove_stale_temp_file(root, root.string(), (tmp / good).string());
  EXPECT_TRUE(fs::exists(tmp / good)) << "outside the root";
  // As text the path begins with the root, but d/../.. climbs to the directory above it.
  remove_stale_temp_file(root, root.string(), (root / "d" / ".." / ".." / good).string());
  EXPECT_TRUE(fs::exists(tmp / good)) << "outside the root by '..'";
  // The link leads out of the root without any '..', so a check of the path's text alone would let
  // it through.
  fs::create_directory_symlink(tmp.path(), root / "link");
  remove_stale_temp_file(root, root.string(), (root / "link" / good).string());
  EXPECT_TRUE(fs::exists(tmp / good)) << "through a link";
  remove_stale_temp_file(root, root.string(), (root / "d" / good).string());
  EXPECT_FALSE(fs::exists(root / "d" / good));
}

}  // namespace
}  // namespace tarnbeck::shuttle
