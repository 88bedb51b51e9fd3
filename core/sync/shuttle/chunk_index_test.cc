/*
 * Exercises the chunk index against real SQLite files in temporary directories, checking results
 * through its public calls and, where those cannot show the effect, from outside. A raw second
 * connection plants tables in an older shape before opening and rewrites timestamps afterwards,
 * while the sqlite3 command-line tool reads back schema and stored times. The fixture supplies the
 * database path, and opening happens inside a test body, so a test can prepare the file first.
 * Tests that need no database, for parsing the time-to-live and building the path, stand outside
 * the fixture.
 */
#include "core/sync/shuttle/chunk_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

#include "core/base/clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

namespace fs = std::filesystem;

// Returns what the command wrote to standard output, collected in pieces of up to 255 characters.
// The exit status is dropped and a failed popen gives an empty string, so a caller should expect
// some text to be present before trusting that other text is absent.
std::string run(const std::string& cmd) {
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

// A second, raw connection for setting up old files and ageing rows.
void raw_sql(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion needs a function returning void, and it leaves only this helper: the calling
  // test runs on after a failed open.
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  // SQLite allocates the message, so it must be released with sqlite3_free, which accepts the null
  // left by a successful run.
  sqlite3_free(msg);
  sqlite3_close(db);
}

// GoogleTest builds a new fixture object per test, so rows and settings never carry over from one
// test to the next.
class ChunkIndexTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChunkIndex> open() {
    auto idx = ChunkIndex::open_chunk_index(path_);
    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // recorded here and handed back as null. The error text is evaluated only on failure, when
    // there is an error to read.
    EXPECT_TRUE(idx) << idx.error().to_string();
    return idx ? *idx : nullptr;
  }
  testkit::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path path_ = dir_ / "idx.sqlite";
};

TEST_F(ChunkIndexTest, CreatesTheSevenTablesAndDropsTheLegacyOne) {
  // The old file must exist before the index opens it. Its published_manifests has no fingerprint
  // column and its source_root_state no column for the root path, so opening has to add both while
  // keeping the rows already there.
  raw_sql(
      path_,
      "CREATE TABLE known_chunks (hash TEXT PRIMARY KEY);"
      "INSERT INTO known_chunks VALUES ('" +
          std::string(64, 'a') +
          "');"
          "CREATE TABLE published_manifests (sync_pair_id TEXT NOT NULL, endpoint_id TEXT NOT "
          "NULL, "
          "version INTEGER NOT NULL, published_at_ms INTEGER NOT NULL DEFAULT 0, "
          "PRIMARY KEY (sync_pair_id, endpoint_id));"
          "INSERT INTO published_manifests (sync_pair_id, endpoint_id, version) VALUES ('p', 'e', "
          "5);"
          "CREATE TABLE source_root_state (sync_pair_id TEXT NOT NULL, endpoint_id TEXT NOT NULL, "
          "is_mount INTEGER NOT NULL, updated_ms INTEGER NOT NULL DEFAULT 0, "
          "PRIMARY KEY (sync_pair_id, endpoint_id));"
          "INSERT INTO source_root_state (sync_pair_id, endpoint_id, is_mount) VALUES ('p', 'e', "
          "1);");
  auto idx = open();
  ASSERT_TRUE(idx);
  const std::string tables = run("sqlite3 '" + path_.string() + "' .tables");
  for (const char* t : {"pair_chunks", "pair_packs", "applied_manifests", "published_manifests",
                        "manifest_cache", "receive_checkpoints", "source_root_state"}) {
    EXPECT_NE(tables.find(t), std::string::npos) << t << " in " << tables;
  }
  // "pair_chunks" does not contain this name, so a match could only be the legacy table. The loop
  // above has already shown that the tool produced output, without which this check would pass on
  // an empty string.
  EXPECT_EQ(tables.find("known_chunks"), std::string::npos) << tables;
  EXPECT_FALSE(*idx->is_chunk_known("p", std::string(64, 'a')));
  // Migrated columns: old rows read NULL there.
  EXPECT_EQ(*idx->published_version("p", "e"), 5u);
  EXPECT_EQ(*idx->published_fingerprint("p", "e"), std::nullopt);
  // The migrated row says is_mount = 1 but holds no root path, so it matches no root and reads as
  // absent until the save below supplies one.
  EXPECT_EQ(*idx->source_root_is_mount("p", "e", "/src"), std::nullopt);
  ASSERT_TRUE(idx->save_source_root_state("p", "e", "/src", true));
  EXPECT_EQ(*idx->source_root_is_mount("p", "e", "/src"), std::optional<bool>(true));
  // Opening again changes nothing.
  idx.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->published_version("p", "e"), 5u);
}

TEST(ChunkIndexTtlTest, OnlyPositiveIntegersAreAccepted) {
  const std::pair<const char*, std::optional<std::int64_t>> parses[] = {
      {"60", 60},
      {"+60", 60},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"5s", std::nullopt},
      {" 60", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // The last text, twenty nines, is about 10^20 and exceeds the 64-bit limit of about 9.2 * 10^18.
  // "5s" and " 60" show that neither trailing nor leading characters are skipped.
  for (const auto& [text, want] : parses) EXPECT_EQ(parse_index_ttl(text), want) << text;

  testkit::LogCapture log;
  const auto env = [](std::optional<std::string> v) {
    std::map<std::string, std::string, std::less<>> vars;
    if (v) vars.emplace("TARNBECK_SYNC_INDEX_TTL_SECS", *v);
    return config::env_from_map(std::move(vars));
  };
  EXPECT_EQ(index_ttl_secs_from(env(std::nullopt)), 432000);
  EXPECT_EQ(index_ttl_secs_from(env("+60")), 60);
  // Must come before the "abc" call, whose warning contains this same text. At this point only the
  // unset and the accepted value have been read, and both are silent.
  EXPECT_TRUE(log.matching("TARNBECK_SYNC_INDEX_TTL_SECS").empty());
  EXPECT_EQ(index_ttl_secs_from(env("abc")), 432000);
  EXPECT_EQ(log.matching("TARNBECK_SYNC_INDEX_TTL_SECS=abc is not a positive integer — using "
                         "default 432000s")
                .size(),
            1u);
}

TEST_F(ChunkIndexTest, KnownChunksExpireAfterTheTimeToLiveAndReturnWhenRecordedAgain) {
  auto idx = open();
  idx->set_ttl_secs_for_testing(60);
  const std::string h = std::string(64, 'b');
  ASSERT_TRUE(idx->record_chunk("p", h, 100));
  EXPECT_TRUE(*idx->is_chunk_known("p", h));
  EXPECT_FALSE(*idx->is_chunk_known("other-pair", h));
  // Ages the row instead of sleeping: 61,000 ms old against a limit of 60 s puts it one second
  // past expiry. Recording the chunk again renews first_seen_ms, so despite its name the column
  // holds the latest recording.
  const std::string age =
      "UPDATE pair_chunks SET first_seen_ms = " + std::to_string(unix_millis_now() - 61'000);
  raw_sql(path_, age);
  EXPECT_FALSE(*idx->is_chunk_known("p", h));
  ASSERT_TRUE(idx->record_chunk("p", h, 100));
  EXPECT_TRUE(*idx->is_chunk_known("p", h));
}

TEST_F(ChunkIndexTest, ForgettingDeletesInBatchesOfFiveHundred) {
  auto idx = open();
  std::vector<std::string> hashes;
  for (int i = 0; i < 1201; ++i) {
    // Zero-padded to 64 hex digits, giving 1201 distinct ids of equal length. That count fills two
    // batches of 500 and leaves a partial one of 201.
    hashes.push_back(fmt::format("{:064x}", i));
    ASSERT_TRUE(idx->record_chunk("p", hashes.back(), 1));
  }
  ASSERT_TRUE(idx->record_chunk("q", hashes[0], 1));
  std::vector<std::string> statements;
  // Installed after the inserts so that only the deletes are collected. An empty list must run no
  // statement at all, and the full one exactly three, which also rules out a surrounding BEGIN and
  // COMMIT.
  idx->set_statement_trace_for_testing([&](std::string_view s) { statements.emplace_back(s); });
  ASSERT_TRUE(idx->forget_chunks("p", {}));
  EXPECT_TRUE(statements.empty());
  ASSERT_TRUE(idx->forget_chunks("p", hashes));
  ASSERT_EQ(statements.size(), 3u);
  const std::size_t want[] = {500, 500, 201};
  for (std::size_t i = 0; i < 3; ++i) {
    // One placeholder more than the ids, for the pair: 501, 501 and 202.
    EXPECT_EQ(std::count(statements[i].begin(), statements[i].end(), '?'), want[i] + 1);
    EXPECT_EQ(statements[i].find("DELETE FROM pair_chunks WHERE sync_pair_id = ? AND hash IN (?,?"),
              0u);
  }
  // The sink refers to a local vector that is destroyed before idx, being declared after it, so it
  // is removed once the counts are checked.
  idx->set_statement_trace_for_testing(nullptr);
  EXPECT_TRUE(idx->list_chunk_hashes("p")->empty());
  EXPECT_EQ(*idx->list_chunk_hashes("q"), std::vector<std::string>{hashes[0]});

  ASSERT_TRUE(idx->record_pack("p", hashes[1], 10));
  ASSERT_TRUE(idx->record_pack("p", hashes[2], 10));
  // The subspan holds hashes[1] alone, so the pack named by hashes[2] must survive.
  ASSERT_TRUE(idx->forget_packs("p", std::span(hashes).subspan(1, 1)));
  EXPECT_EQ(*idx->list_pack_ids("p"), std::vector<std::string>{hashes[2]});
  ASSERT_TRUE(idx->clear_pair_chunks("q"));
  EXPECT_TRUE(idx->list_chunk_hashes("q")->empty());
  EXPECT_EQ(idx->list_pack_ids("p")->size(), 1u);
}

TEST_F(ChunkIndexTest, ValuesAreBoundNeverSpliced) {
  auto idx = open();
  const std::string hostile = "p' OR '1'='1'); DROP TABLE pair_chunks; --";
  ASSERT_TRUE(idx->record_chunk(hostile, "h'\"", 1));
  ASSERT_TRUE(idx->record_chunk("p", "h", 1));
  EXPECT_EQ(*idx->list_chunk_hashes(hostile), std::vector<std::string>{"h'\""});
  // Pasted between quotes, this id would turn the condition into one that is true for any row.
  // Bound, it is a plain string equal to no stored hash, so the delete succeeds and removes
  // nothing.
  ASSERT_TRUE(idx->forget_chunks(hostile, std::vector<std::string>{"x' OR '1'='1"}));
  EXPECT_EQ(idx->list_chunk_hashes("p")->size(), 1u);
  EXPECT_EQ(idx->list_chunk_hashes(hostile)->size(), 1u);
}

TEST_F(ChunkIndexTest, PublishedVersionsOnlyRise) {
  auto idx = open();
  const std::uint64_t now = 1'800'000'000'000;
  EXPECT_EQ(*idx->chunk_index_helper("p", "e", now), now);
  ASSERT_TRUE(idx->record_published_manifest("p", "e", now, std::string_view("fp1")));
  // The clock has not moved since the last publication, so max(now, now + 1) picks the successor
  // and the version still rises.
  EXPECT_EQ(*idx->chunk_index_helper("p", "e", now), now + 1);
  // Same version without a fingerprint keeps it; an older one changes neither.
  ASSERT_TRUE(idx->record_published_version("p", "e", now));
  EXPECT_EQ(*idx->published_fingerprint("p", "e"), std::optional<std::string>("fp1"));
  ASSERT_TRUE(idx->record_published_manifest("p", "e", now - 5, std::string_view("old")));
  EXPECT_EQ(*idx->published_version("p", "e"), now);
  EXPECT_EQ(*idx->published_fingerprint("p", "e"), std::optional<std::string>("fp1"));
  ASSERT_TRUE(idx->record_published_manifest("p", "e", now + 9, std::string_view("fp2")));
  EXPECT_EQ(*idx->published_fingerprint("p", "e"), std::optional<std::string>("fp2"));
  EXPECT_TRUE(idx->published_at_ms("p", "e")->has_value());
  EXPECT_FALSE(idx->published_at_ms("p", "x")->has_value());

  ASSERT_TRUE(idx->cache_manifest("p", "e", "published", "{}"));
  ASSERT_TRUE(idx->cache_manifest("p", "e", "published", "{\"a\":1}"));
  EXPECT_EQ(*idx->cached_manifest("p", "e", "published"), std::optional<std::string>("{\"a\":1}"));
  EXPECT_EQ(*idx->cached_manifest("p", "e", "applied"), std::nullopt);

  // 2^63 is one more than SQLite's largest integer. The empty list afterwards shows that the
  // refusal left no row.
  auto big = idx->record_pack("p", "k", std::uint64_t{1} << 63);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "micro-pack size exceeds SQLite INTEGER");
  EXPECT_TRUE(idx->list_pack_ids("p")->empty());
}

TEST_F(ChunkIndexTest, AppliedManifestAndCursorMoveTogetherAndForwardOnly) {
  auto idx = open();
  ASSERT_TRUE(idx->commit_applied_manifest("p", "peer", 10, "v10"));
  // An older version reports success, so only the reads below reveal that neither the cursor nor
  // the manifest moved.
  ASSERT_TRUE(idx->commit_applied_manifest("p", "peer", 9, "v9"));
  EXPECT_EQ(*idx->applied_manifest_version("p", "peer"), 10u);
  EXPECT_EQ(*idx->cached_manifest("p", "peer", "applied"), std::optional<std::string>("v10"));
  // An equal version is not stale: it replaces the stored manifest.
  ASSERT_TRUE(idx->commit_applied_manifest("p", "peer", 10, "v10b"));
  EXPECT_EQ(*idx->cached_manifest("p", "peer", "applied"), std::optional<std::string>("v10b"));
  auto huge = idx->commit_applied_manifest("p", "peer", std::uint64_t{1} << 63, "x");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), "applied manifest version exceeds SQLite INTEGER");
}

TEST_F(ChunkIndexTest, ReceiveCheckpoints) {
  auto idx = open();
  ReceiveCheckpoint c{"p", "peer", 7, "a/b.txt", "fp", "/dest", "/dest/.tmp", 3, 12345, "ph"};
  ASSERT_TRUE(idx->save_receive_checkpoint(c));
  EXPECT_EQ(*idx->load_receive_checkpoint("p", "peer", "a/b.txt"), std::optional(c));
  ReceiveCheckpoint old = c;
  old.path = "old";
  old.manifest_version = 6;
  old.tmp_path = "/dest/.old";
  ASSERT_TRUE(idx->save_receive_checkpoint(old));
  auto taken = idx->take_receive_checkpoint_paths("p", "peer", 7);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (std::vector<std::pair<std::string, std::string>>{{"/dest", "/dest/.old"}}));
  // Taking also deletes, so a second call finds nothing, while the version 7 checkpoint is left in
  // place.
  EXPECT_TRUE(idx->take_receive_checkpoint_paths("p", "peer", 7)->empty());
  ASSERT_TRUE(idx->delete_receive_checkpoint("p", "peer", "a/b.txt"));
  EXPECT_EQ(*idx->load_receive_checkpoint("p", "peer", "a/b.txt"), std::nullopt);
  ReceiveCheckpoint bad = c;
  bad.bytes_written = std::uint64_t{1} << 63;
  EXPECT_EQ(idx->save_receive_checkpoint(bad).error().to_string(),
            "receive checkpoint byte count exceeds SQLite INTEGER");
}

TEST_F(ChunkIndexTest, SourceRootStateWritesOnlyKnownChanges) {
  auto idx = open();
  ASSERT_TRUE(idx->save_source_root_state("p", "e", "/src", std::nullopt));
  EXPECT_EQ(*idx->source_root_is_mount("p", "e", "/src"), std::nullopt);
  ASSERT_TRUE(idx->save_source_root_state("p", "e", "/src", false));
  // Plants a time no real save would write. If the unchanged save below rewrote the row, the
  // current time would replace the 1.
  raw_sql(path_, "UPDATE source_root_state SET updated_ms = 1");
  ASSERT_TRUE(idx->save_source_root_state("p", "e", "/src", false));
  EXPECT_EQ(run("sqlite3 '" + path_.string() + "' 'SELECT updated_ms FROM source_root_state'"),
            "1\n");
  ASSERT_TRUE(idx->save_source_root_state("p", "e", "/other", false));
  // The pair and endpoint share one row, so saving "/other" displaces what was known about "/src".
  EXPECT_EQ(*idx->source_root_is_mount("p", "e", "/src"), std::nullopt);
  EXPECT_EQ(*idx->source_root_is_mount("p", "e", "/other"), std::optional<bool>(false));
}

TEST(ChunkIndexPathTest, EndpointIdMustBeAPlainFileName) {
  testkit::TempDir dir;
  const config::LocationContext ctx{
      config::env_from_map({{"TARNBECK_CONFIG_DIR", dir.path().string()}}), std::nullopt,
      std::nullopt};
  auto good = chunk_index_path(ctx, "e1");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, dir / ".config/tarnbeck/shuttle-index/e1.sqlite");
  EXPECT_TRUE(fs::is_directory(good->parent_path()));
  EXPECT_EQ(fs::status(good->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The explicit length 3 keeps the NUL inside the last id; built from the literal alone, it would
  // stop at "e" and be a valid name.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../e1", "a/b", std::string("e\0x", 3)}) {
    auto r = chunk_index_path(ctx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, Errc::kInvalidInput);
  }
  // An open refuses a path holding NUL instead of cutting it short.
  auto nul = ChunkIndex::open_chunk_index(std::string("x\0y", 3));
  ASSERT_FALSE(nul);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test that leaves the rest of the message open.
  EXPECT_EQ(nul.error().to_string().rfind("open chunk index: ", 0), 0u);
}

}  // namespace
}  // namespace tarnbeck::shuttle
