/*
 * Tests the parts of the link commands that need no network: the part plan, the completeness
 * check, the finalize list, the status record, the wait limit and the link addresses. Inputs are
 * literal JSON or a hand-filled CommandMatch, so no cloud or endpoint is contacted. Table rows
 * print their size or label on failure, which shows the case that broke.
 */
#include "apps/endpoint/cli/commands/link_commands.h"

#include <gtest/gtest.h>

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

// Repeated here because the constant of the same name in the implementation sits in an unnamed
// namespace and cannot be reached.
constexpr std::uint64_t kMiB = 1048576;

TEST(LinkCommandsTest, PartPlan) {
  struct Row {
    std::uint64_t size;
    PartPlan plan;
  };
  // The rows sit on the edges: empty, one byte, one full part, one byte over. 80000 MiB is the
  // most that 8 MiB parts can hold; one byte more moves to 9 MiB parts and 8889 of them. The
  // UINT64_MAX row would expose any wrapping in the rounding.
  const Row rows[] = {
      {0, {8 * kMiB, 0}},
      {1, {8 * kMiB, 1}},
      {8 * kMiB, {8 * kMiB, 1}},
      {8 * kMiB + 1, {8 * kMiB, 2}},
      {10 * kMiB, {8 * kMiB, 2}},
      {10000 * 8 * kMiB, {8 * kMiB, 10000}},
      {10000 * 8 * kMiB + 1, {9 * kMiB, 8889}},
      {UINT64_MAX, {(((UINT64_MAX - 1) / 10000) / kMiB + 1) * kMiB, 10000}},
  };
  for (const auto& row : rows) {
    auto plan = share_link_part_plan(row.size);
    // Stops the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(plan) << row.size;
    EXPECT_EQ(*plan, row.plan) << row.size;
    EXPECT_LE(plan->part_count, kMaxShareLinkParts);
  }
}

TEST(LinkCommandsTest, UploadIsCompleteOnlyWithEveryPartAndTheWholeSize) {
  const PartPlan plan{8 * kMiB, 2};
  const std::uint64_t size = 10 * kMiB;
  // Passing null leaves the field out, which is how rows get a part without a number or size.
  auto part = [](json number, json bytes) {
    json p = {{"etag", "\"e\""}};
    if (!number.is_null()) p["partNumber"] = number;
    if (!bytes.is_null()) p["size"] = bytes;
    return p;
  };
  struct Row {
    const char* what;
    json parts;
    bool complete;
  };
  // The rows with a missing, repeated, absent or zero part number still add up to 10 MiB, so the
  // size check alone would accept them. The short part is the reverse: its numbers are right and
  // only one byte is missing.
  const Row rows[] = {
      {"both parts", json::array({part(1, 8 * kMiB), part(2, 2 * kMiB)}), true},
      {"listed out of order", json::array({part(2, 2 * kMiB), part(1, 8 * kMiB)}), true},
      {"part 1 missing", json::array({part(2, 2 * kMiB), part(3, 8 * kMiB)}), false},
      {"a part without number", json::array({part(nullptr, 8 * kMiB), part(2, 2 * kMiB)}), false},
      {"a part twice", json::array({part(2, 2 * kMiB), part(2, 8 * kMiB)}), false},
      {"a short part", json::array({part(1, 8 * kMiB), part(2, 2 * kMiB - 1)}), false},
      {"a part without size", json::array({part(1, 8 * kMiB), part(2, nullptr)}), false},
      {"too few", json::array({part(1, 10 * kMiB)}), false},
      {"part 0", json::array({part(0, 8 * kMiB), part(1, 2 * kMiB)}), false},
      {"not a list", json::object(), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(upload_complete(row.parts, plan, size), row.complete) << row.what;
  }
}

TEST(LinkCommandsTest, FinalizeListKeepsNumberedPartsWithUnquotedEtags) {
  // The entry without a number and the one numbered -4 must both drop out, as neither has an
  // unsigned part number. Doubled quotes are stripped completely, and a missing etag turns into an
  // empty string.
  const json listed = json::parse(R"([
      {"partNumber": 1, "etag": "\"abc\"", "size": 5},
      {"etag": "\"skipped\"", "size": 5},
      {"partNumber": 2, "etag": "\"\"def\"\""},
      {"partNumber": 3},
      {"partNumber": -4, "etag": "x"}])");
  EXPECT_EQ(collect_uploaded_parts(listed), json::parse(R"([
      {"partNumber": 1, "etag": "abc"},
      {"partNumber": 2, "etag": "def"},
      {"partNumber": 3, "etag": ""}])"));
  // The entry without a number still counts here: 5 + 5 = 10, with the entries lacking a size
  // adding nothing.
  EXPECT_EQ(listed_bytes(listed), 10u);
  // Plain addition would wrap to 1.
  EXPECT_EQ(listed_bytes(json::parse(R"([{"size": 18446744073709551615}, {"size": 2}])")),
            UINT64_MAX);
}

TEST(LinkCommandsTest, StatusRecord) {
  // The row's own counter, 3, differs from the listed 8 MiB on purpose, so the check on bytesDone
  // shows which of the two is used.
  const json uploading = {{"id", "l1"},         {"status", "uploading"}, {"fileSize", 10 * kMiB},
                          {"uploadedBytes", 3}, {"r2UploadId", "u1"},    {"slug", "ab"},
                          {"createdAt", "t0"},  {"updatedAt", "t1"}};
  const json listed = json::parse(R"([{"partNumber": 1, "size": 8388608}])");
  auto record = share_link_status_record("l1", uploading, &listed);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["partsTotal"], 2);
  EXPECT_EQ((*record)["partsDone"], 1);
  EXPECT_EQ((*record)["bytesDone"], 8 * kMiB);
  EXPECT_EQ((*record)["downloadPath"], "/s/ab");
  EXPECT_EQ((*record)["phase"], "uploading");
  EXPECT_EQ((*record)["kind"], "share_link");
  EXPECT_EQ((*record)["startedAt"], "t0");
  EXPECT_EQ((*record)["updatedAt"], "t1");
  EXPECT_EQ((*record)["raw"], uploading);
  EXPECT_TRUE((*record)["filesTotal"].is_null());

  // The same row once ready and without a list: the full size replaces the counter of 3, and the
  // total of 2 parts still follows from the file size.
  json ready = uploading;
  ready["status"] = "ready";
  auto done = share_link_status_record("l1", ready, nullptr);
  EXPECT_EQ((*done)["bytesDone"], 10 * kMiB);
  EXPECT_EQ((*done)["partsTotal"], 2);
  EXPECT_TRUE((*done)["partsDone"].is_null());

  // No size known: the uploaded count; no slug: no download path; the asked id stands in.
  const json bare = {{"uploadedBytes", 7}, {"status", 3}};
  auto shown = share_link_status_record("asked", bare, nullptr);
  EXPECT_EQ((*shown)["bytesDone"], 7);
  EXPECT_EQ((*shown)["status"], "unknown");
  EXPECT_EQ((*shown)["id"], "asked");
  EXPECT_TRUE((*shown)["downloadPath"].is_null());
  EXPECT_TRUE((*shown)["partsTotal"].is_null());

  // Both file counts are filled because the row is a folder and ready; no size is needed for them.
  const json folder = {{"status", "ready"}, {"isFolder", true}, {"totalFiles", 4}};
  auto packed = share_link_status_record("f", folder, nullptr);
  EXPECT_EQ((*packed)["filesDone"], 4);
  EXPECT_EQ((*packed)["filesTotal"], 4);
}

TEST(LinkCommandsTest, WaitLimit) {
  CommandMatch m;
  EXPECT_EQ(*link_wait_timeout(m), 15000u);
  // Above the maximum the value is lowered, not rejected.
  m.values["timeout-ms"] = "500000";
  EXPECT_EQ(*link_wait_timeout(m), 120000u);
  // Zero must survive, because publishing takes it as a request not to wait.
  m.values["timeout-ms"] = "0";
  EXPECT_EQ(*link_wait_timeout(m), 0u);
  m.values["timeout-ms"] = "5s";
  EXPECT_EQ(link_wait_timeout(m).error().message,
            "Invalid --timeout-ms value '5s': invalid digit found in string");
}

TEST(LinkCommandsTest, LinkAddressesOfOneRecordOrAList) {
  // Records 2 and 3 cover a missing and an empty slug: both are skipped, and the remaining
  // addresses keep the order of the list.
  const auto list = nlohmann::json::parse(
      R"({"success":true,"data":[{"id":"1","slug":"abc"},{"id":"2"},{"id":"3","slug":""},)"
      R"({"id":"4","slug":"x-y"}]})");
  EXPECT_EQ(share_link_urls(list, "https://app.example"),
            (std::vector<std::string>{"https://app.example/s/abc", "https://app.example/s/x-y"}));
  const auto one = nlohmann::json::parse(R"({"success":true,"data":{"id":"1","slug":"q"}})");
  EXPECT_EQ(share_link_urls(one, "http://127.0.0.1:8"),
            std::vector<std::string>{"http://127.0.0.1:8/s/q"});
  // An answer without "data" gives an empty list, not an error.
  EXPECT_TRUE(share_link_urls(nlohmann::json::parse(R"({"success":true})"), "b").empty());
}

}  // namespace
}  // namespace tarnbeck::cli
