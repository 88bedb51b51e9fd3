// The reading rules: one table of documents and the record or error text each must give.
#include "core/codec/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/codec/test_records.h"

namespace tarnbeck::codec::testing {
namespace {

// "<debug form>" for a successful read, "error: <text>" for a refused one.
template <class T>
std::string outcome(std::string_view text) {
  auto r = read<T>(text);
  if (r) return debug(*r);
  return "error: " + r.error().message;
}

using Reader = std::string (*)(std::string_view);

struct Case {
  Reader reader;
  std::string input;
  std::string expected;  // without " at line" the position is not compared
};

std::string strip_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

std::string nested(int levels, std::string_view open, std::string_view close,
                   std::string_view middle = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += middle;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

const Reader kArchive = &outcome<ShareLinkArchiveIdentity>;
const Reader kEndpoint = &outcome<RegisteredEndpoint>;
const Reader kSettings = &outcome<Settings>;
const Reader kMethod = &outcome<TransferMethod>;
const Reader kStatus = &outcome<TransferStatus>;
const Reader kSource = &outcome<SourceFingerprint>;
const Reader kResponse = &outcome<ResponseData>;
const Reader kShare = &outcome<ShareWithEndpoint>;
const Reader kAny = &outcome<nlohmann::json>;
const Reader kText = &outcome<std::string>;
const Reader kInts = &outcome<std::vector<std::int64_t>>;
const Reader kU64 = &outcome<std::uint64_t>;
const Reader kU32 = &outcome<std::uint32_t>;
const Reader kU8 = &outcome<std::uint8_t>;
const Reader kI32 = &outcome<std::int32_t>;
const Reader kI64 = &outcome<std::int64_t>;
const Reader kF64 = &outcome<double>;
const Reader kOne = &outcome<OneField>;

constexpr char kArchiveOk[] = R"(ShareLinkArchiveIdentity { etag: "a", stored_size: 5 })";

std::vector<Case> cases() {
  std::vector<Case> c = {
      // Member order, duplicates, unknown and near-miss keys.
      {kArchive, R"({"etag":"a","storedSize":5})", kArchiveOk},
      {kArchive, R"({"storedSize":5,"etag":"a"})", kArchiveOk},
      {kArchive, R"({"etag":"a","etag":"b","storedSize":5})",
       "error: duplicate field `etag` at line 1 column 18"},
      // The duplicate is refused at the key, before its (malformed) value.
      {kArchive, R"({"etag":"a","etag":tru)", "error: duplicate field `etag`"},
      {kArchive, R"({"Etag":"a","storedSize":5})", "error: missing field `etag`"},
      {kArchive, R"({"etag ":"a","storedSize":5})", "error: missing field `etag`"},
      {kArchive, R"({"storedSize":5})", "error: missing field `etag`"},
      {kArchive, R"({})", "error: missing field `etag` at line 1 column 2"},
      {kArchive, R"({"\u0065t\u0061g":"a","storedSize":5})", kArchiveOk},
      {kArchive, R"({"etag":"a","x":[[{"y":[1,-2.5e3,{"z":null}]}]],"storedSize":5,"w":{}})",
       kArchiveOk},
      {kArchive, R"({"etag":"a","x":[1,2},"storedSize":5})", "error: expected `,` or `]`"},
      {kArchive, R"({"etag":"a","x":[1,],"storedSize":5})", "error: trailing comma"},
      {kArchive, R"({"etag":"a","x":{"k" 1},"storedSize":5})", "error: expected `:`"},
      {kArchive, R"({"etag":"a","x":"\q","storedSize":5})", "error: invalid escape"},
      // Array form.
      {kArchive, R"(["a",5])", kArchiveOk},
      {kArchive, R"( [ "a" , 5 ] )", kArchiveOk},
      {kArchive, R"(["a"])",
       "error: invalid length 1, expected struct ShareLinkArchiveIdentity with 2 elements"},
      {kArchive, R"([])",
       "error: invalid length 0, expected struct ShareLinkArchiveIdentity with 2 elements"},
      {kArchive, R"(["a",5,6])", "error: trailing characters"},
      {kArchive, R"(["a",5,])", "error: trailing comma"},
      {kArchive, R"(["a",5)", "error: EOF while parsing a list"},
      {kOne, R"([])", "error: invalid length 0, expected struct OneField with 1 element"},
      // A record expected, something else found.
      {kArchive, "5",
       "error: invalid type: integer `5`, expected struct ShareLinkArchiveIdentity at line 1 "
       "column 1"},
      {kArchive, R"("x")",
       R"(error: invalid type: string "x", expected struct ShareLinkArchiveIdentity)"},
      {kArchive, "true",
       "error: invalid type: boolean `true`, expected struct ShareLinkArchiveIdentity"},
      {kArchive, "null", "error: invalid type: null, expected struct ShareLinkArchiveIdentity"},
      {kArchive, "", "error: EOF while parsing a value at line 1 column 0"},
      {kArchive, " \n\t ", "error: EOF while parsing a value"},
      // Integer widths.
      {kArchive, R"({"etag":"a","storedSize":18446744073709551615})",
       R"(ShareLinkArchiveIdentity { etag: "a", stored_size: 18446744073709551615 })"},
      {kArchive, R"({"etag":"a","storedSize":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {kArchive, R"({"etag":"a","storedSize":1.0})",
       "error: invalid type: floating point `1.0`, expected u64"},
      {kArchive, R"({"etag":"a","storedSize":1e3})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {kArchive, R"({"etag":"a","storedSize":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {kArchive, R"({"etag":"a","storedSize":"5"})",
       R"(error: invalid type: string "5", expected u64)"},
      {kU32, "4294967295", "4294967295"},
      {kU32, "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
      {kU8, "255", "255"},
      {kU8, "256", "error: invalid value: integer `256`, expected u8"},
      {kI32, "-2147483648", "-2147483648"},
      {kI32, "2147483648", "error: invalid value: integer `2147483648`, expected i32"},
      {kI32, "-2147483649", "error: invalid value: integer `-2147483649`, expected i32"},
      {kI64, "-9223372036854775808", "-9223372036854775808"},
      {kI64, "9223372036854775808",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {kI64, "-9223372036854775809",
       "error: invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {kI64, "-0", "error: invalid type: floating point `-0.0`, expected i64"},
      {kU64, "true", "error: invalid type: boolean `true`, expected u64"},
      {kF64, "5", "5.0"},
      {kF64, "-0.5e-3", "-0.0005"},
      {kF64, "1e400", "error: number out of range"},
      {kF64, "1e-400", "0.0"},
      {kF64, "0." + std::string(400, '0') + "1e50", "0.0"},
      {kF64, "0." + std::string(400, '0') + "1e500", "1e99"},
      {kF64, "-1" + std::string(400, '0'), "error: number out of range"},
      {kF64, R"("1")", R"(error: invalid type: string "1", expected f64)"},
      // Presence: optional, defaulted, null.
      {kSettings, R"({})",
       "Settings { enabled: true, note: None, chunk_size: 33554432, methods: [], limits: {}, "
       "archive: None, ratio: 0.0, extra: Null, status: None }"},
      {kSettings, R"({"note":null,"archive":null,"status":null})",
       "Settings { enabled: true, note: None, chunk_size: 33554432, methods: [], limits: {}, "
       "archive: None, ratio: 0.0, extra: Null, status: None }"},
      {kSettings, R"({"enabled":null})", "error: invalid type: null, expected a boolean"},
      {kSettings, R"({"chunkSize":null})", "error: invalid type: null, expected u32"},
      {kSettings, R"({"methods":{}})", "error: invalid type: map, expected a sequence"},
      {kSettings, R"({"limits":[]})", "error: invalid type: sequence, expected a map"},
      {kSettings, R"({"limits":{"a":1,"a":-2}})",
       "Settings { enabled: true, note: None, chunk_size: 33554432, methods: [], limits: "
       "{\"a\": -2}, archive: None, ratio: 0.0, extra: Null, status: None }"},
      {kSettings, R"({"extra":{"b":1,"a":[true,"x",1.5],"b":2}})",
       "Settings { enabled: true, note: None, chunk_size: 33554432, methods: [], limits: {}, "
       "archive: None, ratio: 0.0, extra: Object {\"a\": Array [Bool(true), String(\"x\"), "
       "Number(1.5)], \"b\": Number(2)}, status: None }"},
      {kArchive, R"({"etag":null,"storedSize":1})", "error: invalid type: null, expected a string"},
      {kSettings, R"({"archive":["e",1],"methods":["r2",{"p2p":null}],"status":"inprogress"})",
       "Settings { enabled: true, note: None, chunk_size: 33554432, methods: [R2, P2p], limits: "
       "{}, archive: Some(ShareLinkArchiveIdentity { etag: \"e\", stored_size: 1 }), ratio: 0.0, "
       "extra: Null, status: Some(InProgress) }"},
      // Second key.
      {kEndpoint, R"({"id":"1","name":"n","type":"agent"})",
       R"(RegisteredEndpoint { id: "1", name: "n", endpoint_type: "agent" })"},
      {kEndpoint, R"({"id":"1","name":"n","endpoint_type":"agent"})",
       R"(RegisteredEndpoint { id: "1", name: "n", endpoint_type: "agent" })"},
      {kEndpoint, R"({"id":"1","name":"n","type":"a","endpoint_type":"b"})",
       "error: duplicate field `endpoint_type`"},
      {kEndpoint, R"({"id":"1","endpoint_type":"b","name":"n","type":"a"})",
       "error: duplicate field `endpoint_type`"},
      {kEndpoint, R"({"id":"1","name":"n"})", "error: missing field `endpoint_type`"},
      {kEndpoint, R"(["1","n","agent"])",
       R"(RegisteredEndpoint { id: "1", name: "n", endpoint_type: "agent" })"},
      // Enumerations.
      {kMethod, R"("p2p")", "P2p"},
      {kMethod, R"("P2P")", "error: unknown variant `P2P`, expected `p2p` or `r2`"},
      {kMethod, R"({"r2":null})", "R2"},
      {kMethod, R"( { "r2" : null } )", "R2"},
      {kMethod, "1", "error: expected value"},
      {kMethod, "null", "error: expected value"},
      {kMethod, "[]", "error: expected value"},
      {kMethod, R"({"r3":null})", "error: unknown variant `r3`, expected `p2p` or `r2`"},
      {kMethod, R"({"r2":1})", "error: invalid type: integer `1`, expected unit"},
      {kMethod, R"({"r2":null,"p2p":null})", "error: expected value"},
      {kMethod, R"({})", "error: expected value"},
      {kMethod, R"({5:null})", "error: key must be a string"},
      {kMethod, R"({null:null})", "error: key must be a string"},
      {kSource, R"({"kind":"single","path":"/a","size":3,"method":{5:null}})",
       "error: key must be a string"},
      {kStatus, R"("done")",
       "error: unknown variant `done`, expected one of `pending`, `inprogress`, `completed`"},
      // Tagged unions.
      {kSource, R"({"kind":"single","path":"/a","size":3})",
       R"(Single { path: "/a", size: 3, method: None })"},
      {kSource, R"({"path":"/a","size":3,"x":[[]],"kind":"single"})",
       R"(Single { path: "/a", size: 3, method: None })"},
      {kSource, R"({"kind":"bundle","count":2})", "Bundle(BundleSource { count: 2 })"},
      {kSource, R"({"kind":"empty-one","count":2})", "EmptyOne"},
      {kSource, R"({"path":"/a","size":3})", "error: missing field `kind`"},
      {kSource, R"({"kind":5,"path":"/a"})",
       "error: invalid type: integer `5`, expected variant identifier"},
      {kSource, R"({"kind":"triple"})",
       "error: unknown variant `triple`, expected one of `single`, `bundle`, `empty-one`"},
      {kSource, R"({"kind":"single","kind":"single"})", "error: duplicate field `kind`"},
      {kSource, R"({"kind":"single","size":3})", "error: missing field `path`"},
      {kSource, R"({"kind":"single","path":"/a","path":"/b","size":3})",
       "error: duplicate field `path`"},
      {kSource, R"({"kind":"bundle","count":"2"})",
       R"(error: invalid type: string "2", expected u32)"},
      {kSource, "5",
       "error: invalid type: integer `5`, expected internally tagged enum SourceFingerprint"},
      {kSource, R"(["single","/a",3,"r2"])", R"(Single { path: "/a", size: 3, method: Some(R2) })"},
      {kSource, R"(["single","/a"])",
       "error: invalid length 1, expected struct variant SourceFingerprint::Single with 3 "
       "elements"},
      {kSource, R"(["single","/a",3,null,4])",
       "error: invalid length 4, expected 3 elements in sequence"},
      {kSource, R"(["single","/a",3,null,])", "error: trailing comma"},
      {kSource, R"([])", "error: missing field `kind`"},
      {kSource, R"(["bundle",7])", "Bundle(BundleSource { count: 7 })"},
      {kSource, R"(["empty-one"])", "EmptyOne"},
      {kSource, R"(["empty-one",1])", "error: invalid length 1, expected 0 elements in sequence"},
      // Enumerations among held-back members.
      {kSource, R"({"kind":"single","path":"/a","size":3,"method":{"r2":null}})",
       R"(Single { path: "/a", size: 3, method: Some(R2) })"},
      {kSource, R"({"kind":"single","path":"/a","size":3,"method":1})",
       "error: invalid type: integer `1`, expected string or map"},
      {kSource, R"({"kind":"single","path":"/a","size":3,"method":{}})",
       "error: invalid value: map, expected map with a single key"},
      {kSource, R"({"kind":"single","path":"/a","size":3,"method":{"r2":null,"p2p":null}})",
       "error: invalid value: map, expected map with a single key"},
      // Untagged unions.
      {kResponse, R"({"accepted":true})", "Ack(AckData { accepted: true })"},
      {kResponse, R"({"status":"inprogress","progress":5})",
       "Status(StatusData { status: InProgress, progress: Some(5) })"},
      {kResponse, R"("hello")", R"(Text("hello"))"},
      {kResponse, "5", "error: data did not match any variant of untagged enum ResponseData"},
      {kResponse, R"({"status":1})",
       "error: data did not match any variant of untagged enum ResponseData"},
      {kResponse, R"({"accepted":tru})", "error: expected ident"},
      {kResponse, "", "error: EOF while parsing a value"},
      // Flattened records.
      {kShare, R"({"endpoint":{"id":"e","name":"n"},"id":"s","path":"/p","x":1})",
       R"(ShareWithEndpoint { endpoint: Some(EndpointSummary { id: "e", name: "n" }), share: )"
       R"(Share { id: "s", path: "/p", method: P2p, label: None } })"},
      {kShare, R"({"id":"s","path":"/p","method":"r2","label":"l"})",
       R"(ShareWithEndpoint { endpoint: None, share: Share { id: "s", path: "/p", method: R2, )"
       R"(label: Some("l") } })"},
      {kShare, R"({"endpoint":null,"path":"/p","id":"s"})",
       R"(ShareWithEndpoint { endpoint: None, share: Share { id: "s", path: "/p", method: P2p, )"
       R"(label: None } })"},
      {kShare, R"(["s","/p"])", "error: invalid type: sequence, expected struct ShareWithEndpoint"},
      {kShare, R"({"endpoint":null,"endpoint":null,"id":"s","path":"/p"})",
       "error: duplicate field `endpoint`"},
      {kShare, R"({"id":"s"})", "error: missing field `path`"},
      {kShare, R"({"id":"s","id":"t","path":"/p"})", "error: duplicate field `id`"},
      {kShare, R"({"id":"s","path":5})", "error: invalid type: integer `5`, expected a string"},
      {kShare, R"({"id":"s","path":"/p","method":5})",
       "error: invalid type: integer `5`, expected string or map"},
      // Trailing data and whitespace.
      {kArchive, " \r\n\t{\"etag\":\"a\",\"storedSize\":5} \n", kArchiveOk},
      {kArchive, R"({"etag":"a","storedSize":5} x)",
       "error: trailing characters at line 1 column 29"},
      {kArchive, R"({"etag":"a","storedSize":5}{})", "error: trailing characters"},
      {kArchive, "{\"etag\":\"a\",\n\"storedSize\":5}\n\n  x",
       "error: trailing characters at line 4 column 3"},
      // Strings.
      {kText, R"("\ud83d\ude00 \u00e9\n\/\"\\")", "\"\xF0\x9F\x98\x80 \xC3\xA9\\n/\\\"\\\\\""},
      {kText, R"("\ud83d")", "error: unexpected end of hex escape"},
      {kText, R"("\ud83dx")", "error: unexpected end of hex escape"},
      {kText, R"("\ude00")", "error: lone leading surrogate in hex escape"},
      {kText, R"("\ud83d\u0041")", "error: lone leading surrogate in hex escape"},
      {kText, R"("\x")", "error: invalid escape"},
      {kText, R"("\u12)", "error: EOF while parsing a string"},
      {kText, R"("\u12g4")", "error: invalid escape"},
      {kText, "\"a\x01\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {kText, "\"a\xff\"", "error: invalid unicode code point"},
      {kText, "\"a\xc3\"", "error: invalid unicode code point"},
      {kText, "\"\xed\xa0\x80\"", "error: invalid unicode code point"},
      {kText, R"("abc)", "error: EOF while parsing a string"},
      {kText, "5", "error: invalid type: integer `5`, expected a string"},
      // Syntax.
      {kArchive, R"({"etag" "a"})", "error: expected `:`"},
      {kArchive, R"({"etag")", "error: EOF while parsing an object"},
      {kArchive, R"({"etag":"a" "storedSize":1})", "error: expected `,` or `}`"},
      {kArchive, R"({"etag":"a",})", "error: trailing comma"},
      {kArchive, R"({5:1})", "error: key must be a string"},
      {kArchive, R"({,})", "error: key must be a string"},
      {kArchive, R"({"etag":"a")", "error: EOF while parsing an object"},
      {kInts, "[1 2]", "error: expected `,` or `]`"},
      {kInts, "[1,]", "error: trailing comma"},
      {kInts, "[,1]", "error: expected value"},
      {kInts, "[1", "error: EOF while parsing a list"},
      {kInts, "[1,", "error: EOF while parsing a value"},
      {kAny, "nul", "error: EOF while parsing a value"},
      {kAny, "nulx", "error: expected ident"},
      {kAny, "01", "error: invalid number"},
      {kAny, "-", "error: EOF while parsing a value"},
      {kAny, "-x", "error: invalid number"},
      {kAny, "1.", "error: EOF while parsing a value"},
      {kAny, "1.x", "error: invalid number"},
      {kAny, "1e+", "error: EOF while parsing a value"},
      {kAny, "@", "error: expected value"},
      {kAny, "[1] 2", "error: trailing characters"},
      {kAny, R"({"a":1,"a":[2]})", R"(Object {"a": Array [Number(2)]})"},
      // Nesting: 127 levels are read, the 128th is refused; unknown keys are not counted.
      {kAny, nested(127, "[", "]"), ""},
      {kAny, nested(128, "[", "]"), "error: recursion limit exceeded"},
      {kSettings, "{\"extra\":" + nested(126, "[", "]") + "}", ""},
      {kSettings, "{\"extra\":" + nested(127, "[", "]") + "}", "error: recursion limit exceeded"},
      {kArchive, "{\"x\":" + nested(100000, "[", "]") + ",\"etag\":\"a\",\"storedSize\":5}",
       kArchiveOk},
      {kArchive,
       "{\"x\":" + nested(100000, "{\"a\":", "}", "1") + ",\"etag\":\"a\",\"storedSize\":5}",
       kArchiveOk},
      {kArchive, "{\"x\":" + nested(100000, "[", "") + "}", "error: expected value"},
      {kArchive, "{\"x\":" + nested(100000, "[", "", "1") + "}", "error: expected `,` or `]`"},
      {kResponse, nested(200, "[", "]"), "error: recursion limit exceeded"},
  };
  return c;
}

TEST(CodecReaderTest, ReadsOrRefusesEachDocument) {
  for (const Case& c : cases()) {
    std::string got = c.reader(c.input);
    std::string shown = c.input.size() > 80 ? c.input.substr(0, 80) + "..." : c.input;
    if (c.expected.empty()) {  // only success matters (deep documents)
      EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << shown << " -> " << got;
      continue;
    }
    if (c.expected.find(" at line ") == std::string::npos) got = strip_position(got);
    EXPECT_EQ(got, c.expected) << "input: " << shown;
  }
}

// A request body's reader names where a wrong value sits; the error after the place is the
// plain reader's. Failures that are not inside a member's value have no place.
TEST(CodecReaderTest, RequestBodyErrorsNameThePlaceOfTheValue) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"note":5})", "note"},
      {R"({"methods":["p2p",7]})", "methods[1]"},
      {R"({"limits":{"a":1,"b":"x"}})", "limits.b"},
      {R"({"archive":{"etag":"e","storedSize":-1}})", "archive.storedSize"},
      {R"({"archive":{"etag":7}})", "archive.etag"},
      {R"({"note":"a","note":"b"})", ""},
      {R"({"archive":{"storedSize":1}})", "archive"},  // missing inside the member's value
      {R"({"enabled":true} x)", ""},
      {R"("text")", ""},
  };
  for (const auto& [text, place] : cases) {
    SCOPED_TRACE(text);
    auto plain = read<Settings>(text);
    auto named = read_naming_path<Settings>(text);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, place.empty()
                                         ? plain.error().message
                                         : std::string(place) + ": " + plain.error().message);
  }
  auto fine = read_naming_path<Settings>(R"({"methods":["p2p"],"limits":{"a":1}})");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, *read<Settings>(R"({"methods":["p2p"],"limits":{"a":1}})"));
}

TEST(CodecReaderTest, OptionalNullAndAbsentGiveTheSameRecord) {
  auto a = read<Settings>(R"({"note":null,"archive":null})");
  auto b = read<Settings>(R"({})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(CodecReaderTest, RefusesEveryStrictPrefixOfAValidDocument) {
  const std::pair<Reader, std::string> docs[] = {
      {kArchive, R"({"etag":"a\u00e9\n","storedSize":18446744073709551615})"},
      {kArchive, R"(["a",5])"},
      {kSettings,
       R"({"enabled":false,"note":"n","methods":["p2p",{"r2":null}],"limits":{"a":-1},)"
       R"("archive":{"etag":"e","storedSize":1},"ratio":-1.5e-3,"extra":{"k":[null,true]}})"},
      {kSource, R"({"kind":"single","path":"/a","size":3,"method":"r2"})"},
      {kSource, R"(["bundle",7])"},
      {kResponse, R"({"status":"pending"})"},
      {kShare, R"({"endpoint":{"id":"e","name":"n"},"id":"s","path":"/p"})"},
      {kText, "\"\\ud83d\\ude00\xC3\xA9\""},
  };
  for (const auto& [reader, doc] : docs) {
    ASSERT_EQ(reader(doc).rfind("error: ", 0), std::string::npos) << doc;
    for (size_t n = 0; n < doc.size(); ++n) {
      EXPECT_EQ(reader(doc.substr(0, n)).rfind("error: ", 0), 0u) << doc.substr(0, n);
    }
  }
}

TEST(CodecReaderTest, ReadJsonValueAppliesTheSameRules) {
  nlohmann::json v = {{"etag", "a"}, {"storedSize", 5}, {"other", {1, 2}}};
  auto ok = read_json_value<ShareLinkArchiveIdentity>(v);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stored_size, 5u);
  auto bad = read_json_value<ShareLinkArchiveIdentity>(nlohmann::json{{"etag", "a"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `storedSize`");
  EXPECT_EQ(bad.error().code, Errc::kCorrupt);
}

// A key fills the field it names exactly (or through its second key); any other key, however
// close, is skipped with its value.
TEST(CodecReaderTest, KeysFillOnlyTheFieldTheyNameExactly) {
  constexpr int kSkipped = -1;
  const struct {
    std::string_view key;
    int field;  // id 0, name 1, endpoint_type 2 (also "type")
  } cases[] = {
      {"id", 0},
      {"name", 1},
      {"endpoint_type", 2},
      {"type", 2},
      {"Id", kSkipped},
      {"ids", kSkipped},
      {"i", kSkipped},
      {"", kSkipped},
      {"Type", kSkipped},
      {"endpoint", kSkipped},
      {std::string_view("id\0", 3), kSkipped},
  };
  const char* const kKeys[] = {"id", "name", "endpoint_type"};
  for (const auto& c : cases) {
    nlohmann::json doc = nlohmann::json::object();
    for (int i = 0; i < 3; ++i) {
      if (i != c.field) doc[kKeys[i]] = "kept";
    }
    doc[std::string(c.key)] = "X";
    Result<RegisteredEndpoint> read = read_json_value<RegisteredEndpoint>(doc);
    ASSERT_TRUE(read) << c.key << ": " << read.error().message;
    const std::string got[] = {read->id, read->name, read->endpoint_type};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], i == c.field ? "X" : "kept") << c.key;
  }
}

}  // namespace
}  // namespace tarnbeck::codec::testing
