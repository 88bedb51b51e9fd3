#include "apps/endpoint/agent/services/support_logs.h"

#include <gtest/gtest.h>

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

TEST(CompleteBody, NameSizeAndDigestInOrder) {
  EXPECT_EQ(complete_body("abc"),
            R"({"fileName":"agent-logs.tar.gz","fileSize":3,"sha256":")"
            R"(ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
}

}  // namespace
}  // namespace tarnbeck::agent::services
