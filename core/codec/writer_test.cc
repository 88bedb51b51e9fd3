// Writers and debug forms: exact texts, and read(write(x)) == x.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/codec/codec.h"
#include "core/codec/json_text.h"
#include "core/codec/manifest_publish_request.h"
#include "core/codec/peer_capabilities.h"
#include "core/codec/test_records.h"

namespace tarnbeck::codec::testing {
namespace {

// Calls append_f64 directly and so bypasses the finite check in JsonWriter::f64. This is why the
// table below expects inf for infinity, while write() of a NaN gives null.
std::string json_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}
std::string debug_f64(double v) {
  std::string s;
  append_f64_debug(s, v);
  return s;
}

// The two forms agree except for 1e-5, which is 0.00001 in JSON and 1e-5 in the debug form. The
// neighbouring rows pin the places where the notation changes: 1e15 is still written out in full
// and 1e16 is not, and JSON moves to an exponent between 1e-5 and 1e-6.
TEST(JsonTextTest, FloatSpellings) {
  const struct {
    double v;
    const char* json;
    const char* debug;
  } cases[] = {
      {1.0, "1.0", "1.0"},
      {0.5, "0.5", "0.5"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1e21, "1e21", "1e21"},
      {1e16, "1e16", "1e16"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {123456789.125, "123456789.125", "123456789.125"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5"},
      {1e-6, "1e-6", "1e-6"},
      {1.8446744073709552e19, "1.8446744073709552e19", "1.8446744073709552e19"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_f64(c.v), c.json);
    EXPECT_EQ(debug_f64(c.v), c.debug);
  }
  EXPECT_EQ(write(std::nan("")), "null");
}

TEST(JsonTextTest, QuotedForms) {
  struct Case {
    std::string in;
    std::string json;  // also the canonical text that signatures cover
    std::string toml;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"\"", R"("\"")", R"("\"")"},
      {"\\", R"("\\")", R"("\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
      {"\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")", R"("\u0001\u000b\u001b\u001f")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},
      {" ~/</script>", R"(" ~/</script>")", R"(" ~/</script>")"},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"a\"b\x7f\x02"
       "c",
       "\"a\\\"b\x7f\\u0002c\"", R"("a\"b\u007f\u0002c")"},
  };
  for (const Case& c : cases) {
    std::string json = "[";  // appends, keeping what is there
    append_json_string(json, c.in);
    EXPECT_EQ(json, "[" + c.json) << c.json;
    std::string toml;
    append_json_string(toml, c.in, QuotedForm::kTomlBasic);
    EXPECT_EQ(toml, c.toml) << c.toml;
  }
  // Every byte below 0x80 reads back from the JSON form.
  for (int c = 0; c < 0x80; ++c) {
    // The loop stops below 0x80 because a single byte from there on is not valid UTF-8 by itself.
    const std::string in(1, static_cast<char>(c));
    std::string json;
    append_json_string(json, in);
    auto back = read<std::string>(json);
    ASSERT_TRUE(back) << json;
    EXPECT_EQ(*back, in) << json;
  }
}

TEST(JsonTextTest, StringEscapes) {
  std::string in = "q\"b\\s\n\r\t\b\f\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80";
  std::string json;
  append_json_string(json, in);
  EXPECT_EQ(json, "\"q\\\"b\\\\s\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\xC3\xA9\xF0\x9F\x98\x80\"");
  std::string dbg;
  append_debug_string(dbg, std::string("a\"\\\n\t\x01\x7f\0z", 9));
  EXPECT_EQ(dbg, "\"a\\\"\\\\\\n\\t\\u{1}\\u{7f}\\0z\"");
  auto back = read<std::string>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, in);
}

// Fills the record with values at the edge of their types, so that a narrowing or a sign error on
// the way to text changes the result. status stays unset, and its key is therefore absent from the
// expected text.
Settings sample_settings() {
  Settings s;
  s.enabled = false;
  s.note = "n\u00e9";
  s.chunk_size = 4294967295u;
  s.methods = {TransferMethod::kR2, TransferMethod::kP2p};
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal. The keys are given out of order to show that they are written sorted.
  s.limits = {{"b", -9223372036854775807 - 1}, {"a", 1}};
  s.archive = ShareLinkArchiveIdentity{"e", 18446744073709551615u};
  s.ratio = 0.25;
  // The braces become an object because each inner list is a pair starting with a string. {1,
  // nullptr} becomes an array, and the empty braces become null, not an empty object.
  s.extra = nlohmann::json{{"z", {1, nullptr}}, {"a", {}}};
  return s;
}

TEST(JsonWriterTest, CompactAndPrettyForms) {
  Settings s = sample_settings();
  // The expected text is split around the two bytes of é because a raw string literal does not
  // process \x escapes.
  EXPECT_EQ(write(s), R"({"enabled":false,"note":"n)"
                      "\xC3\xA9"
                      R"(","chunkSize":4294967295,"methods":["r2","p2p"],)"
                      R"("limits":{"a":1,"b":-9223372036854775808},)"
                      R"("archive":{"etag":"e","storedSize":18446744073709551615},"ratio":0.25,)"
                      R"("extra":{"a":null,"z":[1,null]}})");
  // The opposite case to the sample: everything at its default except status, so empty containers
  // stay on one line and the status key appears.
  Settings empty;
  empty.status = TransferStatus::kInProgress;
  EXPECT_EQ(write_pretty(empty),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"note\": null,\n"
            "  \"chunkSize\": 33554432,\n"
            "  \"methods\": [],\n"
            "  \"limits\": {},\n"
            "  \"archive\": null,\n"
            "  \"ratio\": 0.0,\n"
            "  \"extra\": null,\n"
            "  \"status\": \"inprogress\"\n"
            "}");
  EXPECT_EQ(write_pretty(std::vector<ShareLinkArchiveIdentity>{{"a", 1}}),
            "[\n  {\n    \"etag\": \"a\",\n    \"storedSize\": 1\n  }\n]");
}

TEST(JsonWriterTest, UnionsAndFlattenedRecords) {
  // The tag and the variant's fields share one object, and the tag comes first.
  EXPECT_EQ(write(SourceFingerprint{SingleSource{"/a", 3, TransferMethod::kR2}}),
            R"({"kind":"single","path":"/a","size":3,"method":"r2"})");
  EXPECT_EQ(write(SourceFingerprint{EmptySource{}}), R"({"kind":"empty-one"})");
  // An untagged union leaves no trace of itself: the string alternative is written as a bare JSON
  // string.
  EXPECT_EQ(write(ResponseData{std::string("x")}), R"("x")");
  EXPECT_EQ(write(ResponseData{StatusData{TransferStatus::kCompleted, 3}}),
            R"({"status":"completed","progress":3})");
  ShareWithEndpoint swe{EndpointSummary{"e", "n"}, Share{"s", "/p", TransferMethod::kR2, {}}};
  EXPECT_EQ(
      write(swe),
      R"({"endpoint":{"id":"e","name":"n"},"id":"s","path":"/p","method":"r2","label":null})");
}

// Debug texts use the C++ member names, such as chunk_size, not the JSON keys. They also show what
// JSON leaves out: status: None is printed here although write() skips it.
TEST(DebugFormTest, CompactAndAlternate) {
  SourceFingerprint single{SingleSource{"/a", 3, TransferMethod::kR2}};
  EXPECT_EQ(debug(single), R"(Single { path: "/a", size: 3, method: Some(R2) })");
  EXPECT_EQ(debug_pretty(single),
            "Single {\n"
            "    path: \"/a\",\n"
            "    size: 3,\n"
            "    method: Some(\n"
            "        R2,\n"
            "    ),\n"
            "}");
  // The newtype case wraps the whole inner record, name included, whereas the single case above
  // merges its fields under the variant name.
  EXPECT_EQ(debug(SourceFingerprint{BundleSource{2}}), "Bundle(BundleSource { count: 2 })");
  EXPECT_EQ(debug(SourceFingerprint{EmptySource{}}), "EmptyOne");
  Settings s;
  s.methods = {TransferMethod::kP2p};
  s.ratio = 1e21;
  EXPECT_EQ(
      debug(s),
      "Settings { enabled: true, note: None, chunk_size: 33554432, methods: [P2p], limits: {}, "
      "archive: None, ratio: 1e21, extra: Null, status: None }");
  // An empty list stays on one line even in the pretty form, since the line break comes with the
  // first item.
  EXPECT_EQ(debug_pretty(std::vector<int>{}), "[]");
  // Bytes must print as numbers, not as characters.
  EXPECT_EQ(debug_pretty(std::vector<std::uint8_t>{1, 2}), "[\n    1,\n    2,\n]");
  EXPECT_EQ(debug_pretty(OneField{7}), "OneField {\n    value: 7,\n}");
  EXPECT_EQ(debug_pretty(EmptySource{}), "EmptySource");
}

// The ASSERT macros return from the function they stand in, which is why this one returns void. A
// failed assertion ends this call only, and the caller goes on with its next value. The comparison
// needs an operator== on T.
template <class T>
void expect_round_trip(const T& v) {
  std::string text = write(v);
  auto back = read<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().message;
  EXPECT_EQ(*back, v) << text;
  auto pretty_back = read<T>(write_pretty(v));
  ASSERT_TRUE(pretty_back);
  EXPECT_EQ(*pretty_back, v);
}

TEST(JsonWriterTest, RoundTrips) {
  expect_round_trip(sample_settings());
  expect_round_trip(Settings{});
  // Starts at 1, so NUL is not part of this string; the loop in QuotedForms covers it. The bytes
  // added afterwards are UTF-8 sequences of two, three and four bytes.
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  every_byte += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  expect_round_trip(ShareLinkArchiveIdentity{every_byte, 0});
  // The values are compared with ==, so the written digits must read back to exactly the same
  // double. NaN could not be in this list: it is written as null and is not equal to itself.
  for (double d : {0.1, -1e-300, 1e300, 5e-324, 2.5, 123456.789, 1e21, 1e-7}) {
    Settings s;
    s.ratio = d;
    expect_round_trip(s);
  }
  expect_round_trip(SourceFingerprint{SingleSource{"/a", 3, std::nullopt}});
  expect_round_trip(SourceFingerprint{BundleSource{4294967295u}});
  expect_round_trip(SourceFingerprint{EmptySource{}});
  expect_round_trip(ResponseData{AckData{true}});
  // Equality of variants also compares which alternative is held, so this fails if the text were
  // read as another case of the union.
  expect_round_trip(ResponseData{StatusData{TransferStatus::kPending, std::nullopt}});
  expect_round_trip(ResponseData{std::string("text")});
  expect_round_trip(ShareWithEndpoint{std::nullopt, Share{"s", "/p", TransferMethod::kR2, "l"}});
  expect_round_trip(RegisteredEndpoint{"1", "n", "agent"});
  // The limits of the narrow integer types, where a range check that is off by one would show.
  expect_round_trip(std::vector<std::int8_t>{-128, 127, 0});
  expect_round_trip(std::vector<std::int16_t>{-32768, 32767});
  expect_round_trip(std::vector<std::uint16_t>{65535});
}

struct FlagBody {
  std::string name;
  bool is_default = false;
  bool include = false;
  bool operator==(const FlagBody&) const = default;
};
// The fields are declared as name, isDefault, include, but the tests below expect them in byte
// order: "include", "isDefault", "name". The second letters decide between the first two, n before
// s.
EP_RECORD(FlagBody, kRequestBody, EP_FIELD(name, "name"),
          EP_FIELD(is_default, "isDefault").defaulted().skip_if_false(),
          EP_FIELD(include, "include"));

TEST(JsonWriterTest, SkipIfFalseLeavesOutOnlyFalse) {
  EXPECT_EQ(write(FlagBody{"n", false, false}), R"({"include":false,"name":"n"})");
  EXPECT_EQ(write(FlagBody{"n", true, true}), R"({"include":true,"isDefault":true,"name":"n"})");
  // A key that writing leaves out must be optional when reading, or the record could not read its
  // own text. defaulted() on isDefault provides that.
  auto back = read<FlagBody>(R"({"include":false,"name":"n"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (FlagBody{"n", false, false}));
}

TEST(ManifestPublishRequestTest, KeysInByteOrderAndAbsentPrefixLeftOut) {
  ManifestPublishRequest req{"pair-1", "ep-1", 18446744073709551615u, "manifests/v1", {}};
  EXPECT_EQ(write(req), R"({"endpointId":"ep-1","r2Key":"manifests/v1","syncPairId":"pair-1",)"
                        R"("version":18446744073709551615})");
  // With a prefix set, its key appears between "endpointId" and "r2Key", so the order holds with
  // and without the optional member.
  req.payload_prefix = "payload/v1/";
  req.version = 7;
  EXPECT_EQ(write(req),
            R"({"endpointId":"ep-1","payloadPrefix":"payload/v1/","r2Key":"manifests/v1",)"
            R"("syncPairId":"pair-1","version":7})");
  // The JSON tree keeps its keys in ascending order, so the two texts match only if the record
  // writer uses the same order.
  EXPECT_EQ(write(to_json_value(req)), write(req));
}

TEST(PeerCapabilitiesTest, WrittenInTableOrderAndReadWithDefault) {
  EXPECT_EQ(write(PeerCapabilities{8, 33554432, false}),
            R"({"maxConnections":8,"maxChunkSize":33554432,"supportsZstdChunks":false})");
  // The prefix is an unfinished JSON text on purpose: append() must add the value behind it and
  // leave what is there alone.
  std::string request = R"({"action":"initiate","senderCapabilities":)";
  append(request, PeerCapabilities{1, 4294967295u, true});
  EXPECT_EQ(request, R"({"action":"initiate","senderCapabilities":{"maxConnections":1,)"
                     R"("maxChunkSize":4294967295,"supportsZstdChunks":true})");
  // The keys come in another order than they are written, and the absent flag reads as false.
  auto read_caps = read<PeerCapabilities>(R"({"maxChunkSize":1024,"maxConnections":4})");
  ASSERT_TRUE(read_caps);
  EXPECT_EQ(*read_caps, (PeerCapabilities{4, 1024, false}));
  auto missing = read<PeerCapabilities>(R"({"maxConnections":4})");
  ASSERT_FALSE(missing);
  // Column 20 is the closing brace of the 20-character input, the first point at which the key is
  // known to be missing.
  EXPECT_EQ(missing.error().message, "missing field `maxChunkSize` at line 1 column 20");
  // 4294967296 is one above the largest u32. Only the first 57 characters are compared, which ends
  // the check at the word line and leaves the position out.
  auto too_big = read<PeerCapabilities>(R"({"maxConnections":4,"maxChunkSize":4294967296})");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message.substr(0, 57),
            "invalid value: integer `4294967296`, expected u32 at line");
}

}  // namespace
}  // namespace tarnbeck::codec::testing
