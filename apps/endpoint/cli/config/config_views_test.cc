/*
 * Checks the views on literal texts, with no files or running agent involved. Each test pairs
 * accepted input with input that must fail as a whole, and covers the line between an absent key,
 * an empty value and a value of the wrong type.
 */
#include "apps/endpoint/cli/config/config_views.h"

#include <gtest/gtest.h>

namespace tarnbeck::cli {
namespace {

TEST(ConfigViewsTest, EpkPartial) {
  auto empty = read_epk_partial("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, EpkPartial{});
  // The fingerprint sits inside [epk], so the root key of the same name must stay unset, while the
  // empty pending fingerprint must read as set.
  auto full = read_epk_partial(
      "epk_pinned_key = \"K\"\nepk_pending_fingerprint = \"\"\nepk_removal_pending = true\n"
      "[epk]\nepk_pinned_fingerprint = \"inside a table\"\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->epk_pinned_key, "K");
  EXPECT_EQ(full->epk_pending_fingerprint, "");
  EXPECT_EQ(full->epk_pinned_fingerprint, std::nullopt);
  EXPECT_TRUE(full->epk_removal_pending);
  // The integer 1 and the text "yes" are no booleans, and a syntax error under an unrelated key
  // still fails the view.
  for (const char* bad : {"epk_pinned_key = \"K\"\nepk_removal_pending = 1\n",
                          "epk_removal_pending = \"yes\"\n", "x = \n"}) {
    EXPECT_FALSE(read_epk_partial(bad)) << bad;
  }
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**read_pending_fingerprint_view("\xEF\xBB\xBF"
                                            "epk_pending_fingerprint = \"F\"\n"),
            "F");
  EXPECT_FALSE(read_pending_fingerprint_view("epk_pending_fingerprint = \"\xFF\"\n"));
}

TEST(ConfigViewsTest, ConfigFragment) {
  // Two shares with one name must both survive, in file order, and the extra keys id and
  // authorized_at must not disturb them.
  const std::string file =
      "endpoint_name = \"box\"\n\n[[authorized_shares]]\nid = \"1\"\nname = \"docs\"\n"
      "local_path = \"/d\"\nauthorized_at = 2024-01-01T00:00:00Z\n\n"
      "[[authorized_shares]]\nname = \"docs\"\nlocal_path = \"/e\"\n";
  auto view = read_config_fragment(file, true);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->endpoint_name, "box");
  EXPECT_EQ(view->authorized_shares, (std::vector<ShareFragment>{{"docs", "/d"}, {"docs", "/e"}}));
  EXPECT_EQ(
      read_config_fragment("authorized_shares = [[\"a\", \"/a\", 1]]\n", true)->authorized_shares,
      (std::vector<ShareFragment>{{"a", "/a"}}));

  struct Row {
    std::string text;
    std::string fragment;
  };
  // Each row gives a text and a piece of the error it must cause. The first row is used again
  // below for the name-only form, so it has to keep both its endpoint_name and its incomplete
  // share.
  const Row rows[] = {
      {"endpoint_name = \"b\"\n[[authorized_shares]]\nname = \"x\"\n",
       "missing field `local_path`"},
      {"[authorized_shares]\nname = \"x\"\n", "a sequence"},
      {"authorized_shares = [\"x\"]\n", "struct ShareFragment"},
      {"authorized_shares = [[\"x\"]]\n", "invalid length 1"},
      {"endpoint_name = 5\n", "expected a string"},
  };
  for (const auto& row : rows) {
    auto bad = read_config_fragment(row.text, true);
    ASSERT_FALSE(bad) << row.text;
    EXPECT_NE(bad.error().message.find(row.fragment), std::string::npos) << bad.error().message;
  }
  // The name-only form never looks at the shares.
  EXPECT_EQ(read_config_fragment(rows[0].text, false)->endpoint_name, "b");
  // Keys are matched with their case, so this spelling counts as absent.
  EXPECT_EQ(read_config_fragment("Endpoint_Name = \"b\"\n", false)->endpoint_name, std::nullopt);
}

TEST(ConfigViewsTest, StatusUpdateHint) {
  EXPECT_EQ(*read_status_update_hint(R"({"data":null})"), std::nullopt);
  EXPECT_EQ(*read_status_update_hint(R"({"success":true,"data":{"x":[1],"update_hint":"b2"}})"),
            "b2");
  EXPECT_EQ(*read_status_update_hint(R"({"data":{"update_hint":null}})"), std::nullopt);
  // Three ways to fail: text after the closing brace, a number where a text belongs, and a
  // repeated member.
  EXPECT_FALSE(read_status_update_hint(R"({"data":{}} x)"));
  EXPECT_FALSE(read_status_update_hint(R"({"data":{"update_hint":5}})"));
  EXPECT_FALSE(read_status_update_hint(R"({"data":{},"data":{}})"));
}

}  // namespace
}  // namespace tarnbeck::cli
