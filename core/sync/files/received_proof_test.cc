// Files delivered for a folder-sync leg through a real TransferReceiver, recorded into the leg's
// snapshot on disk.
#include "core/sync/files/received_proof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/sync/files/folder_scan.h"
#include "core/sync/files/snapshot_store.h"
#include "core/transfer/receiver/receiver_test_support.h"
#include "testing/log_capture.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;
using transfer::SyncProof;
using transfer::testing::b3;
using transfer::testing::read_text;
using transfer::testing::write_text;

// The real recorder, after a step that may change the delivered file first (as another program
// could between the rename and the recording), counting the proofs it was handed; each proof is
// in the snapshot when record() returns.
class ObservedRecorder final : public transfer::SyncProofRecorder {
 public:
  explicit ObservedRecorder(fs::path dir) : real_(std::move(dir)) {}
  void record(const SyncProof& proof) override {
    // The count goes up before the hook and the real recorder run, so it covers proofs that are
    // handed over but then not recorded. The changed-file test relies on this: it sees three calls
    // and still no entry.
    ++calls;
    if (before) before(proof);
    real_.record(proof);
    // Without this flush a proof could sit in the recorder's queue until a batch fills or the
    // quiet time passes, and the tests that load the snapshot right after send() would find
    // nothing.
    real_.flush();
  }
  std::function<void(const SyncProof&)> before;
  // Atomic because the receiver hands proofs over from its worker pool while the test body reads
  // the count on its own thread.
  std::atomic<int> calls{0};

 private:
  LegSnapshotProofRecorder real_;
};

// The pair registry of this endpoint, as a fixed table.
class PairTable final : public transfer::SyncPairDirectory {
 public:
  boost::asio::awaitable<std::vector<transfer::SyncPairEnd>> ends_of(
      std::string pair_id) const override {
    // An unknown pair gives an empty list, not an error. The "a pair not known here" case depends
    // on that answer.
    auto found = ends.find(pair_id);
    co_return found == ends.end() ? std::vector<transfer::SyncPairEnd>{} : found->second;
  }
  std::map<std::string, std::vector<transfer::SyncPairEnd>> ends;
};

// The chunked tests send 150000 bytes, which makes three chunks with this size: 65536, 65536 and a
// last one of 18928.
constexpr std::uint32_t kChunk = 65536;

// Where with_data() and the fixture's initiate() deliver "note.txt", below the share's root.
constexpr char kDelivered[] = "inbox/note.txt";

// |leg| is optional on purpose: std::nullopt builds a context that names a pair but no leg, which
// must record nothing. |relative| is the sender's claim of where the file lies below the pair's
// folder, so a test can pass a path that does not match the delivery.
protocols::SyncTransferContext context(std::string pair, std::optional<std::string> leg,
                                       std::string relative = kDelivered) {
  return protocols::SyncTransferContext{std::move(pair), "run-1", std::move(relative),
                                        std::move(leg)};
}

class ReceivedProofTest : public transfer::testing::ReceiverTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the lines below use its receiver.
    ReceiverTest::SetUp();
    recorder_ = std::make_shared<ObservedRecorder>(sync_dir_);
    receiver_->set_sync_proof_recorder(recorder_);
    // The pairs peer_a_ sends into this share for; peer_b_ is paired too, but holds none of them.
    for (const char* pair : {"p1", "p2", "p3:reverse", "p4:reverse"}) {
      // The keys are pair ids as the sender names them, so "p3:reverse" is a pair here and not
      // only a leg. Each pair's folder is the whole share, which is why "inbox/note.txt" is the
      // matching relative path for all four.
      pairs_->ends[pair] = {transfer::SyncPairEnd{peer_a_, share_root_}};
    }
    receiver_->set_sync_pair_directory(pairs_);
  }

  // Builds a transfer that carries the whole file in one request. Size and checksum are derived
  // from |content|, so the delivery itself succeeds and only |ctx| decides whether a proof is
  // recorded. Callers number their ids to give each request its own.
  protocols::TransferInitiateWithData with_data(std::string id, std::string_view content,
                                                std::optional<protocols::SyncTransferContext> ctx) {
    protocols::TransferInitiateWithData r;
    r.transfer_id = std::move(id);
    r.dest_share_id = "s1";
    r.dest_path = "inbox";
    r.file_name = "note.txt";
    r.file_size = content.size();
    r.checksum = b3(content);
    r.data = to_bytes(content);
    r.sync_context = std::move(ctx);
    return r;
  }

  // The entry a scan of the delivered file gives, with |digest| as its proof.
  FileSyncState scanned(const fs::path& file, const std::string& digest) {
    Result<platform::FileStatus> st = platform::stat_file(file);
    EXPECT_TRUE(st);
    // The expected times go through scan_times() and not straight from the stat result, so the
    // entry is compared in the form a scan would store.
    const ScanTimes times = scan_times(st->mtime_sec, st->mtime_nsec);
    FileSyncState s;
    s.size = st->size;
    s.mtime = times.mtime;
    s.mtime_ns = times.mtime_ns;
    s.content_hash = quick_content_hash(file, st->size);
    s.strong_hash = digest;
    return s;
  }

  // Looks up one entry of a leg's snapshot; a leg without a snapshot file and a snapshot without
  // the path both give std::nullopt.
  std::optional<FileSyncState> recorded(std::string_view leg, const std::string& path) {
    SyncSnapshot snap = load_sync_snapshot(sync_dir_, leg);
    auto it = snap.files.find(path);
    if (it == snap.files.end()) return std::nullopt;
    EXPECT_EQ(snap.sync_pair_id, leg);
    FileSyncState s = it->second;
    // The time of recording depends on the clock and scanned() does not set it, so it is cleared
    // to let the two entries be compared as a whole.
    s.synced_at = 0;
    return s;
  }

  // Initialized after the base class, so dir_ is ready. The folder is not created here, which lets
  // a test check that refused proofs leave no trace on disk.
  fs::path sync_dir_ = dir_ / "config" / "sync";
  std::shared_ptr<ObservedRecorder> recorder_;
  std::shared_ptr<PairTable> pairs_ = std::make_shared<PairTable>();
};

// All four cases overwrite the same delivered file but record into different legs. The leg's name
// is part of the content, so each digest differs and an entry left from an earlier case cannot
// pass for the current one.
TEST_F(ReceivedProofTest, InitiateWithDataRecordsTheLegsThatBelongToThePair) {
  struct Case {
    const char* pair;
    const char* leg;
  };
  const Case cases[] = {
      {"p1", "p1"},                  // the forward leg
      {"p2", "p2:reverse"},          // the reverse leg
      {"p3:reverse", "p3:reverse"},  // equal ids
      {"p4:reverse", "p4"},          // the counterpart of a reverse pair id
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leg);
    const std::string content = "content for " + std::string(c.leg);
    // Cut down to whole seconds, the unit of synced_at: 1,700,000,000,999 ms becomes
    // 1,700,000,000, so a proof recorded within the same second still passes the >= check below.
    const std::int64_t before = unix_millis_now() / 1000;
    auto answer = send(with_data("w" + std::to_string(++n), content, context(c.pair, c.leg)));
    ASSERT_TRUE(answer.success) << transfer::testing::error_of(answer);
    // The job ran before the request's context ran out of work.
    EXPECT_EQ(recorded(c.leg, kDelivered), scanned(inbox() / "note.txt", b3(content)));
    // Read from the snapshot directly, because recorded() clears synced_at.
    const std::uint64_t synced_at =
        load_sync_snapshot(sync_dir_, c.leg).files.at(kDelivered).synced_at;
    EXPECT_GE(static_cast<std::int64_t>(synced_at), before);
  }
  EXPECT_EQ(recorder_->calls.load(), 4);
}

TEST_F(ReceivedProofTest, LegsOutsideThePairAndContextsWithoutALegRecordNothing) {
  testkit::LogCapture log("tarnbeck_core=info");
  struct Case {
    std::optional<protocols::SyncTransferContext> ctx;
    const char* warning;  // empty: no warning
  };
  // The first three are refused for different reasons: another pair's id, the reverse suffix
  // applied twice, and an id containing "..", which is refused even though leg and pair are equal.
  // The last two name no leg, so there is nothing to warn about.
  const Case cases[] = {
      {context("p1", "p2"),
       "[Receiver] ignoring sync proof leg 'p2' because it does not belong to pair 'p1'"},
      {context("p1", "p1:reverse:reverse"),
       "[Receiver] ignoring sync proof leg 'p1:reverse:reverse' because it does not belong to "
       "pair 'p1'"},
      {context("a..b", "a..b"),
       "[Receiver] ignoring sync proof leg 'a..b' because it does not belong to pair 'a..b'"},
      {context("p1", std::nullopt), ""},
      {std::nullopt, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto answer = send(with_data("n" + std::to_string(++n), "bytes", c.ctx));
    ASSERT_TRUE(answer.success) << transfer::testing::error_of(answer);
    // The warning is never null, so its first character tells whether it is empty.
    if (*c.warning) {
      EXPECT_EQ(log.matching(c.warning).size(), 1u) << c.warning;
    }
  }
  // The refusal happens before the recorder is reached, so there is no call and not even the state
  // folder is made, while the file itself is still delivered.
  EXPECT_EQ(recorder_->calls.load(), 0);
  EXPECT_FALSE(fs::exists(sync_dir_));
  EXPECT_EQ(read_text(inbox() / "note.txt"), "bytes");
}

// A proof stands for the pair's view of a file; a paired peer may name any pair, leg and path in
// its request. The file is delivered all the same, but no snapshot takes a proof unless the
// sender is the other end of the pair here and the path is where the file went.
TEST_F(ReceivedProofTest, AProofIsTakenOnlyFromThePairsOtherEndForTheDeliveredPath) {
  testkit::LogCapture log("tarnbeck_core=info");
  pairs_->ends["elsewhere"] = {transfer::SyncPairEnd{peer_b_, share_root_}};
  // This pair's folder is the inbox itself, so the only path that fits the delivery is "note.txt".
  // "inbox/note.txt" would mean inbox/inbox/note.txt, and "../note.txt" would mean a file directly
  // in the share's root.
  pairs_->ends["subfolder"] = {transfer::SyncPairEnd{peer_a_, share_root_ / "inbox"}};
  struct Case {
    const char* name;
    protocols::SyncTransferContext ctx;
    const char* leg;
    std::string warning;
  };
  const std::string note = (inbox() / "note.txt").string();
  // The first case is wrong in both peer and path but expects the warning about the peer, which
  // fixes the order of the checks: the pair's ends are matched before the path is looked at.
  const Case cases[] = {
      {"a pair of another peer, another path",
       context("elsewhere", "elsewhere", "Documents/report.doc"), "elsewhere",
       "[Receiver] ignoring sync proof for " + note + ": peer " + peer_a_.to_base58() +
           " is not the other end of pair 'elsewhere'"},
      {"a pair not known here", context("p9", "p9:reverse"), "p9:reverse",
       "[Receiver] ignoring sync proof for " + note + ": pair 'p9' is not known on this endpoint"},
      {"the sender's own pair, another path", context("p1", "p1", "Documents/report.doc"), "p1",
       "[Receiver] ignoring sync proof for " + note +
           ": path 'Documents/report.doc' is not where pair 'p1' keeps it"},
      {"the path below the share, not below the pair's folder", context("subfolder", "subfolder"),
       "subfolder",
       "[Receiver] ignoring sync proof for " + note +
           ": path 'inbox/note.txt' is not where pair 'subfolder' keeps it"},
      {"a path leading out of the pair's folder", context("subfolder", "subfolder", "../note.txt"),
       "subfolder",
       "[Receiver] ignoring sync proof for " + note +
           ": path '../note.txt' is not where pair 'subfolder' keeps it"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string("delivered for ") + c.name;
    auto answer = send(with_data("h" + std::to_string(++n), content, c.ctx));
    ASSERT_TRUE(answer.success) << transfer::testing::error_of(answer);
    // The content names the case, so this proves that the current request replaced the file
    // although its proof was refused.
    EXPECT_EQ(read_text(inbox() / "note.txt"), content);
    EXPECT_EQ(log.matching(c.warning).size(), 1u);
    EXPECT_TRUE(load_sync_snapshot(sync_dir_, c.leg).files.empty());
  }
  // The same from peer_b_, the other end of "elsewhere", at the path it was delivered: taken.
  ASSERT_TRUE(
      send(peer_b_, with_data("h-ok", "from b", context("elsewhere", "elsewhere"))).success);
  // The same pair that was refused for peer_a_ now records, which shows that the earlier refusal
  // came from the sender and path and not from the pair's id.
  EXPECT_EQ(recorded("elsewhere", kDelivered), scanned(inbox() / "note.txt", b3("from b")));
  EXPECT_EQ(recorder_->calls.load(), 1);
  EXPECT_FALSE(fs::exists(sync_dir_ / "p1.json"));

  // Without the pair registry nothing is taken.
  receiver_->set_sync_pair_directory(nullptr);
  // Pair, leg, path and sender are the combination that records in the first test, so the absent
  // registry is the only reason for the refusal.
  ASSERT_TRUE(send(with_data("h-none", "no pairs", context("p1", "p1"))).success);
  EXPECT_EQ(log.matching("[Receiver] ignoring sync proof for " + note +
                         ": its sender cannot be matched to pair 'p1'")
                .size(),
            1u);
  EXPECT_EQ(recorded("p1", kDelivered), std::nullopt);
  // Still the single call made for peer_b_.
  EXPECT_EQ(recorder_->calls.load(), 1);
}

TEST_F(ReceivedProofTest, AFileChangedBeforeTheRecordingIsNotRecorded) {
  testkit::LogCapture log("tarnbeck_core=info");
  const fs::path final_path = inbox() / "note.txt";
  struct Case {
    const char* name;
    std::function<void(const SyncProof&)> change;
  };
  // Each change can be seen without reading the content: "short" has 5 bytes and its replacement
  // 18, a folder is no regular file, and a removed file has no status at all.
  const Case cases[] = {
      {"resized", [](const SyncProof& p) { write_text(p.final_path, "longer than it was"); }},
      {"replaced by a folder",
       [](const SyncProof& p) {
         // The file must go first, since a folder cannot be created below a path that is a regular
         // file.
         fs::remove(p.final_path);
         fs::create_directories(p.final_path / "inner");
       }},
      {"removed", [](const SyncProof& p) { fs::remove(p.final_path); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind. The second case leaves a folder with a child,
    // which plain remove() would reject; a path that does not exist is no error here.
    fs::remove_all(final_path);
    recorder_->before = c.change;
    ASSERT_TRUE(send(with_data("c" + std::to_string(++n), "short", context("p1", "p1"))).success);
  }
  EXPECT_EQ(recorder_->calls.load(), 3);
  EXPECT_EQ(log.matching("[Receiver] not recording sync proof for " + final_path.string() +
                         ": file changed during promotion")
                .size(),
            3u);
  EXPECT_EQ(recorded("p1", kDelivered), std::nullopt);
}

TEST_F(ReceivedProofTest, AsynchronousCompletionRecordsASingleFile) {
  const std::string content(150000, 'x');
  auto request = initiate("t1", content, kChunk, "note.txt");
  // This flag is what sets the test apart from the next one: the same chunked transfer without it
  // completes within the request and records no proof.
  request.supports_async_complete = true;
  request.sync_context = context("p1", "p1:reverse");
  ASSERT_TRUE(send(request).success);
  // The three chunks cover bytes 0 to 65535, 65536 to 131071 and 131072 to 149999.
  for (std::uint32_t i : {0u, 1u, 2u}) ASSERT_TRUE(send(chunk("t1", content, kChunk, i)).success);
  auto answer = send(complete("t1", b3(content)));
  ASSERT_TRUE(answer.success) << transfer::testing::error_of(answer);
  EXPECT_EQ(read_text(inbox() / "note.txt"), content);
  EXPECT_EQ(recorded("p1:reverse", kDelivered), scanned(inbox() / "note.txt", b3(content)));
}

TEST_F(ReceivedProofTest, CompletionWithinTheRequestRecordsNothing) {
  const std::string content(150000, 'y');
  auto request = initiate("t2", content, kChunk, "note.txt");
  request.sync_context = context("p1", "p1");
  ASSERT_TRUE(send(request).success);
  for (std::uint32_t i : {0u, 1u, 2u}) ASSERT_TRUE(send(chunk("t2", content, kChunk, i)).success);
  ASSERT_TRUE(send(complete("t2", b3(content))).success);
  EXPECT_EQ(read_text(inbox() / "note.txt"), content);
  // The sync context is valid for this sender and path, so the way of completing is the only
  // reason no proof was handed over.
  EXPECT_EQ(recorder_->calls.load(), 0);
}

TEST_F(ReceivedProofTest, DeltaRecordsTheRebuiltFile) {
  // The texts have 80006 and 80007 bytes and differ only in the middle, so most of the rebuilt
  // file comes from the old copy and the delta stays small.
  const std::string old_text = std::string(40000, 'a') + "middle" + std::string(40000, 'b');
  const std::string new_text = std::string(40000, 'a') + "MIDDLE!" + std::string(40000, 'b');
  // The old file must be at the destination before the delta is sent, because the delta only
  // describes changes against it.
  write_text(inbox() / "note.txt", old_text);
  const fs::path work = dir_ / "rdiff";
  write_text(work / "old", old_text);
  write_text(work / "new", new_text);
  // The signature is made from the old text and the delta from that signature and the new text, so
  // the order is fixed and "&&" stops after a failed first step. The quotes keep paths with spaces
  // in one piece.
  const std::string cmd = "rdiff signature '" + (work / "old").string() + "' '" +
                          (work / "sig").string() + "' && rdiff delta '" + (work / "sig").string() +
                          "' '" + (work / "new").string() + "' '" + (work / "delta").string() + "'";
  // Needs the rdiff program on the PATH; without it the test fails here and not later with a
  // missing delta file.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  protocols::TransferDelta d;
  d.transfer_id = "d1";
  d.dest_share_id = "s1";
  d.dest_path = "inbox";
  d.file_name = "note.txt";
  // Size and checksum describe the file after rebuilding, while delta_size below counts the bytes
  // sent. The recorded proof must be the digest of the rebuilt file.
  d.new_file_size = new_text.size();
  d.new_checksum = b3(new_text);
  d.data = to_bytes(read_text(work / "delta"));
  d.delta_size = d.data.size();
  d.sync_context = context("p1", "p1");
  auto answer = send(d);
  ASSERT_TRUE(answer.success) << transfer::testing::error_of(answer);
  EXPECT_EQ(recorded("p1", kDelivered), scanned(inbox() / "note.txt", b3(new_text)));
}

TEST(RecordLegSnapshotTest, InsertsAndReplacesEntriesAndRefusesSuspiciousLegs) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "sync";
  // |a| has no nanosecond time and |b| has no strong hash, so the round trip through the file also
  // covers absent optional values.
  FileSyncState a{1, 2, std::nullopt, 3, "qa", "sa"};
  FileSyncState b{4, 5, 5000000000, 6, "qb", std::nullopt};
  ASSERT_TRUE(record_leg_snapshot(dir, "p1", {{"a", a}, {"b", b}}));
  FileSyncState a2 = a;
  a2.size = 10;
  // Only "a" is passed this time. The check below expects "b" to remain, so a write merges into
  // the snapshot and replaces whole entries by path.
  ASSERT_TRUE(record_leg_snapshot(dir, "p1", {{"a", a2}}));
  SyncSnapshot got = load_sync_snapshot(dir, "p1");
  EXPECT_EQ(got.sync_pair_id, "p1");
  EXPECT_EQ(got.files, (std::map<std::string, FileSyncState>{{"a", a2}, {"b", b}}));

  // No entries: nothing is made.
  ASSERT_TRUE(record_leg_snapshot(tmp / "other", "p1", {}));
  EXPECT_FALSE(fs::exists(tmp / "other"));
  // Covers an id that is too long, both kinds of path separator, ".." inside a name, and the empty
  // id.
  for (const std::string& leg : {std::string(257, 'x'), std::string("a/b"), std::string("a..b"),
                                 std::string("a\\b"), std::string()}) {
    Result<void> refused = record_leg_snapshot(dir, leg, {{"a", a}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "refusing snapshot write for suspicious leg id " + leg);
  }
  // 200 characters are accepted and 257 refused, so long ids as such are fine.
  EXPECT_TRUE(record_leg_snapshot(dir, std::string(200, 'x'), {{"a", a}}));
}

// |count| files of a few bytes below |root|, each with the proof the receiver would hand over.
std::vector<SyncProof> delivered_files(const fs::path& root, int count, const std::string& leg) {
  std::vector<SyncProof> proofs;
  proofs.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Spreads the files over 20 folders, while the running number keeps every path unique: file 21
    // becomes "d1/f21.txt".
    const std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
    // Each file has its own content and so its own digest, which lets the tests notice a proof
    // stored under the wrong path.
    const std::string content = "file " + std::to_string(i);
    write_text(root / rel, content);
    proofs.push_back(SyncProof{root / rel, b3(content), leg, rel, content.size()});
  }
  return proofs;
}

TEST(LegSnapshotProofRecorderTest, ManyProofsCostABoundedNumberOfSnapshotWrites) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "sync";
  constexpr int kFiles = 20'000;
  const std::vector<SyncProof> proofs = delivered_files(tmp / "share", kFiles, "p1");
  // No quiet-time writes: only full batches and the final flush write.
  LegSnapshotProofRecorder recorder(dir, {.min_batch = 512, .quiet = std::chrono::hours(1)});
  {
    // Four workers, as the receiver's blocking pool hands proofs over.
    std::vector<std::jthread> workers;
    // Worker w takes every fourth proof from w on, so worker 1 records 1, 5, 9 and so on, and each
    // proof is recorded exactly once. |w| is captured by value because the loop variable changes
    // while the threads run. The end of the enclosing block joins them, so flush() comes after the
    // last record().
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < kFiles; i += 4) recorder.record(proofs[i]);
      });
    }
  }
  recorder.flush();
  // Each batch is at least as large as what the snapshot already holds: 512, 512, 1024, ...,
  // 8192 and the rest on flush. One write per file would be 20,000.
  EXPECT_LE(recorder.snapshot_writes(), 8u);
  // With the sizes above, six batches bring the snapshot to 16,384 entries and the flush adds the
  // remaining 3,616, seven writes in all. A range is checked because the workers' timing may shift
  // the batches.
  EXPECT_GE(recorder.snapshot_writes(), 2u);
  const SyncSnapshot snap = load_sync_snapshot(dir, "p1");
  ASSERT_EQ(snap.files.size(), static_cast<std::size_t>(kFiles));
  // Samples the first and last proof, one from the middle, and the two on either side of the
  // smallest batch size.
  for (int i : {0, 511, 512, 9999, kFiles - 1}) {
    const SyncProof& p = proofs[i];
    EXPECT_EQ(snap.files.at(p.relative_path).strong_hash, p.digest) << p.relative_path;
  }
}

TEST(LegSnapshotProofRecorderTest, QueuedProofsAreWrittenWhenQuietAndOnDestruction) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "sync";
  const std::vector<SyncProof> forward = delivered_files(tmp / "a", 3, "p1");
  const std::vector<SyncProof> reverse = delivered_files(tmp / "b", 2, "p1:reverse");
  {
    // A short quiet time: a pause in the proofs writes what is queued, leg by leg.
    LegSnapshotProofRecorder recorder(dir,
                                      {.min_batch = 512, .quiet = std::chrono::milliseconds(20)});
    // Five proofs are far below the batch size of 512, so only the quiet time can cause the writes
    // awaited below.
    for (const SyncProof& p : forward) recorder.record(p);
    for (const SyncProof& p : reverse) recorder.record(p);
    // An upper limit for a slow machine, shared by both loops; normally they end soon after the 20
    // ms pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (load_sync_snapshot(dir, "p1").files.size() < 3 ||
           load_sync_snapshot(dir, "p1:reverse").files.size() < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "queued proofs never written";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Counted once a write is done, a moment after its file is in place.
    while (recorder.snapshot_writes() < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writes never counted";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  {
    // Destroying the recorder writes what is still queued.
    const std::vector<SyncProof> more = delivered_files(tmp / "c", 4, "p2");
    LegSnapshotProofRecorder recorder(dir, {.min_batch = 512, .quiet = std::chrono::hours(1)});
    for (const SyncProof& p : more) recorder.record(p);
    // Four proofs fill no batch and the quiet time is an hour, so nothing may be on disk yet. This
    // makes the destructor the only possible source of the entries found after the block.
    EXPECT_TRUE(load_sync_snapshot(dir, "p2").files.empty());
  }
  EXPECT_EQ(load_sync_snapshot(dir, "p2").files.size(), 4u);
  // Writing leg "p2" must leave the file of "p1" as it was.
  EXPECT_EQ(load_sync_snapshot(dir, "p1").files.size(), 3u);
}

}  // namespace
}  // namespace tarnbeck::sync
