/*
 * Drives the prompts with string streams in place of standard input and a lambda that gathers what
 * they print, then checks the list filters on small JSON texts. The exact prompt text is compared
 * as well as the returned value.
 */
#include "apps/endpoint/cli/commands/prompts.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnbeck::cli {
namespace {

TEST(SelectOption, ShowsTheListAndReadsOneNumber) {
  const std::vector<PromptOption> three = {{"a", "(x)"}, {"b", "(y)"}, {"c", "(z)"}};
  std::string shown;
  // Blanks around the number must be ignored, and the answer 2 comes back as index 1.
  std::istringstream in(" 2 \n");
  EXPECT_EQ(select_option("Pick:", three, in, [&](std::string_view t) { shown += t; }).value(), 1u);
  EXPECT_EQ(shown, "\nPick:\n  1. a (x)\n  2. b (y)\n  3. c (z)\nChoice [1-3]: ");
  struct Case {
    const char* answer;
    std::optional<std::size_t> index;
    const char* error;
  };
  // The options run from 1 to 3, so 0 and 4 are the nearest refusals by range. The twenty nines
  // exceed 64 bits and are refused as no number at all, as is the empty input that stands for a
  // closed stream.
  const Case cases[] = {{"+3\n", 2, ""},
                        {"3.\n", std::nullopt, "Invalid choice"},
                        {"0\n", std::nullopt, "Choice out of range"},
                        {"4\n", std::nullopt, "Choice out of range"},
                        {"1 2\n", std::nullopt, "Invalid choice"},
                        {"-1\n", std::nullopt, "Invalid choice"},
                        {"99999999999999999999\n", std::nullopt, "Invalid choice"},
                        {"", std::nullopt, "Invalid choice"}};
  for (const auto& c : cases) {
    std::istringstream answer(c.answer);
    auto r = select_option("t", three, answer, [](std::string_view) {});
    if (c.index) {
      EXPECT_EQ(r.value(), *c.index) << c.answer;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.answer;
    }
  }
  // Even 1 must be refused when the list is empty.
  std::istringstream one("1\n");
  EXPECT_EQ(select_option("t", {}, one, [](std::string_view) {}).error().message,
            "Choice out of range");
}

TEST(PromptText, DefaultForAnEmptyAnswer) {
  std::string shown;
  std::istringstream blanks("   \n");
  EXPECT_EQ(prompt_text("Path", "/", blanks, [&](std::string_view t) { shown += t; }).value(), "/");
  EXPECT_EQ(shown, "Path [/]: ");
  shown.clear();
  // A closed input with an empty default gives an empty answer, not an error, and the label
  // appears without brackets.
  std::istringstream closed("");
  EXPECT_EQ(prompt_text("Path", "", closed, [&](std::string_view t) { shown += t; }).value(), "");
  EXPECT_EQ(shown, "Path: ");
  // The outer blanks go and the inner one stays.
  std::istringstream typed("  a b \n");
  EXPECT_EQ(prompt_text("Path", "/", typed, [](std::string_view) {}).value(), "a b");
}

TEST(WizardLists, KeepOrderAndExactMatches) {
  auto list = [](const char* text) {
    return nlohmann::json::parse(text).get<std::vector<nlohmann::json>>();
  };
  // "Online" must not match: the comparison is case-sensitive.
  auto online =
      select_online(list(R"([{"name":"a","status":"online"},{"name":"b","status":"offline"},)"
                         R"({"name":"c","status":"Online"}])"));
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0]["name"], "a");
  // The name 5 is not a string and the entry 3 is not an object; both are skipped and the order is
  // kept.
  EXPECT_EQ(collect_names(list(R"([{"name":"a"},{"name":5},{"name":"b"},3])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collect_ids(list(R"([{"id":"1"},{},{"id":"2"}])")),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(
      select_by_endpoint_id(list(R"([{"endpointId":"e1"},{"endpointId":"e2"},{}])"), "e2").size(),
      1u);
}

}  // namespace
}  // namespace tarnbeck::cli
