/*
 * Pins down the guard on a manifest's payload prefix with one accepted spelling and near misses
 * around it, then checks the builder at the largest version.
 */
#include "core/sync/shuttle/shuttle_apply.h"

#include <gtest/gtest.h>

namespace tarnbeck::shuttle {
namespace {

// Only the exact prefix of the manifest's own pair, publisher and version passes; an absent
// prefix is not checked.
TEST(ShuttleApplyTest, PayloadPrefixMustBeTheCanonicalOne) {
  // The misses differ by a lost final slash, a padded version, another version, pair or publisher,
  // an appended path, letter case or a leading slash.
  const struct {
    std::optional<std::string> prefix;
    // An empty string counts as a prefix that is present, so it is refused, while nullopt passes.
    bool accepted;
  } cases[] = {
      {"sync/pairs/p/payloads/endpoint-e/v12/", true},
      {std::nullopt, true},
      {"sync/pairs/p/payloads/endpoint-e/v12", false},
      {"sync/pairs/p/payloads/endpoint-e/v012/", false},
      {"sync/pairs/p/payloads/endpoint-e/v13/", false},
      {"sync/pairs/q/payloads/endpoint-e/v12/", false},
      {"sync/pairs/p/payloads/endpoint-x/v12/", false},
      {"sync/pairs/p/payloads/endpoint-e/v12/../../../q/", false},
      {"Sync/pairs/p/payloads/endpoint-e/v12/", false},
      {"/sync/pairs/p/payloads/endpoint-e/v12/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    cloud::PendingManifest m{"p", "e", 12, "sync/pairs/p/manifests/endpoint-e/v12.json", c.prefix};
    EXPECT_EQ(payload_prefix_is_canonical(m), c.accepted) << c.prefix.value_or("(none)");
  }
  EXPECT_EQ(canonical_payload_prefix("p", "e", 18446744073709551615u),
            "sync/pairs/p/payloads/endpoint-e/v18446744073709551615/");
}

}  // namespace
}  // namespace tarnbeck::shuttle
