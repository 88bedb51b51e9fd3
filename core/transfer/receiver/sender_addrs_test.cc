/*
 * Runs select_sender_dc_addrs over a table of announced lists, each with its own limit and
 * loopback flag, and compares the texts taken, order included.
 */
#include "core/transfer/receiver/sender_addrs.h"

#include <gtest/gtest.h>

namespace tarnbeck::transfer {
namespace {

using Texts = std::vector<std::string>;

TEST(SelectSenderDcAddrsTest, Table) {
  struct Case {
    const char* name;
    Texts announced;
    std::size_t limit;
    bool loopback;
    Texts taken;
  };
  // The hosts repeat after 250 entries but the port grows with i, so all 1000 endpoints differ.
  // Nothing is dropped as a repeat, and the limit alone cuts the list to its first four.
  Texts many;
  for (int i = 0; i < 1000; ++i)
    many.push_back("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(4000 + i));
  const std::vector<Case> cases = {
      {"all fit",
       {"203.0.113.7:4000", "10.0.0.2:4000"},
       4,
       false,
       {"203.0.113.7:4000", "10.0.0.2:4000"}},
      {"a peer's thousand addresses", many, 4, false, Texts(many.begin(), many.begin() + 4)},
      {"loopback dropped",
       {"127.0.0.1:22", "[::1]:25", "[::ffff:127.0.0.2]:80", "127.9.9.9:1", "203.0.113.7:4000"},
       4,
       false,
       {"203.0.113.7:4000"}},
      {"loopback kept when allowed",
       {"127.0.0.1:4000", "203.0.113.7:4000"},
       4,
       true,
       {"127.0.0.1:4000", "203.0.113.7:4000"}},
      {"unparsable and repeated skipped, the limit counts what is taken",
       {"nonsense", "203.0.113.7:4000", "203.0.113.7:4000", "", "10.0.0.2:1", "10.0.0.3:1"},
       2,
       false,
       {"203.0.113.7:4000", "10.0.0.2:1"}},
      {"no connections offered", {"203.0.113.7:4000"}, 0, false, {}},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_sender_dc_addrs(c.announced, c.limit, c.loopback), c.taken);
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
