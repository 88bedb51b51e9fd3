#include "apps/endpoint/agent/services/support_logs.h"

#include <gtest/gtest.h>

#include "core/codec/codec.h"

namespace tarnbeck::agent::services {
namespace {

TEST(PendingRequests, OnlyObjectsWithANonEmptyStringId) {
  struct Row {
    const char* body;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {R"({"data":{"requests":[{"requestId":"a"},{"requestId":""},{"requestId":3},{},"b",
          {"requestId":"c","x":1}]}})",
       {"a", "c"}},
      {R"({"data":{"requests":{"requestId":"a"}}})", {}},
      {R"({"data":{}})", {}},
      {"not json", {}},
      {R"([{"requestId":"a"}])", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(pending_request_ids(row.body), row.want) << row.body;
}

// A claim goes on only on a 2xx answer whose "success" is true and that names an r2Key; the
// reason of a refusal names what was wrong.
TEST(ClaimAnswer, AcceptedOrDeclinedWithItsReason) {
  const std::string not_json = codec::read<nlohmann::json>("").error().message;
  ASSERT_FALSE(not_json.empty());
  struct Row {
    const char* name;
    std::uint16_t status;
    const char* body;
    std::optional<std::string> refusal;
  };
  const Row rows[] = {
      {"accepted", 200, R"({"success":true,"data":{"r2Key":"k"}})", std::nullopt},
      {"no r2Key", 200, R"({"success":true,"data":{}})", "missing r2Key"},
      {"r2Key not a string", 201, R"({"success":true,"data":{"r2Key":7}})", "missing r2Key"},
      {"conflict with a code", 409, R"({"success":false,"code":"TAKEN"})",
       "status 409 Conflict code Some(\"TAKEN\")"},
      {"success not true", 200, R"({"success":"yes","data":{"r2Key":"k"}})",
       "status 200 code None"},
      {"refused with a key", 403, R"({"success":true,"data":{"r2Key":"k"}})",
       "status 403 Forbidden code None"},
      {"server error, no body", 500, "", not_json},
      {"body not JSON", 200, "<html>", codec::read<nlohmann::json>("<html>").error().message},
  };
  for (const Row& row : rows) {
    const cloud::HttpOutcome outcome = cloud::HttpResponse{row.status, {}, row.body};
    EXPECT_EQ(claim_refusal(outcome), row.refusal) << row.name;
  }
  cloud::HttpError failed;
  failed.kind = cloud::HttpErrorKind::kConnect;
  failed.message = "Couldn't connect to server";
  EXPECT_EQ(claim_refusal(std::unexpected(failed)), failed.to_string());
}

TEST(CompleteBody, NameSizeAndDigestInOrder) {
  EXPECT_EQ(complete_body("abc"),
            R"({"fileName":"agent-logs.tar.gz","fileSize":3,"sha256":")"
            R"(ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
}

}  // namespace
}  // namespace tarnbeck::agent::services
