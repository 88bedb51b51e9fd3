// Folder-sync protocol: requests, answers with their untagged data, and manifest records.
#include "core/protocols/folder_sync.h"

#include <gtest/gtest.h>

#include "core/protocols/test_support.h"

namespace tarnbeck::protocols {
namespace {

using testing::be32;
using testing::outcome;
using testing::stream_outcome;

// One table case: the text to read, and the exact text its result must give, which is either the
// record in debug form or an error message. Whole strings are compared, so a changed field name,
// default or message wording shows up as a mismatch.
struct FolderSyncRow {
  std::string input;
  std::string expected;
};

// Reads each input as a complete request and compares its printed form, covering tag placement,
// defaults, number ranges and the array form. Errors appear here with an "error: " prefix and no
// position; the raw message is compared in the next test.
TEST(FolderSyncRequestTest, Reading) {
  // The tag need not come first in an object: the first rows put `files` ahead of it. A null
  // `syncRunId` reads like a missing one because the member is optional, yet a null `syncDelete`
  // is refused, since its default covers absence only. 4294967296 is one above the u32 maximum, so
  // it fails as `totalFiles` but passes as the 64-bit `totalBytes`. In the array form the tag
  // comes first and is not counted as a member: six elements leave five, reported as length 5
  // against 4.
  const FolderSyncRow rows[] = {
      {R"({"files":[],"action":"delete_files","syncPairId":"p","targetShareId":"t"})",
       R"(DeleteFiles { sync_pair_id: "p", sync_run_id: None, target_share_id: "t", files: [] })"},
      {R"({"files":[],"action":"delete_files","syncPairId":"p","targetShareId":"t","syncRunId":null})",
       R"(DeleteFiles { sync_pair_id: "p", sync_run_id: None, target_share_id: "t", files: [] })"},
      {R"({"files":[],"action":"delete_files","syncPairId":"p","targetShareId":"t","syncRunId":7})",
       "error: invalid type: integer `7`, expected a string"},
      {R"({"action":"sync_manifest","syncPairId":"p","direction":"push","sourceShareId":"s","targetShareId":"t","files":[]})",
       R"(SyncManifest { sync_pair_id: "p", sync_run_id: None, direction: "push", )"
       R"(source_share_id: "s", source_share_name: None, target_share_id: "t", files: [], )"
       R"(snapshot_files: [], snapshot_dirs: [], sync_delete: false, verifies_planned_deletes: false })"},
      {R"({"action":"sync_manifest","syncPairId":"p","direction":"push","sourceShareId":"s","targetShareId":"t","files":[],"syncDelete":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"action":"send_files","syncPairId":"p","sourceShareId":"s","targetShareId":"t","files":["a"],"x":{"y":[1]}})",
       R"(SendFiles { sync_pair_id: "p", sync_run_id: None, source_share_id: "s", )"
       R"(target_share_id: "t", files: ["a"], requester_x25519_public_key: None, )"
       R"(max_bandwidth_bytes_per_sec: None })"},
      {R"({"action":"Sync_complete","transferId":"t","totalFiles":1,"totalBytes":2})",
       "error: unknown variant `Sync_complete`, expected one of `sync_complete`, "
       "`sync_manifest`, `send_files`, `delete_files`"},
      {R"({"action":"sync_complete","action":"sync_complete","transferId":"t","totalFiles":1,"totalBytes":2})",
       "error: duplicate field `action`"},
      {R"({"action":"sync_complete","transferId":"t","totalFiles":4294967296,"totalBytes":2})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"sync_complete","transferId":"t","totalFiles":1,"totalBytes":4294967296})",
       R"(SyncComplete { transfer_id: "t", sync_run_id: None, total_files: 1, total_bytes: 4294967296 })"},
      {R"({"action":"sync_complete","transferId":"t","totalFiles":1})",
       "error: missing field `totalBytes`"},
      {R"({"action":"send_files","syncPairId":"p","sourceShareId":"s","targetShareId":"t","files":[],"maxBandwidthBytesPerSec":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"action":"send_files","syncPairId":"p","sourceShareId":"s","targetShareId":"t","files":[],"maxBandwidthBytesPerSec":null})",
       R"(SendFiles { sync_pair_id: "p", sync_run_id: None, source_share_id: "s", )"
       R"(target_share_id: "t", files: [], requester_x25519_public_key: None, )"
       R"(max_bandwidth_bytes_per_sec: None })"},
      {R"({"action":"sync_manifest","direction":"push","sourceShareId":"s","targetShareId":"t"})",
       "error: missing field `syncPairId`"},
      {R"(["sync_complete","t",null,3,100])",
       R"(SyncComplete { transfer_id: "t", sync_run_id: None, total_files: 3, total_bytes: 100 })"},
      {R"(["sync_complete","t"])",
       "error: invalid length 2, expected struct variant FolderSyncRequest::SyncComplete with 4 "
       "elements"},
      {R"(["sync_complete","t",null,3,100,1])",
       "error: invalid length 5, expected 4 elements in sequence"},
      {R"([])", "error: missing field `action`"},
      {R"(null)", "error: invalid type: null, expected internally tagged enum FolderSyncRequest"},
      {R"({"action":5})", "error: invalid type: integer `5`, expected variant identifier"},
  };
  for (const auto& row : rows) {
    // The input is added to the failure text because all rows share this one check.
    EXPECT_EQ(outcome(deserialize_folder_sync_request(row.input)), row.expected) << row.input;
  }
}

// A refusal about the tag or about the JSON text itself names the place where reading stopped;
// the chosen variant's members are read from the collected object afterwards and name none,
// also when the request arrives in a frame.
TEST(FolderSyncRequestTest, OnlyTagAndTextErrorsCarryAPosition) {
  // A manifest request that breaks off just before the value of `files`. The rows using it supply
  // that value and the closing brace, which puts the error inside a nested list element.
  const std::string manifest =
      R"({"action":"sync_manifest","syncPairId":"p","direction":"d","sourceShareId":"s",)"
      R"("targetShareId":"t","files":)";
  // Columns count from 1. In the "nope" row the closing quote of the word is character 16. In the
  // repeated-tag row the second key ends at character 34, so its value "x" is never judged. The
  // unfinished object is 26 characters long, hence the end of input at column 26, and the stray x
  // after the complete object is character 75. From the first row with a missing `totalBytes`
  // onward the errors concern members, so the expected texts stop without a position.
  const FolderSyncRow rows[] = {
      {R"({"action":"nope"})",
       "unknown variant `nope`, expected one of `sync_complete`, `sync_manifest`, `send_files`, "
       "`delete_files` at line 1 column 16"},
      {R"({"action":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
      {R"({"transferId":"t"})", "missing field `action` at line 1 column 18"},
      {"[]", "missing field `action` at line 1 column 2"},
      {R"({"action":"sync_complete","action":"x"})",
       "duplicate field `action` at line 1 column 34"},
      {R"("x")",
       R"(invalid type: string "x", expected internally tagged enum FolderSyncRequest at line 1 column 3)"},
      {R"({"action":"sync_complete",)", "EOF while parsing a value at line 1 column 26"},
      {R"({"action":"sync_complete","transferId":"t","totalFiles":1,"totalBytes":2} x)",
       "trailing characters at line 1 column 75"},
      {R"({"action":"sync_complete","transferId":"t","totalFiles":1})",
       "missing field `totalBytes`"},
      {R"({"action":"sync_complete","transferId":"t","transferId":"u","totalFiles":1,"totalBytes":1})",
       "duplicate field `transferId`"},
      {R"({"action":"sync_complete","transferId":"t at line 9","totalFiles":true,"totalBytes":1})",
       "invalid type: boolean `true`, expected u32"},
      {R"({"action":"sync_complete","transferId":"t","totalFiles":-3,"totalBytes":1})",
       "invalid value: integer `-3`, expected u32"},
      {R"({"action":"delete_files","syncPairId":"p","targetShareId":"t","files":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"(["sync_complete","t"])",
       "invalid length 2, expected struct variant FolderSyncRequest::SyncComplete with 4 "
       "elements"},
      {R"(["sync_complete","t",null,3,100,1])",
       "invalid length 5, expected 4 elements in sequence"},
      {manifest + R"([{"path":"a"}]})", "missing field `size`"},
      {manifest + R"(["x"]})", R"(invalid type: string "x", expected struct FileMetadata)"},
  };
  for (const auto& row : rows) {
    auto direct = deserialize_folder_sync_request(row.input);
    // Ends the test on an unexpected success, since the next line reads the error, which exists
    // only after a failure.
    ASSERT_FALSE(direct) << row.input;
    EXPECT_EQ(direct.error().message, row.expected) << row.input;
    // Sends the same text again behind a length prefix that counts the text alone, for example 2
    // for the "[]" row.
    MemoryStream framed(be32(static_cast<std::uint32_t>(row.input.size())) + row.input);
    auto read = run_now(read_folder_sync_request(framed));
    ASSERT_FALSE(read) << row.input;
    // The frame reader rebuilds the error, so its kind is checked apart from its text: bad content
    // in a complete frame counts as invalid data.
    EXPECT_EQ(stream_error_kind(read.error()), StreamErrorKind::kInvalidData) << row.input;
    // Must equal the message of the direct read, so the frame reader may neither add a prefix nor
    // bring back a dropped position.
    EXPECT_EQ(read.error().message, row.expected) << row.input;
  }
}

// Compares the written text itself instead of parsed JSON, so key order, spacing and left-out keys
// all count.
TEST(FolderSyncRequestTest, Writing) {
  // Sets only the four required texts, so the expected output also shows what untouched members
  // produce: no key for the two optional texts, but "[]" and false for the lists and flags.
  SyncManifest m;
  m.sync_pair_id = "p";
  m.direction = "bidirectional";
  m.source_share_id = "s";
  m.target_share_id = "t";
  EXPECT_EQ(codec::write(FolderSyncRequest(m)),
            R"({"action":"sync_manifest","syncPairId":"p","direction":"bidirectional",)"
            R"("sourceShareId":"s","targetShareId":"t","files":[],"snapshotFiles":[],)"
            R"("snapshotDirs":[],"syncDelete":false,"verifiesPlannedDeletes":false})");
  // The values follow the declaration order of SendFiles, so a member inserted into the struct
  // would shift them. The three empty optionals must leave no key behind.
  SendFiles sf{"p", std::nullopt, "s", "t", {"a"}, std::nullopt, std::nullopt};
  EXPECT_EQ(
      codec::write(FolderSyncRequest(sf)),
      R"({"action":"send_files","syncPairId":"p","sourceShareId":"s","targetShareId":"t","files":["a"]})");
}

// The data of an answer has no tag: a variant that cannot be read gives way to the next one, and
// the first that fits is kept. Damaged data therefore does not fail the answer but comes back as
// Empty, which a caller cannot tell from an answer that carried no data.
TEST(FolderSyncResponseTest, DataVariantsTriedInOrder) {
  // Leaving out `dirsNeeded` or giving `filesNeeded` twice rules out SyncPlan, and no later
  // variant finds its required keys, so Empty remains. With both `completed` and `deletedCount`
  // present, Completed wins because it is tried before Deleted and skips the extra key. A
  // `filesSent` of -1 or a `deletedCount` of 4294967296 also ends in Empty, not in a range error.
  // A missing `success` is still an error, because that member belongs to the outer record.
  const FolderSyncRow rows[] = {
      {R"({"success":false,"error":"boom"})",
       "FolderSyncResponse { success: false, data: Empty, error: Some(\"boom\") }"},
      {R"({"success":true,"filesNeeded":[],"filesToSend":[],"filesToDelete":[],"dirsNeeded":[]})",
       "FolderSyncResponse { success: true, data: SyncPlan { files_needed: [], files_to_send: [], "
       "files_to_send_sizes: {}, files_to_delete: [], dirs_needed: [], file_signatures: {}, "
       "deletes_on_target: None, dirs_to_create: [], backup_paths: [], quarantined: [] }, error: "
       "None }"},
      {R"({"success":true,"filesNeeded":[],"filesToSend":[],"filesToDelete":[]})",
       "FolderSyncResponse { success: true, data: Empty, error: None }"},
      {R"({"success":true,"filesNeeded":[],"filesNeeded":[],"filesToSend":[],"filesToDelete":[],"dirsNeeded":[]})",
       "FolderSyncResponse { success: true, data: Empty, error: None }"},
      {R"({"success":true,"completed":true,"deletedCount":2})",
       "FolderSyncResponse { success: true, data: Completed { completed: true }, error: None }"},
      {R"({"success":true,"filesSent":2,"bytesSent":10})",
       "FolderSyncResponse { success: true, data: FilesSent { files_sent: 2, bytes_sent: 10, "
       "files_failed: 0 }, error: None }"},
      {R"({"success":true,"filesSent":-1,"bytesSent":10})",
       "FolderSyncResponse { success: true, data: Empty, error: None }"},
      {R"({"success":true,"deletedCount":4294967296})",
       "FolderSyncResponse { success: true, data: Empty, error: None }"},
      {R"({"success":true,"deletedCount":4})",
       "FolderSyncResponse { success: true, data: Deleted { deleted_count: 4, preserved_paths: [] "
       "}, error: None }"},
      {R"({"filesSent":1,"bytesSent":1})", "error: missing field `success`"},
      {R"([true])", "error: invalid type: sequence, expected struct FolderSyncResponse"},
  };
  // The last row shows that the outer record, which flattens its data, takes objects only, unlike
  // the manifest records below, which also accept arrays.
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(deserialize_folder_sync_response(row.input)), row.expected) << row.input;
  }
  // Even SyncEmpty needs an object, so a bare number exhausts the variants.
  EXPECT_EQ(outcome(deserialize_folder_sync_response_data("5")),
            "error: data did not match any variant of untagged enum FolderSyncResponseData");
}

TEST(FolderSyncResponseTest, Writing) {
  // Carries an empty `deletesOnTarget` to show that an empty list stays distinct from a missing
  // one through reading and writing.
  auto plan_text =
      R"({"success":true,"filesNeeded":[],"filesToSend":[],"filesToDelete":[],"dirsNeeded":[],"deletesOnTarget":[]})";
  auto plan = deserialize_folder_sync_response(plan_text);
  ASSERT_TRUE(plan);
  // std::get throws when another variant is held, so this line also checks that SyncPlan was
  // chosen.
  ASSERT_TRUE(std::get<SyncPlan>(plan->data).deletes_on_target.has_value());
  // The input already has the written key order and no spaces, so it must come back character for
  // character.
  EXPECT_EQ(codec::write(*plan), plan_text);

  // Mixes filled and untouched members. `filesToDelete` and `dirsNeeded` are required and appear
  // as "[]", while the empty `dirsToCreate` and `backupPaths` and the absent `deletesOnTarget`
  // leave no key.
  SyncPlan full;
  full.files_needed = {"a"};
  full.files_to_send = {"b"};
  full.files_to_send_sizes = {{"b", 3}};
  full.file_signatures = {{"a", "c2ln"}};
  full.quarantined = {{"x", "name_collision", "d"}};
  FolderSyncResponse r{true, full, std::nullopt};
  const std::string text = codec::write(r);
  EXPECT_EQ(text,
            R"({"success":true,"filesNeeded":["a"],"filesToSend":["b"],"filesToSendSizes":{"b":3},)"
            R"("filesToDelete":[],"dirsNeeded":[],"fileSignatures":{"a":"c2ln"},)"
            R"("quarantined":[{"path":"x","code":"name_collision","detail":"d"}]})");
  // Reading fills the left-out members from their defaults, so the record compares equal although
  // the text never mentions them.
  EXPECT_EQ(*deserialize_folder_sync_response(text), r);

  // The empty list of preserved paths is left out, which leaves the count as the only data key.
  FolderSyncResponse deleted{true, FilesDeleted{1, {}}, std::nullopt};
  EXPECT_EQ(codec::write(deleted), R"({"success":true,"deletedCount":1})");
  // Empty data contributes no keys, so a refusal consists of the flag and the reason alone.
  EXPECT_EQ(
      codec::write(folder_sync_error_response("peer is not paired to this endpoint's account")),
      R"({"success":false,"error":"peer is not paired to this endpoint's account"})");
  // The debug form uses the member names of the struct, not the JSON keys, and prints a zero
  // `files_failed` too.
  EXPECT_EQ(codec::debug(FilesSent{3, 1024, 0}),
            "FilesSent { files_sent: 3, bytes_sent: 1024, files_failed: 0 }");
}

// Reads and writes the manifest records on their own, outside any request.
TEST(FolderSyncManifestTest, Records) {
  // `mtime` is signed and accepts -5, while the unsigned `size` refuses -1. 9223372036854775808 is
  // 2 to the power of 63, one above the largest i64. Three array elements are enough because the
  // four members after `mtime` have defaults; two are too few because `mtime` is required. An
  // eighth element goes past the seven members and gives "trailing characters", where a request in
  // array form reports an invalid length.
  const FolderSyncRow rows[] = {
      {R"({"path":"a","size":1,"mtime":2})",
       R"(FileMetadata { path: "a", size: 1, mtime: 2, mtime_ns: None, mtime_changed_within_second: false, is_dir: false, content_hash: None })"},
      {R"({"path":"a","size":1,"mtime":-5})",
       R"(FileMetadata { path: "a", size: 1, mtime: -5, mtime_ns: None, mtime_changed_within_second: false, is_dir: false, content_hash: None })"},
      {R"({"path":"a","size":-1,"mtime":2})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","size":1,"mtime":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"path":"a","size":1,"mtime":2,"is_dir":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"path":"a","size":1,"mtime":2,"mtime_ns":null,"content_hash":null})",
       R"(FileMetadata { path: "a", size: 1, mtime: 2, mtime_ns: None, mtime_changed_within_second: false, is_dir: false, content_hash: None })"},
      {R"(["a",1,2])",
       R"(FileMetadata { path: "a", size: 1, mtime: 2, mtime_ns: None, mtime_changed_within_second: false, is_dir: false, content_hash: None })"},
      {R"(["a",1])", "error: invalid length 2, expected struct FileMetadata with 7 elements"},
      {R"(["a",1,2,null,false,false,null,1])", "error: trailing characters"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(codec::read<FileMetadata>(row.input)), row.expected) << row.input;
  }
  // The JSON key is `syncedAt`. The member's own spelling, `synced_at`, is skipped as an unknown
  // key, so the required one is reported missing.
  EXPECT_EQ(
      outcome(codec::read<SnapshotFileState>(R"({"path":"a","size":1,"mtime":2,"synced_at":3})")),
      "error: missing field `syncedAt`");
  EXPECT_EQ(outcome(codec::read<QuarantinedPath>(R"({"path":"a","code":"c","detail":"d","x":1})")),
            R"(QuarantinedPath { path: "a", code: "c", detail: "d" })");

  // A directory entry: the false `mtime_changed_within_second` is left out, but `is_dir` is
  // written whatever its value, as the next case shows with false.
  EXPECT_EQ(codec::write(FileMetadata{"d", 0, 7, std::nullopt, false, true, std::nullopt}),
            R"({"path":"d","size":0,"mtime":7,"is_dir":true})");
  // 7000000001 nanoseconds is second 7 plus one nanosecond, in keeping with an `mtime` of 7.
  EXPECT_EQ(
      codec::write(FileMetadata{"f", 1, 7, 7000000001, true, false, "h"}),
      R"({"path":"f","size":1,"mtime":7,"mtime_ns":7000000001,"mtime_changed_within_second":true,"is_dir":false,"content_hash":"h"})");
  EXPECT_EQ(codec::write(SnapshotFileState{"f", 1, 2, 3, std::nullopt, "b3"}),
            R"({"path":"f","size":1,"mtime":2,"syncedAt":3,"strongHash":"b3"})");
}

// Snapshot entries arrive inside the buffered "sync_manifest" request: read from a parsed tree,
// alone and as the list the request carries.
TEST(FolderSyncManifestTest, SnapshotEntriesFromParsedContent) {
  // The four required members without braces, so that rows can append keys and the list cases can
  // repeat the entry.
  const std::string head = R"("path":"a","size":1,"mtime":2,"syncedAt":3)";
  // `contentHash` is not a key of this record, so its "h" is skipped and `content_hash` stays
  // empty. The size 1.5 is refused as a wrong type and is not rounded. Four array elements reach
  // `syncedAt`, the last required member; three stop short of it, and a seventh goes past the six
  // members.
  const FolderSyncRow rows[] = {
      {"{" + head + "}",
       R"(SnapshotFileState { path: "a", size: 1, mtime: 2, synced_at: 3, content_hash: None, strong_hash: None })"},
      {"{" + head + R"(,"contentHash":"h","content_hash":null,"strongHash":"s"})",
       R"(SnapshotFileState { path: "a", size: 1, mtime: 2, synced_at: 3, content_hash: None, strong_hash: Some("s") })"},
      {R"({"path":"a","size":-1,"mtime":2,"syncedAt":3})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","size":1.5,"mtime":2,"syncedAt":3})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"a","size":1,"mtime":-5,"syncedAt":3})",
       R"(SnapshotFileState { path: "a", size: 1, mtime: -5, synced_at: 3, content_hash: None, strong_hash: None })"},
      {R"({"path":"a","size":1,"mtime":9223372036854775808,"syncedAt":3})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"path":"a","size":1})", "error: missing field `mtime`"},
      {R"(["a",1,2,3])",
       R"(SnapshotFileState { path: "a", size: 1, mtime: 2, synced_at: 3, content_hash: None, strong_hash: None })"},
      {R"(["a",1,2])",
       "error: invalid length 3, expected struct SnapshotFileState with 6 elements"},
      {R"(["a",1,2,3,null,null,null])", "error: trailing characters"},
      {R"("a")", R"(error: invalid type: string "a", expected struct SnapshotFileState)"},
  };
  for (const auto& row : rows) {
    // The parser runs first and throws on malformed text, so each row must be well-formed JSON and
    // the refusals come from the codec.
    EXPECT_EQ(outcome(codec::read_json_value<SnapshotFileState>(nlohmann::json::parse(row.input))),
              row.expected)
        << row.input;
  }
  using List = std::vector<SnapshotFileState>;
  // Both entries are identical, and the list must keep both: reading does not merge equal paths.
  auto list =
      codec::read_json_value<List>(nlohmann::json::parse("[{" + head + "},{" + head + "}]"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // One bad element refuses the whole list, though the two before it are good. The third also
  // lacks `mtime` and `syncedAt`, but `path` is declared first and is the one named.
  EXPECT_EQ(outcome(codec::read_json_value<List>(
                nlohmann::json::parse("[{" + head + "},{" + head + R"(},{"size":1}])"))),
            "error: missing field `path`");
  // An empty array is a valid list with no entries.
  EXPECT_EQ(codec::read_json_value<List>(nlohmann::json::array())->size(), 0u);
}

// The announced length is one byte above the limit, 104857600 + 1, and must be refused on that
// number alone.
TEST(FolderSyncCodecTest, FrameLimitNamesTheLength) {
  // Holds only the length and no body, so the expected refusal cannot depend on reading any
  // content.
  MemoryStream s(be32(104857601));
  EXPECT_EQ(stream_outcome(run_now(read_folder_sync_request(s))),
            "invalid data: Request too large: 104857601 bytes");
  // Four bytes are the length prefix: the reader must stop there.
  EXPECT_EQ(s.consumed(), 4u);
}

}  // namespace
}  // namespace tarnbeck::protocols
