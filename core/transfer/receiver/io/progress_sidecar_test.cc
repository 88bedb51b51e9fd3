#include "core/transfer/receiver/io/progress_sidecar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/test_support.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

// The sidecar writer as it was: the flags built as a JSON array of booleans, the whole record
// written by the codec. Sidecars it wrote are on disks, and older agents read what this one
// writes, so every record keeps its bytes.
struct DomProgressWire {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::string expected_checksum;
  nlohmann::json received_chunks;
};
EP_RECORD(DomProgressWire, EP_FIELD(transfer_id, "transfer_id"), EP_FIELD(file_name, "file_name"),
          EP_FIELD(file_size, "file_size"), EP_FIELD(chunk_size, "chunk_size"),
          EP_FIELD(total_chunks, "total_chunks"), EP_FIELD(expected_checksum, "expected_checksum"),
          EP_FIELD(received_chunks, "received_chunks"));

std::string dom_progress_text(const TransferProgressData& record) {
  DomProgressWire wire{record.transfer_id,     record.file_name,    record.file_size,
                       record.chunk_size,      record.total_chunks, record.expected_checksum,
                       nlohmann::json::array()};
  for (bool flag : record.received_chunks) wire.received_chunks.push_back(flag);
  std::string text;
  codec::append(text, wire);
  return text;
}

std::vector<bool> flags_of(std::size_t n, std::size_t every) {
  std::vector<bool> flags(n);
  for (std::size_t i = 0; i < n; ++i) flags[i] = every > 0 && i % every == 0;
  return flags;
}

// The writer hands out the same bytes as the JSON-value writer did, whatever the names hold
// and however many flags there are (pieces end inside the flags), and a save writes them too.
TEST(ProgressSidecar, TheStreamedRecordKeepsTheBytesOfTheJsonValueWriter) {
  const std::uint64_t per_piece = kProgressPieceBytes / 6;
  struct Case {
    const char* what;
    TransferProgressData record;
  };
  const std::vector<Case> cases = {
      {"no chunks", {"t", "f", 0, 65536, 0, "", {}}},
      {"one received", {"t1", "a.bin", 10, 65536, 1, "00ff", {true}}},
      {"one missing", {"t1", "a.bin", 10, 65536, 1, "00ff", {false}}},
      {"names to escape",
       {"id \"quoted\" \\ /",
        "tab\there\nline\x01\x1f\x7f",
        3,
        1,
        3,
        "\u00e9t\u00e9 \u732b \U0001f600",
        {true, false, true}}},
      {"largest numbers",
       {"t",
        "f",
        std::numeric_limits<std::uint64_t>::max(),
        std::numeric_limits<std::uint32_t>::max(),
        2,
        "c",
        {false, true}}},
      {"all missing across pieces", {"t", "f", 1, 1, 0, "c", flags_of(3 * per_piece + 7, 0)}},
      {"all received across pieces", {"t", "f", 1, 1, 0, "c", flags_of(3 * per_piece + 11, 1)}},
      {"mixed across pieces", {"t", "f", 1, 1, 0, "c", flags_of(5 * per_piece + 3, 3)}},
  };
  for (const Case& c : cases) {
    TransferProgressData record = c.record;
    if (record.total_chunks == 0) {
      record.total_chunks = static_cast<std::uint32_t>(record.received_chunks.size());
    }
    const std::string expected = dom_progress_text(record);
    EXPECT_EQ(write_transfer_progress(record), expected) << c.what;
    const ProgressRecordSize size =
        progress_record_size(record.transfer_id, record.file_name, record.file_size,
                             record.chunk_size, record.total_chunks, record.expected_checksum);
    EXPECT_GE(size.most_bytes, expected.size()) << c.what;
    EXPECT_LE(size.encoding_bytes, size.most_bytes + 8) << c.what;
    EXPECT_LE(size.encoding_bytes, 1024 + kProgressPieceBytes + 8) << c.what;
  }
  // Every record reads back as it was written.
  for (const Case& c : cases) {
    TransferProgressData record = c.record;
    if (record.total_chunks == 0) {
      record.total_chunks = static_cast<std::uint32_t>(record.received_chunks.size());
    }
    testkit::TempDir here;
    write_text(here / "r.progress", dom_progress_text(record));
    std::optional<TransferProgressData> back = load_transfer_progress(here / "r.progress");
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, record) << c.what;
  }
  // The longest record is the one with no chunk received.
  TransferProgressData none{"t", "f", 1, 1, 40000, "c", flags_of(40000, 0)};
  EXPECT_EQ(progress_record_size("t", "f", 1, 1, 40000, "c").most_bytes,
            dom_progress_text(none).size());

  // A save streams the same bytes to the file, in a share folder and by path.
  testkit::TempDir dir;
  for (const bool in_folder : {false, true}) {
    auto state = make_state(dir.path(), 7 * per_piece + 5, 1);
    state->expected_checksum = "\u00e9\"x\"";
    if (in_folder) {
      Result<ShareFolder> folder = share_folder_of(dir.path(), dir.path());
      ASSERT_TRUE(folder) << folder.error().message;
      state->folder = *folder;
    }
    for (std::size_t i = 0; i < state->received.size(); i += 7) {
      state->received[i].store(kChunkRecorded);
    }
    ASSERT_TRUE(save_transfer_progress(*state));
    EXPECT_EQ(read_text(state->progress_path),
              dom_progress_text(snapshot_transfer_progress(*state)))
        << (in_folder ? "in a share folder" : "by path");
    std::optional<TransferProgressData> back = load_transfer_progress(state->progress_path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, snapshot_transfer_progress(*state));
  }
}

// A state let go (cancelled, reaped, ended) saves nothing, and a save at work when it was let
// go takes back what it wrote: a removed sidecar never comes back.
TEST(ProgressSidecar, ADiscardedStateLeavesNoSidecar) {
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 3000, 1000);
  state->discarded.store(true);
  ASSERT_TRUE(save_transfer_progress(*state));
  EXPECT_FALSE(std::filesystem::exists(state->progress_path));

  state->discarded.store(false);
  ReceiveFile* watched = state.get();
  set_progress_save_hook_for_testing([watched](const ReceiveFile& saving) {
    if (&saving == watched) watched->discarded.store(true);
  });
  const Result<void> saved = save_transfer_progress(*state);
  set_progress_save_hook_for_testing(nullptr);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(std::filesystem::exists(state->progress_path));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);  // the temporary file only
}

using testing::make_state;
using testing::read_text;
using testing::write_text;

TEST(ProgressSidecar, SavedRecordIsCompactInKeyOrderAndReadsBack) {
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 2500, 1000);
  state->expected_checksum = "abc";
  ASSERT_TRUE(apply_chunk_job(*state, 0, testing::as_bytes(std::string(1000, 'a')), false));
  ASSERT_TRUE(apply_chunk_job(*state, 2, testing::as_bytes(std::string(500, 'c')), false));
  ASSERT_TRUE(save_transfer_progress(*state));
  EXPECT_EQ(read_text(state->progress_path),
            R"({"transfer_id":"t-1","file_name":"file.bin","file_size":2500,"chunk_size":1000,)"
            R"("total_chunks":3,"expected_checksum":"abc","received_chunks":[true,false,true]})");

  std::optional<TransferProgressData> back = load_transfer_progress(state->progress_path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, snapshot_transfer_progress(*state));
  // Nothing but the sidecar is left in the folder: the write went through a renamed sibling.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 2);  // the temporary file and the sidecar
}

TEST(ProgressSidecar, ResumeFromTheRecordGivesTheRightChunk) {
  testkit::TempDir dir;
  // A restarted receiver: chunks 0 and 1 on disk, 2 not yet.
  auto before = make_state(dir.path(), 3500, 1000);
  for (std::uint32_t i : {0u, 1u}) {
    ASSERT_TRUE(apply_chunk_job(*before, i, testing::as_bytes(std::string(1000, 'x')), false));
  }
  ASSERT_TRUE(save_transfer_progress(*before));
  before.reset();

  std::optional<TransferProgressData> record =
      load_transfer_progress(dir / ".t-1.file.bin.progress");
  ASSERT_TRUE(record);
  std::optional<ResumePoint> point = resume_point_for(*record, "t-1", 4, 1000, 3500);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->received, 2u);
  EXPECT_EQ(point->first_missing, 2u);
  EXPECT_EQ(point->bytes_missing, 1500u);

  // The same plan for a file that grew within its last chunk: what is missing is counted
  // against the size now being received, not the size the record was written for.
  EXPECT_EQ(resume_point_for(*record, "t-1", 4, 1000, 3900)->bytes_missing, 1900u);

  // Another geometry or another id: not usable.
  EXPECT_FALSE(resume_point_for(*record, "t-1", 4, 2000, 3500));
  EXPECT_FALSE(resume_point_for(*record, "t-1", 5, 1000, 3500));
  EXPECT_FALSE(resume_point_for(*record, "t-2", 4, 1000, 3500));

  // Every chunk in: resume at the total (nothing left to send).
  record->received_chunks.assign(4, true);
  EXPECT_EQ(resume_point_for(*record, "t-1", 4, 1000, 3500)->first_missing, 4u);
  EXPECT_EQ(resume_point_for(*record, "t-1", 4, 1000, 3500)->bytes_missing, 0u);

  // The chunk table a resume takes up: the same point, with the recorded chunks flagged.
  for (const std::vector<bool>& flags :
       {std::vector<bool>{true, true, false, false}, std::vector<bool>{false, true, false, true},
        std::vector<bool>(4, true), std::vector<bool>(4, false)}) {
    record->received_chunks = flags;
    std::optional<ResumedChunks> resumed = resumed_chunks_for(*record, "t-1", 4, 1000, 3900);
    std::optional<ResumePoint> point = resume_point_for(*record, "t-1", 4, 1000, 3900);
    ASSERT_TRUE(resumed && point);
    EXPECT_EQ(resumed->point.received, point->received);
    EXPECT_EQ(resumed->point.first_missing, point->first_missing);
    EXPECT_EQ(resumed->point.bytes_missing, point->bytes_missing);
    ASSERT_EQ(resumed->flags.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(resumed->flags[i].load() == kChunkRecorded, flags[i]) << i;
    }
  }
  EXPECT_FALSE(resumed_chunks_for(*record, "t-1", 4, 2000, 3500));
  EXPECT_FALSE(resumed_chunks_for(*record, "t-2", 4, 1000, 3500));
}

TEST(ProgressSidecar, ReadingRules) {
  testkit::TempDir dir;
  const auto p = dir / "s.progress";
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"keys in another order plus an unknown key",
       R"({"received_chunks":[true],"total_chunks":1,"chunk_size":4,"file_size":3,)"
       R"("file_name":"a","transfer_id":"t","expected_checksum":"","extra":7})",
       true},
      {"positional array", R"(["t","a",3,4,1,"",[false]])", true},
      {"flags as numbers",
       R"({"transfer_id":"t","file_name":"a","file_size":3,"chunk_size":4,)"
       R"("total_chunks":1,"expected_checksum":"","received_chunks":[1]})",
       false},
      {"missing key",
       R"({"transfer_id":"t","file_name":"a","file_size":3,"chunk_size":4,)"
       R"("total_chunks":1,"received_chunks":[true]})",
       false},
      {"repeated key",
       R"({"transfer_id":"t","transfer_id":"u","file_name":"a","file_size":3,)"
       R"("chunk_size":4,"total_chunks":1,"expected_checksum":"",)"
       R"("received_chunks":[true]})",
       false},
      {"chunk size beyond 32 bits",
       R"({"transfer_id":"t","file_name":"a","file_size":3,"chunk_size":4294967296,)"
       R"("total_chunks":1,"expected_checksum":"","received_chunks":[true]})",
       false},
      {"flag count differs from the chunk count",
       R"({"transfer_id":"t","file_name":"a","file_size":3,"chunk_size":4,)"
       R"("total_chunks":3,"expected_checksum":"","received_chunks":[true]})",
       false},
      {"truncated", R"({"transfer_id":"t","file_name":)", false},
      {"text after the record", R"(["t","a",3,4,1,"",[false]] x)", false},
  };
  for (const Case& c : cases) {
    write_text(p, c.text);
    EXPECT_EQ(load_transfer_progress(p).has_value(), c.readable) << c.name;
  }
  EXPECT_FALSE(load_transfer_progress(dir / "missing.progress"));
}

TEST(ProgressSidecar, SaveIntoMissingFolderFails) {
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 10, 10);
  state->progress_path = dir / "gone" / "x.progress";
  EXPECT_FALSE(save_transfer_progress(*state));
}

TEST(ProgressSidecar, SaveIsDueEveryHundredIndexesAndEveryQuarterGibibyte) {
  ReceiveFile state;
  state.total_chunks = 1000;
  state.reset_received(1000);
  auto record = [&](std::uint64_t bytes) {
    state.bytes_done.fetch_add(bytes);
    state.received_count.fetch_add(1);
  };
  record(1);
  EXPECT_TRUE(progress_save_due(state, 0));  // index 0
  record(kProgressSaveBytes - 1);
  EXPECT_FALSE(progress_save_due(state, 1));  // one byte short of the mark since index 0
  record(1);
  EXPECT_TRUE(progress_save_due(state, 2));   // the mark reached
  EXPECT_FALSE(progress_save_due(state, 2));  // claimed: the next job does not save again
  record(kProgressSaveBytes / 2);
  EXPECT_TRUE(progress_save_due(state, 200));  // an index save also restarts the byte count
  record(kProgressSaveBytes / 2);
  EXPECT_FALSE(progress_save_due(state, 201));
  state.received_count.store(1000);
  EXPECT_TRUE(progress_save_due(state, 7));  // the last chunk
}

TEST(ProgressSidecar, SaveIsDueOnceASecondWhateverTheIndexOrSize) {
  // Small chunks at a slow pace reach neither mark for a long time; a receiver stopped then
  // would have its sender send all of it again.
  ReceiveFile state;
  state.total_chunks = 1000;
  state.reset_received(1000);
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto record = [&] {
    state.bytes_done.fetch_add(1024);
    state.received_count.fetch_add(1);
  };
  record();
  EXPECT_FALSE(progress_save_due(state, 5, t0));  // the first chunk starts the clock
  record();
  EXPECT_FALSE(progress_save_due(state, 6, t0 + kProgressSaveInterval / 2));
  record();
  EXPECT_TRUE(progress_save_due(state, 7, t0 + kProgressSaveInterval));
  EXPECT_FALSE(progress_save_due(state, 7, t0 + kProgressSaveInterval));  // claimed
  record();
  EXPECT_TRUE(progress_save_due(state, 100, t0 + kProgressSaveInterval * 3 / 2));  // by index
  record();
  // The index save restarted the clock.
  EXPECT_FALSE(progress_save_due(state, 101, t0 + kProgressSaveInterval * 2));
  EXPECT_TRUE(progress_save_due(state, 102, t0 + kProgressSaveInterval * 5 / 2));
}

TEST(ProgressSidecar, AnUnsavedBurstIsSavedByThePeriodicPass) {
  // 55 of 96 chunks arrive at once, the first one saved: the pass records the other 54 before
  // the sender has sent anything more. Once every chunk is in, the pass leaves the file alone
  // (the delivered transfer's sidecar goes, and must not come back).
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 96 * 4, 4);
  ASSERT_EQ(state->total_chunks, 96u);
  auto record = [&](std::uint32_t i) {
    state->received[i].store(kChunkRecorded);
    state->received_count.fetch_add(1);
    state->bytes_done.fetch_add(4);
  };
  record(0);
  ASSERT_TRUE(progress_save_due(*state, 0));
  ASSERT_TRUE(save_transfer_progress(*state));
  auto saves = [&] {
    Result<bool> r = save_unsaved_progress(*state);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
  };
  EXPECT_FALSE(saves());  // nothing new
  for (std::uint32_t i = 1; i < 55; ++i) record(i);
  EXPECT_TRUE(saves());
  auto saved = load_transfer_progress(state->progress_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::count(saved->received_chunks.begin(), saved->received_chunks.end(), true), 55);
  EXPECT_FALSE(saves());  // claimed

  for (std::uint32_t i = 55; i < 96; ++i) record(i);
  std::filesystem::remove(state->progress_path);
  EXPECT_FALSE(saves());
  EXPECT_FALSE(std::filesystem::exists(state->progress_path));
}

TEST(ProgressSidecar, EveryRecordedChunkOfABoundedTransferIsOnRecordAtOnce) {
  // A burst well inside a second and short of the hundredth chunk: a receiver killed after it
  // must not have its sender send it all again.
  testkit::TempDir dir;
  auto state = make_state(dir.path(), 60 * 4, 4);
  ASSERT_EQ(state->total_chunks, 60u);
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto record = [&](std::uint32_t i) {
    ASSERT_TRUE(apply_chunk_job(*state, i, testing::as_bytes("abcd"), false));
    const std::uint32_t count = state->received_count.load();
    if (progress_save_due(*state, i, t0)) {
      ASSERT_TRUE(save_transfer_progress(*state));
      return;
    }
    Result<bool> saved = save_recorded_chunk(*state, count);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(*saved) << i;
  };
  auto on_record = [&] {
    auto saved = load_transfer_progress(state->progress_path);
    EXPECT_TRUE(saved);
    return saved ? saved->received_chunks : std::vector<bool>{};
  };
  std::vector<bool> expected(60, false);
  for (std::uint32_t i : {0u, 1u, 2u, 7u, 41u}) {
    record(i);
    expected[i] = true;
    EXPECT_EQ(on_record(), expected) << "after chunk " << i;
  }

  // A save since the chunk was recorded holds it already: the jobs queued behind it write
  // nothing more.
  ASSERT_TRUE(apply_chunk_job(*state, 3, testing::as_bytes("abcd"), false));
  ASSERT_TRUE(apply_chunk_job(*state, 4, testing::as_bytes("abcd"), false));
  const std::uint32_t count = state->received_count.load();
  ASSERT_TRUE(save_recorded_chunk(*state, count).value());
  std::filesystem::remove(state->progress_path);
  EXPECT_FALSE(save_recorded_chunk(*state, count).value());
  EXPECT_FALSE(std::filesystem::exists(state->progress_path));

  // Once every chunk is in, the sidecar of the delivered transfer is gone for good.
  for (std::uint32_t i = 5; i < 60; ++i) {
    if (state->received[i].load() != kChunkRecorded) {
      ASSERT_TRUE(apply_chunk_job(*state, i, testing::as_bytes("abcd"), false));
    }
  }
  EXPECT_FALSE(save_recorded_chunk(*state, state->received_count.load()).value());
  EXPECT_FALSE(std::filesystem::exists(state->progress_path));
}

TEST(ProgressSidecar, LargeTransfersKeepToTheSaveCadence) {
  // Past the bound a rewrite per chunk would grow with the file; the sidecar waits for the
  // cadence of progress_save_due.
  for (std::uint32_t total : {kProgressFollowChunks, kProgressFollowChunks + 1}) {
    testkit::TempDir dir;
    auto state = make_state(dir.path(), std::uint64_t{total} * 4, 4);
    ASSERT_EQ(state->total_chunks, total);
    ASSERT_TRUE(save_transfer_progress(*state));
    ASSERT_TRUE(apply_chunk_job(*state, 1, testing::as_bytes("abcd"), false));
    Result<bool> saved = save_recorded_chunk(*state, state->received_count.load());
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, total <= kProgressFollowChunks) << total;
    auto record = load_transfer_progress(state->progress_path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->received_chunks[1], total <= kProgressFollowChunks) << total;
  }
}

// A record in the writer's form is read flag by flag whatever its size; one in another form is
// read as a JSON value only while it is small; a file longer than the caller's bound is not read
// past it.
TEST(ProgressSidecar, LargeRecordsAreReadOnlyInTheWritersForm) {
  testkit::TempDir dir;
  const std::size_t n = 3 * kProgressLooseBytes / 5;
  TransferProgressData record{"t", "f", n, 1, static_cast<std::uint32_t>(n), "c", flags_of(n, 7)};
  const std::string written = write_transfer_progress(record);
  ASSERT_GT(written.size(), kProgressLooseBytes);
  write_text(dir / "w.progress", written);
  std::optional<TransferProgressData> back = load_transfer_progress(dir / "w.progress");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  // The same record with white space after a comma, or one flag short of its count: none.
  std::string spaced = written;
  spaced.insert(spaced.find(",\"file_name\""), " ");
  write_text(dir / "s.progress", spaced);
  EXPECT_FALSE(load_transfer_progress(dir / "s.progress"));
  std::string short_one = written;
  short_one.erase(short_one.size() - 2 - (record.received_chunks.back() ? 5 : 6),
                  record.received_chunks.back() ? 5 : 6);
  write_text(dir / "c.progress", short_one);
  EXPECT_FALSE(load_transfer_progress(dir / "c.progress"));
  // A small one in another form still reads.
  TransferProgressData small{"t", "f", 3, 1, 3, "c", {true, false, true}};
  std::string loose = write_transfer_progress(small);
  loose.insert(loose.find(",\"file_name\""), " ");
  write_text(dir / "l.progress", loose);
  back = load_transfer_progress(dir / "l.progress");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, small);

  Result<platform::ConfinedDir> folder = platform::ConfinedDir::open(dir.path());
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_TRUE(load_transfer_progress_in(*folder, "w.progress", written.size()));
  EXPECT_FALSE(load_transfer_progress_in(*folder, "w.progress", written.size() - 1));
}

// A held read asks before it holds each part: the text with its buffer and flags once the
// file's size is known, then the JSON value of what it parses (a written record's head, or a
// record in another form whole). A refused ask ends the read with that refusal.
TEST(ProgressSidecar, AHeldReadAsksForWhatItHoldsAndStopsWhenRefused) {
  testkit::TempDir dir;
  TransferProgressData record{"t", "f", 5000, 1, 5000, "c", flags_of(5000, 3)};
  const std::string written = write_transfer_progress(record);
  std::string loose = written;
  loose.insert(loose.find(",\"file_name\""), " ");
  const std::uint64_t head = written.find("\"received_chunks\":[") + 19;
  auto text_part = [](std::uint64_t size) { return size + kProgressPieceBytes + size / 40 + 8; };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> asks;
  };
  const std::vector<Case> cases = {
      {"written form", written, {text_part(written.size()), head * kProgressValueCost}},
      {"another form",
       loose,
       {text_part(loose.size()), (head + 1) * kProgressValueCost,
        loose.size() * kProgressValueCost}},
  };
  Result<platform::ConfinedDir> folder = platform::ConfinedDir::open(dir.path());
  ASSERT_TRUE(folder) << folder.error().message;
  for (const Case& c : cases) {
    write_text(dir / "r.progress", c.text);
    std::vector<std::uint64_t> asked;
    const ProgressReadHold all = [&asked](std::uint64_t bytes) -> Result<void> {
      asked.push_back(bytes);
      return ok();
    };
    Result<std::optional<TransferProgressData>> read =
        load_transfer_progress_held(*folder, "r.progress", UINT64_MAX, all);
    ASSERT_TRUE(read) << c.name;
    ASSERT_TRUE(*read) << c.name;
    EXPECT_EQ(**read, record) << c.name;
    EXPECT_EQ(asked, c.asks) << c.name;
    for (std::size_t refused = 0; refused < c.asks.size(); ++refused) {
      std::size_t seen = 0;
      const ProgressReadHold some = [&seen, refused](std::uint64_t) -> Result<void> {
        if (seen++ == refused) return Error(Errc::kUnavailable, "no room");
        return ok();
      };
      read = load_transfer_progress_held(*folder, "r.progress", UINT64_MAX, some);
      ASSERT_FALSE(read) << c.name << " " << refused;
      EXPECT_EQ(read.error().message, "no room");
      EXPECT_EQ(seen, refused + 1) << c.name;
    }
  }
}

TEST(ProgressSidecar, ATrickleIntoAHugeTableIsSavedOncePerRecordOfData) {
  // A million chunks: the record is some 6 MB. Chunks one by one, seconds apart, each at an
  // index and a time that would call for a save: none is due until as much data as the record
  // holds was recorded since the last save, neither for the chunk nor for the periodic pass.
  testkit::TempDir dir;
  constexpr std::uint32_t kChunks = 1 << 20;
  constexpr std::uint64_t kChunkBytes = 65536;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto huge = make_state(dir.path(), kChunks * kChunkBytes, kChunkBytes);
  ASSERT_EQ(huge->total_chunks, kChunks);
  const std::uint64_t floor = progress_save_floor(*huge);
  EXPECT_EQ(floor, std::uint64_t{kChunks} * 6);
  std::uint32_t due = 0;
  std::uint32_t first_due = 0;
  const std::uint32_t sent = static_cast<std::uint32_t>(3 * floor / kChunkBytes);
  for (std::uint32_t i = 0; i < sent; ++i) {
    huge->bytes_done.fetch_add(kChunkBytes);
    huge->received_count.fetch_add(1);
    if (progress_save_due(*huge, i * 100, t0 + kProgressSaveInterval * (2 * i))) {
      if (due++ == 0) first_due = i;
    }
  }
  EXPECT_EQ(first_due + 1, (floor + kChunkBytes - 1) / kChunkBytes);
  EXPECT_LE(due, 3u);

  auto pass = [](ReceiveFile& state) {
    Result<bool> r = save_unsaved_progress(state);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
  };
  huge->bytes_at_last_save.store(huge->bytes_done.load());
  huge->bytes_done.fetch_add(floor - 1);
  EXPECT_FALSE(pass(*huge));
  huge->bytes_done.fetch_add(1);
  EXPECT_TRUE(pass(*huge));

  // Small tables keep their cadence: their record is smaller than a chunk.
  ReceiveFile small;
  small.total_chunks = kProgressFollowChunks;
  small.reset_received(small.total_chunks);
  EXPECT_EQ(progress_save_floor(small), 0u);
  small.bytes_done.store(1);
  small.received_count.store(1);
  EXPECT_TRUE(progress_save_due(small, 0));
}

}  // namespace
}  // namespace tarnbeck::transfer
