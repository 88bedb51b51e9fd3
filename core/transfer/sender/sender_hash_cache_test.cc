/*
 * Checks the source fingerprint, the file-name keys, the record's life on disk and the checksum
 * task against real files in a temporary directory. The cache tests use that directory both as the
 * configuration directory and as the home of the source file. Most of them persist a checksum,
 * alter the source, the record or the cache, and then load again to see whether the checksum is
 * still offered. The last test drives the coroutines by hand on an io_context, with one run for
 * each way the checksum channel can end.
 */
#include "core/transfer/sender/sender_hash_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/transfer/sender/content_checksum.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {
namespace fs = std::filesystem;

// A missing file reads as an empty string, so callers first assert that the write succeeded.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary stream is flushed and closed at the end of its statement, so the size on disk
// already equals content.size() when a fingerprint is taken. A size that differs would make the
// fingerprint fail.
SourceFile make_file_sender_hash_cache(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
  return SourceFile{p, "B/" + p.filename().string(), content.size()};
}

// Moves only the modification time; content and size stay equal, so a mismatch afterwards can come
// from the time alone. It also spares the tests a wait for the clock to advance.
void shift_mtime(const fs::path& p, std::chrono::seconds by) {
  fs::last_write_time(p, fs::last_write_time(p) + by);
}

// 64 hex digits, the shape persist and load demand; it is not the real checksum of any test file,
// as neither compares it with the content.
const std::string kSum(64, 'a');

TEST(SourceFingerprintTest, SingleAndBundle) {
  testkit::TempDir dir;
  SourceFile a = make_file_sender_hash_cache(dir / "a", "abc");
  SourceFile b = make_file_sender_hash_cache(dir / "b", "defg");
  auto single = compute_source_fingerprint({a});
  ASSERT_TRUE(single);
  const auto& s = std::get<SingleSource>(*single);
  EXPECT_EQ(s.path, (dir / "a").string());
  EXPECT_EQ(s.size, 3u);
  // 10^18 ns after the Unix epoch falls in September 2001, so a fresh file must lie above it. A
  // time kept in seconds or milliseconds would fail here.
  EXPECT_GT(s.mtime_ns, 1'000'000'000'000'000'000ULL);
  // An empty list is valid and counts as a bundle, whose digest is the checksum of empty content.
  auto none = compute_source_fingerprint({});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<BundleSource>(*none).digest, empty_content_checksum());
  auto ab = compute_source_fingerprint({a, b});
  auto ba = compute_source_fingerprint({b, a});
  ASSERT_TRUE(ab && ba);
  // The order of the files is part of a bundle's fingerprint.
  EXPECT_FALSE(same_fingerprint(*ab, *ba));
  // The size noted in SourceFile is compared with the file on disk: "abc" has 3 bytes, so a noted
  // 4 is refused.
  SourceFile wrong = a;
  wrong.size = 4;
  auto changed = compute_source_fingerprint({wrong});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "source file size changed before transfer: " +
                                         (dir / "a").string() + " (expected 4, got 3)");
  // One missing file fails the whole bundle, even though the file before it is fine.
  auto missing = compute_source_fingerprint({a, SourceFile{dir / "gone", "B/gone", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Failed to stat " + (dir / "gone").string() + ": No such file or directory");
}

TEST(SourceFingerprintTest, JsonFormAndTagPosition) {
  SourceFingerprint fp = SingleSource{"/d/a", 3, 17};
  EXPECT_EQ(codec::write(fp), R"({"kind":"single","path":"/d/a","size":3,"mtime_ns":17})");
  // The tag comes last here, so the reader must find "kind" before it can interpret the fields
  // that precede it.
  auto late_kind =
      codec::read<SourceFingerprint>(R"({"path":"/d/a","size":3,"mtime_ns":17,"kind":"single"})");
  ASSERT_TRUE(late_kind) << late_kind.error().message;
  EXPECT_TRUE(same_fingerprint(*late_kind, fp));
  // The tag is compared byte for byte; anything else ends the reading of the whole record.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"kind":"other","digest":"x"})",
       "unknown variant `other`, expected `single` or `bundle`"},
      {R"({"kind":"Single","path":"/d/a","size":3,"mtime_ns":17})",
       "unknown variant `Single`, expected `single` or `bundle`"},
      {R"({"kind":"bundle ","digest":"x"})",
       "unknown variant `bundle `, expected `single` or `bundle`"},
      {R"({"kind":0,"digest":"x"})", "invalid type: integer `0`, expected variant identifier"},
  };
  for (const auto& [text, message] : refused) {
    auto r = codec::read<SourceFingerprint>(text);
    ASSERT_FALSE(r) << text;
    // Cuts off the trailing " at line ..." position, so only the wording is compared; a message
    // without one is compared whole.
    EXPECT_EQ(r.error().message.substr(0, r.error().message.rfind(" at line ")), message) << text;
  }
}

TEST(SourceFingerprintTest, ConfirmAfterReadingNoticesATouch) {
  testkit::TempDir dir;
  SourceFile a = make_file_sender_hash_cache(dir / "a", "abc");
  auto before = compute_source_fingerprint({a});
  ASSERT_TRUE(before);
  EXPECT_TRUE(confirm_source_unchanged(*before, {a}));
  // The size is still 3, so the time alone must reveal the change.
  shift_mtime(dir / "a", std::chrono::seconds(5));
  auto after = confirm_source_unchanged(*before, {a});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, Errc::kCorrupt);
}

TEST(SenderHashCacheKeyTest, KeysAreInjectiveAndKeepOrdinaryIds) {
  EXPECT_EQ(sanitize_cache_key("3f2a9c1e-0b7d-4e55-9a61-2c4f8d7e9b10"),
            "3f2a9c1e-0b7d-4e55-9a61-2c4f8d7e9b10");
  EXPECT_EQ(sanitize_cache_key(""), "_");
  std::set<std::string> keys;
  // Both ids are 300 bytes and differ only in the last one. Their shortened keys share the same
  // 100-byte prefix, and only the digest keeps them apart.
  const std::string long_a(300, 'x');
  std::string long_b = long_a;
  long_b.back() = 'y';
  // The ids are chosen to collide under a weaker encoding. "a/b" becomes "a_2fb", while the id
  // "a_2fb" becomes "a__2fb"; likewise "" gives "_" and "_" gives "__".
  for (std::string id : {"ab", "a/b", "a:b", "a b", "a_b", "a__b", "a_2fb", "/", ":", " ",
                         "unknown", "", "_", "__", long_a.c_str(), long_b.c_str()}) {
    std::string key = sanitize_cache_key(id);
    EXPECT_TRUE(keys.insert(key).second) << "collision for '" << id << "' -> " << key;
    // The 66 is "_z" plus 64 hex digits. The bound is loose: an uncut key has at most 200 bytes
    // and a shortened one at most 166.
    EXPECT_LE(key.size(), 200u + 66u);
    for (char c : key)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << key;
  }
  EXPECT_EQ(sender_hash_cache_path("/cache", "a/b"), fs::path("/cache/a_2fb.json"));
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty directory and
// no record carries over.
class SenderHashCacheTest : public ::testing::Test {
 protected:
  fs::path record_path(std::string_view id) {
    return sender_hash_cache_path(dir_.path() / kSenderHashCacheDir, id);
  }
  testkit::TempDir dir_;
};

TEST_F(SenderHashCacheTest, PersistThenLoadMatchesAndATouchInvalidates) {
  SourceFile a = make_file_sender_hash_cache(dir_ / "a", "abc");
  auto first = SenderHashCache::load("t-1", {a}, dir_.path());
  ASSERT_TRUE(first.enabled());
  EXPECT_FALSE(first.cached_checksum());
  ASSERT_TRUE(first.persist(kSum));
  const std::string text = read_text(record_path("t-1"));
  // rfind with position 0 matches only at the start of the text, so this pins the field order and
  // the two-space indentation without fixing the path or time that follow.
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"transferId\": \"t-1\",\n  \"fingerprint\": "
                       "{\n    \"kind\": \"single\",",
                       0),
            0u)
      << text;
  EXPECT_NE(text.back(), '\n');

  auto second = SenderHashCache::load("t-1", {a}, dir_.path());
  EXPECT_EQ(second.cached_checksum(), kSum);

  shift_mtime(dir_ / "a", std::chrono::seconds(2));
  auto touched = SenderHashCache::load("t-1", {a}, dir_.path());
  // A stale record costs only the checksum; the cache stays enabled so that this send can replace
  // it.
  EXPECT_TRUE(touched.enabled());
  EXPECT_FALSE(touched.cached_checksum());

  // Another transfer id never sees this record.
  EXPECT_FALSE(SenderHashCache::load("t/1", {a}, dir_.path()).cached_checksum());
}

TEST_F(SenderHashCacheTest, UnusableRecordsAreIgnored) {
  SourceFile a = make_file_sender_hash_cache(dir_ / "a", "abc");
  auto cache = SenderHashCache::load("t", {a}, dir_.path());
  ASSERT_TRUE(cache.persist(kSum));
  const std::string good = read_text(record_path("t"));
  // Each call starts again from the good text, so every file carries one defect only. The searched
  // text must occur in the record, since replace throws when find returns npos.
  auto replace = [&](std::string from, std::string to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    std::ofstream(record_path("t"), std::ios::binary | std::ios::trunc) << t;
  };
  const std::string quoted = "\"" + kSum + "\"";
  // In order: a foreign schema, 63 digits, 64 characters with a 'g', an id differing only in case,
  // a tag that does not fit its fields, and text that is no JSON object.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"schemaVersion\": 1", "\"schemaVersion\": 2"},
           {quoted, "\"" + kSum.substr(1) + "\""},
           {quoted, "\"" + kSum.substr(1) + "g\""},
           {"\"transferId\": \"t\"", "\"transferId\": \"T\""},
           {"\"kind\": \"single\"", "\"kind\": \"bundle\""},
           {"{", "["}}) {
    replace(from, to);
    EXPECT_FALSE(SenderHashCache::load("t", {a}, dir_.path()).cached_checksum()) << to;
  }
  // The counterpart to the cases above: an edited record that is still valid is used, and
  // upper-case digits come back unchanged.
  replace(quoted, "\"" + std::string(64, 'A') + "\"");
  EXPECT_EQ(SenderHashCache::load("t", {a}, dir_.path()).cached_checksum(), std::string(64, 'A'));
}

TEST_F(SenderHashCacheTest, PersistRules) {
  SourceFile a = make_file_sender_hash_cache(dir_ / "a", "abc");
  auto cache = SenderHashCache::load("t", {a}, dir_.path());
  EXPECT_EQ(cache.persist("xyz").error().message,
            "refusing to persist invalid sender hash cache checksum");
  ASSERT_TRUE(cache.persist(std::string(64, 'B')));  // upper case is accepted
  auto loaded = SenderHashCache::load("t", {a}, dir_.path());
  ASSERT_TRUE(loaded.cached_checksum());
  // With the file gone, its absence after the next persist proves that nothing was written;
  // otherwise a rewrite with equal content would go unnoticed.
  fs::remove(record_path("t"));
  ASSERT_TRUE(loaded.persist(*loaded.cached_checksum()));  // same as cached: nothing written
  EXPECT_FALSE(fs::exists(record_path("t")));

  EXPECT_TRUE(SenderHashCache::disabled("t").persist(kSum));
  EXPECT_FALSE(fs::exists(record_path("t")));

  // The file has 3 bytes, so a noted size of 10 makes the fingerprint fail and load return a
  // disabled cache, whose persist succeeds without writing.
  SourceFile wrong = a;
  wrong.size = 10;
  auto off = SenderHashCache::load("t", {wrong}, dir_.path());
  EXPECT_FALSE(off.enabled());
  EXPECT_TRUE(off.persist(kSum));
  EXPECT_FALSE(fs::exists(record_path("t")));
}

TEST_F(SenderHashCacheTest, AClosedCacheWritesNothingThroughAnyCopy) {
  // The send closes its cache when it ends; the checksum task holds a copy and may finish later,
  // after a cancel has removed the record.
  SourceFile a = make_file_sender_hash_cache(dir_ / "a", "abc");
  auto cache = SenderHashCache::load("t", {a}, dir_.path());
  // Copied before close, so the test shows that the flag is shared and not duplicated with the
  // other members.
  const SenderHashCache held_by_the_checksum_task = cache;
  cache.close();
  // A closed cache reports success, not an error, so a late checksum does not turn into a failed
  // task.
  EXPECT_TRUE(held_by_the_checksum_task.persist(kSum));
  EXPECT_FALSE(fs::exists(record_path("t")));
  EXPECT_FALSE(fs::exists(dir_ / kSenderHashCacheDir));

  // Another send of the same transfer id has a cache of its own and writes as before.
  ASSERT_TRUE(SenderHashCache::load("t", {a}, dir_.path()).persist(kSum));
  EXPECT_TRUE(fs::exists(record_path("t")));
}

TEST_F(SenderHashCacheTest, DeleteRecord) {
  SourceFile a = make_file_sender_hash_cache(dir_ / "a", "abc");
  ASSERT_TRUE(SenderHashCache::load("t", {a}, dir_.path()).persist(kSum));
  EXPECT_EQ(delete_sender_hash_cache(dir_.path(), "t").value(), true);
  // Deleting again is no error; false only says there was nothing to remove.
  EXPECT_EQ(delete_sender_hash_cache(dir_.path(), "t").value(), false);
}

TEST_F(SenderHashCacheTest, PruneDeletesOnlyJsonRecordsAtLeastMaxAgeOld) {
  const std::chrono::seconds week(604800);
  // No directory: nothing deleted, no error.
  EXPECT_EQ(prune_sender_hash_cache(dir_.path(), week, fs::file_time_type::clock::now()).value(),
            0u);

  const fs::path cache = dir_.path() / kSenderHashCacheDir;
  fs::create_directories(cache);
  // Read once and used both to set the file times and to prune, so the ages are exact. With a
  // second clock reading, the cases at the limit would depend on how fast the test runs.
  const fs::file_time_type now = fs::file_time_type::clock::now();
  // "old.json" is 604800 s old, equal to the limit, and goes; "young.json" at 604799 s stays. The
  // last three are old enough but do not end in exactly ".json".
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool kept;
  } files[] = {
      {"old.json", week, false},
      {"older.json", week + std::chrono::seconds(86400), false},
      {"young.json", week - std::chrono::seconds(1), true},
      {"future.json", -std::chrono::seconds(60), true},
      {"caps.JSON", week * 2, true},
      {"left.json.tmp", week * 2, true},
      {"plain", week * 2, true},
  };
  for (const auto& f : files) {
    std::ofstream(cache / f.name) << "{}";
    // Set after the write, which would otherwise reset the time to the present. The content "{}"
    // is no usable record, but prune judges by name and time alone.
    fs::last_write_time(cache / f.name, now - f.age);
  }
  EXPECT_EQ(prune_sender_hash_cache(dir_.path(), week, now).value(), 2u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(cache / f.name), f.kept) << f.name;
}

TEST_F(SenderHashCacheTest, ChecksumTaskPersistsOrReportsTheChannelClosing) {
  SourceFile a = make_file_sender_hash_cache(dir_ / "a", "abc");
  boost::asio::io_context io;
  BlockingPool pool(1, 4);
  {
    auto [tx, rx] = make_checksum_channel();
    auto task = spawn_checksum_waiter(io.get_executor(), std::move(rx),
                                      SenderHashCache::load("t", {a}, dir_.path()), &pool);
    // Sent before io.run(), so the value has to wait in the channel until the task receives it.
    tx.send(std::string(kSum));
    auto joined = boost::asio::co_spawn(io, task.join(), boost::asio::use_future);
    // This thread alone drives the coroutines; calling joined.get() before run would block
    // forever.
    io.run();
    EXPECT_EQ(hash_task_result(joined.get()).value(), kSum);
    EXPECT_EQ(SenderHashCache::load("t", {a}, dir_.path()).cached_checksum(), kSum);
  }
  // An io_context that ran out of work stays stopped, and without restart the next run would
  // return at once.
  io.restart();
  {
    auto [tx, rx] = make_checksum_channel();
    auto task = spawn_checksum_waiter(io.get_executor(), std::move(rx),
                                      SenderHashCache::disabled("t"), nullptr);
    // Closing without a value gives an empty outcome, which hash_task_result turns into an error;
    // persist is not reached.
    tx.close();
    auto joined = boost::asio::co_spawn(io, task.join(), boost::asio::use_future);
    io.run();
    auto r = hash_task_result(joined.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Hash channel closed");
  }
  io.restart();
  {
    auto [tx, rx] = make_checksum_channel();
    auto task = spawn_checksum_waiter(io.get_executor(), std::move(rx),
                                      SenderHashCache::disabled("t"), nullptr);
    // A reader's error passes through the task and the join with its message unchanged, and
    // nothing is persisted.
    tx.send(Error(Errc::kIo, "[DiskReader] boom"));
    auto joined = boost::asio::co_spawn(io, task.join(), boost::asio::use_future);
    io.run();
    EXPECT_EQ(hash_task_result(joined.get()).error().message, "[DiskReader] boom");
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
