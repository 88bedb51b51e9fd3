/*
 * Checks the rendering at a fixed time and with colour chosen explicitly, so neither the clock nor
 * the terminal affects the outcome. Single cells are tested first, then the width count they rely
 * on, then whole tables, listings and JSON compared byte for byte. The last tests cover what joins
 * these layers: colour must not change the alignment, and malformed text must not throw.
 */
#include "apps/endpoint/cli/commands/output.h"

#include <gtest/gtest.h>

#include "core/base/rfc3339.h"

namespace tarnbeck::cli {
namespace {

using nlohmann::json;

// The relative ages expected below are counted back from this moment, so changing it changes those
// strings.
const WallTime kNow = *parse_rfc3339("2026-03-10T12:00:00Z");

RenderContext plain() { return RenderContext{false, kNow}; }
RenderContext coloured() { return RenderContext{true, kNow}; }

// format_cell takes a pointer, so this wrapper lets a case pass a temporary; it lives until the
// end of the calling expression, and the returned string is a copy.
std::string cell(const json& value, std::string_view column, bool wide = false,
                 const RenderContext& ctx = plain()) {
  return format_cell(&value, column, wide, ctx);
}

// The table sits on the limits of each rule. 11:58:30 is 90 s before kNow and rounds down to 1m,
// 11:00:01 is 3599 s and stays at 59m, 9 February is 29 days back, and 8 February is exactly 30
// and becomes a date. The value with offset -05:00 is already 2 February in UTC, yet must print
// the 1st.
TEST(FormatCellTest, ValuesByColumnAndKind) {
  struct Case {
    json value;
    std::string column;
    bool wide;
    std::string want;
  };
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Case cases[] = {
      {nullptr, "name", false, "-"},
      {true, "enabled", false, "true"},
      {false, "enabled", false, "false"},
      {42, "size", false, "42"},
      {1.5, "ratio", false, "1.5"},
      {json::array({1, "a"}), "tags", false, "[1,\"a\"]"},
      {json{{"b", 1}, {"a", 2}}, "extra", false, "{\"a\":2,\"b\":1}"},
      // Relative times: the column ends in "at" or "seen", any letter case.
      {"2026-03-10T11:58:30Z", "createdAt", false, "1m ago"},
      {"2026-03-10T11:00:01Z", "updated_at", false, "59m ago"},
      {"2026-03-10T11:59:58.900Z", "lastSeen", false, "1s ago"},
      {"2026-03-10T11:59:59.100Z", "LASTSEEN", false, "0s ago"},
      {"2026-03-10T10:00:00Z", "expires_at", false, "2h ago"},
      {"2026-02-09T12:00:00Z", "createdAt", false, "29d ago"},
      {"2026-02-08T12:00:00Z", "createdAt", false, "2026-02-08"},
      // The date in the value's own offset, not in UTC.
      {"2026-02-01T23:30:00-05:00", "createdAt", false, "2026-02-01"},
      {"2026-03-10T12:00:01Z", "createdAt", false, "just now"},
      {"tomorrow", "createdAt", false, "tomorrow"},
      // "data" ends in "at" but is no time: unchanged.
      {"plain", "format", false, "plain"},
      // Ids: a 36-character UUID is shortened unless wide; other ids never.
      {uuid, "id", false, "0f8fad5b"},
      {uuid, "endpointId", false, "0f8fad5b"},
      {uuid, "share_id", true, uuid},
      {"0f8fad5bd9cb469fa16570867728950e", "id", false, "0f8fad5bd9cb469fa16570867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950x", "id", false, "0f8fad5b-d9cb-469f-a165-70867728950x"},
      {uuid, "name", false, uuid},
      // A status outside the coloured lists stays as it is.
      {"Failed", "status", false, "Failed"},
      {"failed", "status", false, "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell(c.value, c.column, c.wide), c.want) << c.column << " " << c.value.dump();
  }
  // A null pointer stands for a member the row lacks, which is a separate path from the JSON null
  // in the first case.
  EXPECT_EQ(format_cell(nullptr, "name", false, plain()), "-");
}

// Each value is rendered twice, with and without colour. "Failed" shows that states match by exact
// case, while "Status" shows that column names do not.
TEST(FormatCellTest, ColoursOnlyWhenAllowed) {
  struct Case {
    json value;
    std::string column;
    std::string want;
  };
  const Case cases[] = {
      {"failed", "status", "\x1b[31mfailed\x1b[0m"},
      {"offline", "Status", "\x1b[31moffline\x1b[0m"},
      {"completed", "status", "\x1b[32mcompleted\x1b[0m"},
      {"uploading", "status", "\x1b[33muploading\x1b[0m"},
      {"Failed", "status", "Failed"},
      {"failed", "state", "failed"},
      {true, "ok", "\x1b[32mtrue\x1b[0m"},
      {false, "ok", "\x1b[2mfalse\x1b[0m"},
      {nullptr, "ok", "\x1b[2m-\x1b[0m"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "id", "\x1b[2m0f8fad5b\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell(c.value, c.column, false, coloured()), c.want) << c.value.dump();
    // No escape byte may remain without colour, whatever rule produced the cell.
    EXPECT_EQ(cell(c.value, c.column, false, plain()).find('\x1b'), std::string::npos);
  }
}

TEST(VisibleWidthTest, CountsCharactersOutsideColourSequences) {
  EXPECT_EQ(visible_width("abc"), 3u);
  EXPECT_EQ(visible_width("\x1b[31mfailed\x1b[0m"), 6u);
  // C3 A9 is a single character, so the six bytes count as five.
  EXPECT_EQ(visible_width("h\xC3\xA9llo"), 5u);  // two bytes, one character
  EXPECT_EQ(visible_width(""), 0u);
}

TEST(RenderOutputTest, TablesListingsAndJson) {
  struct Case {
    std::string name;
    json result;
    std::string format;
    std::vector<std::string> columns;
    bool wide;
    std::string want;
  };
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Ten characters over the 50-column cap, so the expected cell is 47 of them and "...".
  const std::string sixty(60, 'x');
  // The "rows" case shows that ids are shortened before measuring: its first column is 8 wide, not
  // 36. Its last row is the bare number 7, which must yield a dash in every column instead of
  // failing. An empty column list turns even "table" into JSON, so an empty array then prints as
  // [] and not as "(no results)".
  const Case cases[] = {
      {"empty table", json{{"data", json::array()}}, "table", {"id"}, false, "(no results)\n"},
      {"empty as json", json{{"data", json::array()}}, "table", {}, false, "[]\n"},
      {"empty json format", json{{"data", json::array()}}, "json", {"id"}, false, "[]\n"},
      {"null data table", json{{"data", nullptr}}, "table", {"id"}, false, "null\n"},
      {"null data json", json{{"data", nullptr}}, "json", {"id"}, false, "null\n"},
      {"listing", json{{"success", true}}, "table", {"id"}, false, "success  true\n"},
      {"listing of data",
       json{{"data", json{{"name", "a"}, {"b", nullptr}, {"count", 3}}}},
       "table",
       {"x"},
       false,
       "b      -\ncount  3\nname   a\n"},
      {"empty object", json{{"data", json::object()}}, "table", {"x"}, false, ""},
      {"scalar payload", json{{"data", 5}}, "table", {"x"}, false, "5\n"},
      {"other format is json",
       json{{"b", 1}, {"a", json::array({1})}},
       "yaml",
       {"a"},
       false,
       "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}\n"},
      {"rows",
       json::array({json{{"id", uuid}, {"name", "docs"}}, json{{"name", "photos-long"}}, 7}),
       "table",
       {"id", "name"},
       false,
       "ID        NAME       \n"
       "--------  -----------\n"
       "0f8fad5b  docs       \n"
       "-         photos-long\n"
       "-         -          \n"},
      {"wide rows",
       json::array({json{{"id", uuid}}}),
       "table",
       {"id"},
       true,
       "ID" + std::string(34, ' ') + "\n" + std::string(36, '-') + "\n" + uuid + "\n"},
      {"capped column",
       json::array({json{{"note", sixty}}}),
       "table",
       {"note"},
       false,
       "NOTE" + std::string(46, ' ') + "\n" + std::string(50, '-') + "\n" + std::string(47, 'x') +
           "...\n"},
      {"header longer than cells",
       json::array({json{{"x", "a"}}}),
       "table",
       {"x"},
       false,
       "X\n-\na\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_output_text(c.result, c.format, c.columns, c.wide, plain()), c.want) << c.name;
  }
}

// The padding must come from visible characters: "ready" has 5 in a column of 6, so one blank
// follows its reset sequence, then the two that separate columns.
TEST(RenderOutputTest, ColourLeavesWidthsAlone) {
  const json rows = json::array(
      {json{{"status", "failed"}, {"name", "a"}}, json{{"status", "ready"}, {"name", "bb"}}});
  const std::string shown =
      render_output_text(rows, "table", {"status", "name"}, false, coloured());
  EXPECT_EQ(shown,
            "\x1b[2mSTATUS  NAME\x1b[0m\n"
            "\x1b[2m------  ----\x1b[0m\n"
            "\x1b[31mfailed\x1b[0m  a   \n"
            "\x1b[32mready\x1b[0m   bb  \n");
  // The same rows without colour must have the same layout, with only the sequences gone.
  const std::string bare = render_output_text(rows, "table", {"status", "name"}, false, plain());
  EXPECT_EQ(bare, "STATUS  NAME\n------  ----\nfailed  a   \nready   bb  \n");
}

TEST(RenderOutputTest, TextThatIsNotUtf8DoesNotStopTheRendering) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  const json value = std::string(
      "a\xFF"
      "b");
  EXPECT_NO_FATAL_FAILURE((void)render_output_text(value, "json", {}, false, plain()));
  // The bad text is wrapped in an array so that the cell goes through JSON serialisation; a plain
  // string cell is returned as it is and would not exercise the replacement.
  EXPECT_NE(render_output_text(json::array({json{{"v", json::array({value})}}}), "table", {"v"},
                               false, plain()),
            "");
}

}  // namespace
}  // namespace tarnbeck::cli
