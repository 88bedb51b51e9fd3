#include "core/objectstore/receive_context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/tasks/peer_wait.h"

namespace tarnbeck::objectstore {
namespace {

// The receiver looks for a sealed transfer exactly when the sender seals one: a value that
// only differs in letter case from an "off" word leaves both sides sealing.
TEST(ReceiverSealingSwitch, AgreesWithTheSender) {
  const std::map<std::string, bool> cases = {
      {"0", false},    {"no", false}, {"off", false}, {"false", false}, {"FALSE", false},
      {"False", true}, {"NO", true},  {"Off", true},  {"1", true},      {"", true}};
  for (const auto& [value, on] : cases) {
    config::EnvLookup env = [v = value](std::string_view) -> std::optional<std::string> {
      return v;
    };
    EXPECT_EQ(r2_streaming_e2e_enabled(env), on) << value;
    EXPECT_EQ(r2_streaming_e2e_enabled(env), tasks::r2_sender_sealing_enabled(env)) << value;
  }
  config::EnvLookup unset = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  EXPECT_TRUE(r2_streaming_e2e_enabled(unset));
}

}  // namespace
}  // namespace tarnbeck::objectstore
