// Browse records: reading and writing by the edge cases of the protocol's records.
#include "core/protocols/browse.h"

#include <gtest/gtest.h>

#include "core/protocols/test_support.h"

namespace tarnbeck::protocols {
namespace {

using testing::outcome;

// One table case: the JSON text to read, and the rendering expected from outcome(), either the
// record with its fields or "error: " and the message. The messages are listed without a line and
// column.
struct Row {
  std::string input;
  std::string expected;
};

// Covers the object form first, then the array form. When several members are missing, the first
// in declared order is named: a search without "shareId" and "query" reports `shareId`. A member
// that belongs to another action, such as "page" in a stat, is skipped like an unknown key, but a
// repeated known key is refused.
TEST(BrowseTest, RequestReading) {
  // In the array rows the reported length leaves out the tag. ["stat","s","p"] has 2 of its 3
  // fields, since "lastSignature" needs an explicit null there. ["list","s","p"] reports 4 rather
  // than 2, because "page" and "limit" take their defaults and the read fails only at the fifth
  // field. The limit 4294967296 is 2^32, one more than a u32 holds.
  const Row rows[] = {
      {R"({"action":"list","shareId":"s","path":"/a"})",
       R"(List { share_id: "s", path: "/a", page: 0, limit: 100, last_signature: None })"},
      {R"({"shareId":"s","path":"/a","action":"list"})",
       R"(List { share_id: "s", path: "/a", page: 0, limit: 100, last_signature: None })"},
      {R"({"action":"stat","shareId":"s"})", "error: missing field `path`"},
      {R"({"action":"search","shareId":"s","path":"p"})", "error: missing field `query`"},
      {R"({"action":"search","path":"p"})", "error: missing field `shareId`"},
      {R"({"action":"List","shareId":"s","path":"p"})",
       "error: unknown variant `List`, expected one of `list`, `stat`, `search`"},
      {R"({"action":"delete","shareId":"s","path":"p"})",
       "error: unknown variant `delete`, expected one of `list`, `stat`, `search`"},
      {R"({"action":"list","shareId":"s","path":"p","page":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"action":"list","shareId":"s","path":"p","limit":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"list","shareId":"s","path":"p","limit":2.0})",
       "error: invalid type: floating point `2.0`, expected u32"},
      {R"({"action":"list","shareId":"s","path":"p","limit":null})",
       "error: invalid type: null, expected u32"},
      {R"({"action":"stat","shareId":"s","path":"p","lastSignature":null})",
       R"(Stat { share_id: "s", path: "p", last_signature: None })"},
      {R"({"action":"stat","shareId":"s","path":"p","page":3,"query":"q"})",
       R"(Stat { share_id: "s", path: "p", last_signature: None })"},
      {R"({"shareId":"s","path":"p"})", "error: missing field `action`"},
      {R"({"action":1})", "error: invalid type: integer `1`, expected variant identifier"},
      {R"({"action":"stat","action":"stat","shareId":"s","path":"p"})",
       "error: duplicate field `action`"},
      {R"({"action":"stat","shareId":"s","shareId":"t","path":"p"})",
       "error: duplicate field `shareId`"},
      {R"("list")",
       "error: invalid type: string \"list\", expected internally tagged enum BrowseRequest"},
      {R"(["stat","s","p",null])", R"(Stat { share_id: "s", path: "p", last_signature: None })"},
      {R"(["stat","s","p"])",
       "error: invalid length 2, expected struct variant BrowseRequest::Stat with 3 elements"},
      {R"(["list","s","p"])",
       "error: invalid length 4, expected struct variant BrowseRequest::List with 5 elements"},
      {R"(["stat","s","p",null,1])", "error: invalid length 4, expected 3 elements in sequence"},
      {R"([])", "error: missing field `action`"},
      {"{\"action\":\"stat\",\"shareId\":\"s\",\"path\":\"p\"}\n",
       R"(Stat { share_id: "s", path: "p", last_signature: None })"},
      {R"({"action":"stat","shareId":"s","path":"p"}x)", "error: trailing characters"},
  };
  for (const auto& row : rows) {
    // The input is printed on failure because the rows have no names, and EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(outcome(parse_browse_request(row.input)), row.expected) << row.input;
  }
}

// The request is held whole until its tag is known, so a member no variant reads still counts
// towards the nesting limit: 127 levels in all are read, the 128th is refused.
TEST(BrowseTest, NestingOfUnreadMembersIsLimited) {
  // Builds a valid stat request with an unknown member "x" holding nested empty arrays. The
  // brackets balance, so depth is the only thing that can make it fail.
  auto with_extra = [](int arrays) {
    return R"({"action":"stat","shareId":"s","path":"p","x":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  // The outer object counts as a level: 126 arrays make 127 in all, and 127 arrays make the
  // refused 128.
  EXPECT_EQ(outcome(parse_browse_request(with_extra(126))),
            R"(Stat { share_id: "s", path: "p", last_signature: None })");
  EXPECT_EQ(outcome(parse_browse_request(with_extra(127))), "error: recursion limit exceeded");
  // Input far beyond the limit must still come back as an ordinary error value.
  EXPECT_EQ(outcome(parse_browse_request(with_extra(5000))), "error: recursion limit exceeded");
}

TEST(BrowseTest, ValueReaderHasTheSameRulesWithoutPosition) {
  auto v = nlohmann::json::parse(R"({"action":"search","shareId":"s","path":"p"})");
  auto r = deserialize_browse_request(v);
  ASSERT_FALSE(r);
  // Compared in full, so a position appended to the message would fail the test.
  EXPECT_EQ(r.error().message, "missing field `query`");
  auto ok = deserialize_browse_request(
      nlohmann::json::parse(R"({"action":"list","shareId":"s","path":"p"})"));
  ASSERT_TRUE(ok);
  // Writing the request back shows the defaults that reading filled in, while the absent
  // "lastSignature" is left out.
  EXPECT_EQ(codec::write(*ok),
            R"({"action":"list","shareId":"s","path":"p","page":0,"limit":100})");
}

// Only "success" is required in the object form of a response, and only "name" and "type" in that
// of an entry. The array forms are stricter: an entry needs all four values, with null for an
// absent time, and [true] is refused for having 1 of 7.
TEST(BrowseTest, ResponseAndEntryReading) {
  const Row rows[] = {
      {R"({"success":true})",
       "BrowseResponse { success: true, files: None, file: None, total_count: None, error: "
       "None, signature: None, signature_changed: None }"},
      {R"({"files":[]})", "error: missing field `success`"},
      {R"({"success":true,"totalCount":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"success":true,"file":{"name":"a","type":"directory"}})",
       "error: unknown variant `directory`, expected one of `file`, `folder`, `symlink`"},
      {R"({"success":true,"file":{"name":"a","type":"File"}})",
       "error: unknown variant `File`, expected one of `file`, `folder`, `symlink`"},
      {R"({"success":true,"file":{"name":"a"}})", "error: missing field `type`"},
      {R"({"success":true,"file":{"name":"a","type":"symlink","x":1}})",
       "BrowseResponse { success: true, files: None, file: Some(FileItem { name: \"a\", "
       "file_type: Symlink, size: None, modified_at: None }), total_count: None, error: None, "
       "signature: None, signature_changed: None }"},
      {R"({"success":true,"file":["a","folder",1,null]})",
       "BrowseResponse { success: true, files: None, file: Some(FileItem { name: \"a\", "
       "file_type: Folder, size: Some(1), modified_at: None }), total_count: None, error: None, "
       "signature: None, signature_changed: None }"},
      {R"({"success":true,"file":["a","folder",1]})",
       "error: invalid length 3, expected struct FileItem with 4 elements"},
      {R"({"success":true,"file":{"name":"a","type":5}})", "error: expected value"},
      // A kind may also come as an object naming it, with null as its only member's value.
      {R"({"success":true,"file":{"name":"a","type": { "folder" :  null  }}})",
       "BrowseResponse { success: true, files: None, file: Some(FileItem { name: \"a\", "
       "file_type: Folder, size: None, modified_at: None }), total_count: None, error: None, "
       "signature: None, signature_changed: None }"},
      {R"({"success":true,"file":{"name":"a","type":"fil\u0065"}})",
       "BrowseResponse { success: true, files: None, file: Some(FileItem { name: \"a\", "
       "file_type: File, size: None, modified_at: None }), total_count: None, error: None, "
       "signature: None, signature_changed: None }"},
      {R"({"success":true,"file":{"name":"a","type":{"dir":null}}})",
       "error: unknown variant `dir`, expected one of `file`, `folder`, `symlink`"},
      {R"({"success":true,"file":{"name":"a","type":{}}})", "error: expected value"},
      {R"({"success":true,"file":{"name":"a","type":{"file":null,"x":1}}})",
       "error: expected value"},
      {R"({"success":true,"file":{"name":"a","type":{"file":false}}})",
       "error: invalid type: boolean `false`, expected unit"},
      {R"({"success":true,"file":{"name":"a","type":null}})", "error: expected value"},
      {R"([true])", "error: invalid length 1, expected struct BrowseResponse with 7 elements"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(deserialize_browse_response(row.input)), row.expected) << row.input;
  }
}

// Null and an empty array must stay distinct: the first means no list was given, the second a list
// with nothing in it.
TEST(BrowseTest, EntryListReading) {
  EXPECT_EQ(outcome(deserialize_file_item_list("null")), "None");
  EXPECT_EQ(outcome(deserialize_file_item_list("[]")), "Some([])");
  EXPECT_EQ(outcome(deserialize_file_item_list(R"({"name":"a"})")),
            "error: invalid type: map, expected a sequence");
  // The first entry is complete, but the second lacks "type", so no partial list is returned.
  EXPECT_EQ(outcome(deserialize_file_item_list(R"([{"name":"a","type":"file"},{"name":"b"}])")),
            "error: missing field `type`");
  // A fifth element in an entry's array is reported as trailing characters, unlike the surplus
  // element in a stat request, where the error gives a length.
  EXPECT_EQ(outcome(deserialize_file_item(R"(["a","file",null,null,1])")),
            "error: trailing characters");
}

TEST(BrowseTest, Writing) {
  // Page 0 and limit 100 equal the defaults yet are still written; the defaults matter only when
  // reading.
  BrowseRequest list = BrowseList{"s", "/a", 0, 100, std::nullopt};
  EXPECT_EQ(codec::write(list),
            R"({"action":"list","shareId":"s","path":"/a","page":0,"limit":100})");

  BrowseResponse listing;
  listing.success = true;
  // The folder has neither size nor time, which shows the two treatments of absence: an entry
  // writes both as null, whereas the response drops its unset members, here "file", "error" and
  // the signature pair.
  listing.files = std::vector<FileItem>{{"a", FileType::kFile, 3, "2024-05-01T09:30:15+00:00"},
                                        {"b", FileType::kFolder, std::nullopt, std::nullopt}};
  listing.total_count = 2;
  const std::string text = codec::write(listing);
  EXPECT_EQ(
      text,
      R"({"success":true,"files":[{"name":"a","type":"file","size":3,"modifiedAt":"2024-05-01T09:30:15+00:00"},)"
      R"({"name":"b","type":"folder","size":null,"modifiedAt":null}],"totalCount":2})");
  // Reading the text back must give an equal record, so dropped members and nulls both return as
  // empty optionals.
  auto back = deserialize_browse_response(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, listing);

  EXPECT_EQ(codec::write(browse_error_response("peer is not paired to this endpoint's account")),
            R"({"success":false,"error":"peer is not paired to this endpoint's account"})");
  // A JSON value sorts its keys, so "modifiedAt" comes first here, while codec::write above keeps
  // the declared order starting with "name". Comparisons of the dumped text depend on this.
  EXPECT_EQ(serialize_file_item({"x", FileType::kSymlink, std::nullopt, std::nullopt}).dump(),
            R"({"modifiedAt":null,"name":"x","size":null,"type":"symlink"})");
  EXPECT_EQ(serialize_browse_response(browse_error_response("e")).dump(),
            R"({"error":"e","success":false})");
}

// One case for each precision. 123456700 leaves 700 when divided by 1000, so all nine digits are
// shown, including the two final zeros: there is no seven-digit form. 250001000 leaves 1000 when
// divided by 1000000 but nothing when divided by 1000, so it gets six.
TEST(BrowseTest, ModifiedAtShowsTheFewestExactFractionDigits) {
  const std::int64_t t = 1714555815;  // 2024-05-01T09:30:15Z
  EXPECT_EQ(format_modified_at(t, 0), "2024-05-01T09:30:15+00:00");
  EXPECT_EQ(format_modified_at(t, 123456700), "2024-05-01T09:30:15.123456700+00:00");
  EXPECT_EQ(format_modified_at(t, 250000000), "2024-05-01T09:30:15.250+00:00");
  EXPECT_EQ(format_modified_at(t, 250001000), "2024-05-01T09:30:15.250001+00:00");
}

}  // namespace
}  // namespace tarnbeck::protocols
