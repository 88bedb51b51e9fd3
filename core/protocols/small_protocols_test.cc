// File-operation, download and command records: reading and writing by their edge cases.
#include <gtest/gtest.h>

#include "core/protocols/command.h"
#include "core/protocols/download.h"
#include "core/protocols/file_ops.h"
#include "core/protocols/test_support.h"

namespace tarnbeck::protocols {
namespace {

using testing::outcome;

struct SmallProtocolsRow {
  std::string input;
  std::string expected;
};

TEST(FileOpsTest, RequestReading) {
  const SmallProtocolsRow rows[] = {
      {R"({"operation":"rename","shareId":"s","path":"a","newName":"b"})",
       R"(Rename { share_id: "s", path: "a", new_name: "b" })"},
      {R"({"operation":"rename","shareId":"s","path":"a"})", "error: missing field `newName`"},
      {R"({"operation":"copy","shareId":"s","sourcePath":"a","destPath":"b"})",
       R"(Copy { share_id: "s", dest_share_id: None, source_path: "a", dest_path: "b" })"},
      {R"({"operation":"copy","shareId":"s","destShareId":null,"sourcePath":"a","destPath":"b"})",
       R"(Copy { share_id: "s", dest_share_id: None, source_path: "a", dest_path: "b" })"},
      {R"({"operation":"copy","sourcePath":"a"})", "error: missing field `shareId`"},
      {R"({"operation":"Delete","shareId":"s","path":"a"})",
       "error: unknown variant `Delete`, expected one of `rename`, `mkdir`, `copy`, `move`, "
       "`delete`, `checksum`"},
      {R"({"operation":"list","shareId":"s","path":"a"})",
       "error: unknown variant `list`, expected one of `rename`, `mkdir`, `copy`, `move`, "
       "`delete`, `checksum`"},
      {R"({"operation":"delete","shareId":"s","path":"a","newName":"x"})",
       R"(Delete { share_id: "s", path: "a" })"},
      {R"({"operation":"checksum","shareId":"s","path":5})",
       "error: invalid type: integer `5`, expected a string"},
      {R"(["move","s"])",
       "error: invalid length 2, expected struct variant FileOpsRequest::Move with 4 elements"},
      {R"(["copy","s","d"])",
       "error: invalid length 2, expected struct variant FileOpsRequest::Copy with 4 elements"},
      {R"(["mkdir","s","p","q"])", "error: invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(parse_file_ops_request(row.input)), row.expected) << row.input;
  }
  auto v =
      deserialize_file_ops_request(nlohmann::json::parse(R"({"operation":"mkdir","shareId":"s"})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "missing field `path`");
  EXPECT_EQ(*visit_file_ops_tag("checksum"), 5u);
  EXPECT_FALSE(visit_file_ops_tag("CHECKSUM"));
}

TEST(FileOpsTest, WritingAndAnswers) {
  FileOpsRequest copy = FileOpsCopy{"s", std::nullopt, "a", "b"};
  EXPECT_EQ(codec::write(copy),
            R"({"operation":"copy","shareId":"s","sourcePath":"a","destPath":"b"})");
  FileOpsResponse sum{true, std::nullopt, std::string(64, 'a')};
  EXPECT_EQ(serialize_file_ops_response(sum),
            R"({"success":true,"checksum":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(serialize_file_ops_response(file_ops_error_response("Copy failed: x")),
            R"({"success":false,"error":"Copy failed: x"})");
  EXPECT_EQ(outcome(deserialize_file_ops_response(R"({"success":true})")),
            "FileOpsResponse { success: true, error: None, checksum: None }");
  EXPECT_EQ(outcome(deserialize_file_ops_response(R"({"checksum":"x"})")),
            "error: missing field `success`");
  EXPECT_EQ(outcome(deserialize_file_ops_response(R"([true,null])")),
            "error: invalid length 2, expected struct FileOpsResponse with 3 elements");
}

TEST(DownloadTest, ReadingAndWriting) {
  const SmallProtocolsRow rows[] = {
      {R"({"shareId":"s","path":"p"})",
       R"(DownloadRequest { share_id: "s", path: "p", stream_id: None, range_start: None, range_end: None })"},
      {R"({"shareId":"s","path":"p","rangeStart":null})",
       R"(DownloadRequest { share_id: "s", path: "p", stream_id: None, range_start: None, range_end: None })"},
      {R"({"shareId":"s"})", "error: missing field `path`"},
      {R"({})", "error: missing field `shareId`"},
      {R"({"shareId":"s","path":"p","streamId":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"shareId":"s","path":"p","rangeStart":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"shareId":"s","path":"p","rangeEnd":18446744073709551615})",
       R"(DownloadRequest { share_id: "s", path: "p", stream_id: None, range_start: None, range_end: Some(18446744073709551615) })"},
      {R"(["s","p"])",
       R"(DownloadRequest { share_id: "s", path: "p", stream_id: None, range_start: None, range_end: None })"},
      {R"(["s"])", "error: invalid length 1, expected struct DownloadRequest with 5 elements"},
      {R"(["s","p",1,2,3,4])", "error: trailing characters"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(deserialize_download_request(row.input)), row.expected) << row.input;
  }
  DownloadRequest plain{"s", "p", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(codec::write(plain), R"({"shareId":"s","path":"p"})");
  EXPECT_EQ(codec::write(download_error_response("gone")), R"({"success":false,"error":"gone"})");
  EXPECT_EQ(outcome(deserialize_download_response(R"({"success":false,"error":"x"})")),
            "DownloadResponse { success: false, file_name: None, file_size: None, data: None, "
            "error: Some(\"x\"), stream_id: None }");
  EXPECT_EQ(outcome(deserialize_download_response(R"({"error":"x"})")),
            "error: missing field `success`");
  EXPECT_EQ(outcome(deserialize_download_response(R"([true,"f",1,"QQ=="])")),
            "error: invalid length 4, expected struct DownloadResponse with 6 elements");
}

TEST(DownloadTest, DebugFormShowsTheDataLengthOnly) {
  DownloadResponse r{true, "f.bin", 6, "c2VjcmV0", std::nullopt, 7};
  EXPECT_EQ(codec::debug(r),
            "DownloadResponse { success: true, file_name: Some(\"f.bin\"), file_size: Some(6), "
            "data: Some(<8 bytes>), error: None, stream_id: Some(7) }");
  EXPECT_EQ(codec::debug_pretty(r).find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(codec::write(r),
            R"({"success":true,"fileName":"f.bin","fileSize":6,"data":"c2VjcmV0","streamId":7})");
}

TEST(CommandTest, ReadingAndWriting) {
  const SmallProtocolsRow rows[] = {
      {R"({"action":"ping"})", "CommandRequest { action: \"ping\", payload: None }"},
      {R"({"action":"ping","payload":null})", "CommandRequest { action: \"ping\", payload: None }"},
      {R"({"payload":1})", "error: missing field `action`"},
      {R"({"action":"x","payload":{"b":[1]}})",
       "CommandRequest { action: \"x\", payload: Some(Object {\"b\": Array [Number(1)]}) }"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(parse_command_request(row.input)), row.expected) << row.input;
  }
  EXPECT_EQ(codec::write(*parse_command_request(R"({"action":"ping"})")),
            R"({"action":"ping","payload":null})");
  EXPECT_EQ(codec::write(command_error_response("x")), R"({"success":false,"error":"x"})");
  EXPECT_EQ(codec::write(command_value_response(nlohmann::json{{"z", 1}, {"a", 2}})),
            R"({"success":true,"data":{"a":2,"z":1}})");
  auto nodata = deserialize_command_response(R"({"success":true,"data":null})");
  ASSERT_TRUE(nodata);
  EXPECT_FALSE(nodata->data.has_value());
  EXPECT_EQ(codec::write(*nodata), R"({"success":true})");
}

TEST(CommandTest, ArrayValueFromTheCloud) {
  auto read = [](const char* text) {
    return outcome(deserialize_command_request(nlohmann::json::parse(text)));
  };
  EXPECT_EQ(read(R"(["get-status"])"), "CommandRequest { action: \"get-status\", payload: None }");
  EXPECT_EQ(read(R"(["get-status",null])"),
            "CommandRequest { action: \"get-status\", payload: None }");
  EXPECT_EQ(read(R"(["get-status",{"a":1},3])"),
            "error: invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(R"([])"),
            "error: invalid length 0, expected struct CommandRequest with 2 elements");
  EXPECT_EQ(read(R"([5])"), "error: invalid type: integer `5`, expected a string");
  EXPECT_EQ(read(R"([5,null,3])"), "error: invalid type: integer `5`, expected a string");
  EXPECT_EQ(read(R"({"action":"ping","extra":1})"),
            "CommandRequest { action: \"ping\", payload: None }");
}

}  // namespace
}  // namespace tarnbeck::protocols
