#include "apps/endpoint/cli/commands/file_commands.h"

#include <gtest/gtest.h>

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

TEST(FindEndpoint, NameIdAndAmbiguity) {
  const json list = json::parse(R"([
    {"id": "ep-1", "name": "vm", "type": "desktop", "status": "online"},
    {"id": "ep-2", "name": "laptop", "type": "desktop", "status": "online"},
    {"id": "ep-3", "name": "vm", "type": "server", "status": "offline"},
    {"id": "laptop", "name": "odd", "type": "desktop", "status": "online"},
    {"name": "no-id"}
  ])");
  struct Case {
    const char* ref;
    const char* id;  // the endpoint found, or nullptr for an error
    const char* error_part;
  };
  const Case cases[] = {
      // A unique name wins over an id that happens to be the same text.
      {"laptop", "ep-2", nullptr},
      {"ep-3", "ep-3", nullptr},
      {"odd", "laptop", nullptr},
      {"vm", nullptr,
       "Endpoint name 'vm' is ambiguous; it names 2 endpoints:\n  ep-1  (desktop, online)\n"
       "  ep-3  (server, offline)\nUse the endpoint id in its place"},
      {"nowhere", nullptr, "Endpoint 'nowhere' not found"},
      {"", nullptr, "Endpoint '' not found"},
  };
  for (const Case& c : cases) {
    auto found = find_endpoint(list, c.ref);
    if (c.id != nullptr) {
      ASSERT_TRUE(found) << c.ref << ": " << found.error().message;
      EXPECT_EQ((**found)["id"], c.id) << c.ref;
    } else {
      ASSERT_FALSE(found) << c.ref;
      EXPECT_NE(found.error().message.find(c.error_part), std::string::npos)
          << c.ref << ": " << found.error().message;
    }
  }
  EXPECT_FALSE(find_endpoint(json::object(), "vm"));
}

}  // namespace
}  // namespace tarnbeck::cli
