// Taking payloads out of cloud answers, and the transfer monitor's reduced envelope.
#include "core/cloud/records/unwrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cloud/records/records_test_support.h"
#include "core/cloud/records/share.h"
#include "core/cloud/records/share_link_package.h"
#include "core/cloud/records/transfer.h"
#include "core/codec/api_response.h"

namespace tarnbeck::cloud::testing {
namespace {

// The unwrap outcome of |body| read with payload T: "ok", "error: <text>" for an unwrap failure
// or "unreadable: <text>" when the body cannot be read at all.
template <class T>
std::string unwrap(std::string_view body) {
  auto answer = codec::deserialize_api_response<T>(body);
  if (!answer) return "unreadable: " + strip_position(answer.error().message);
  auto data = take_api_data(std::move(*answer));
  if (!data) return "error: " + data.error().message;
  return "ok";
}

TEST(UnwrapTest, TakeApiData) {
  const std::string archive = R"({"etag":"e","storedSize":1})";
  struct UnwrapCase {
    std::string got;
    std::string want;
  };
  const UnwrapCase cases[] = {
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":true,"data":null})"),
       "error: Response success but no data"},
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":true})"),
       "error: Response success but no data"},
      {unwrap<std::vector<Share>>(R"({"success":true,"data":[]})"), "ok"},
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":false})"), "error: Unknown error"},
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":false,"error":null})"),
       "error: Unknown error"},
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":false,"error":"nope","data":)" + archive +
                                        "}"),
       "error: nope"},
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":true,"error":"odd","data":)" + archive + "}"),
       "ok"},
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":false,"error":"nope","data":[]})"),
       "unreadable: invalid length 0, expected struct ShareLinkArchiveIdentity with 2 elements"},
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":false,"error":"nope","data":5})"),
       "unreadable: invalid type: integer `5`, expected struct ShareLinkArchiveIdentity"},
      {unwrap<ShareLinkArchiveIdentity>(R"({"success":false,"error":"nope","data":null})"),
       "error: nope"},
      {unwrap<codec::Unit>(R"({"success":true,"data":null})"),
       "error: Response success but no data"},
      {unwrap<codec::Unit>(R"({"success":true,"data":{}})"),
       "unreadable: invalid type: map, expected unit"},
      {unwrap<nlohmann::json>(R"({"success":true,"data":{"stale":true}})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(UnwrapTest, ApiDataOrErrorCarriesCodeAndStatus) {
  auto read = [](std::string_view body) {
    auto a = codec::deserialize_api_response<ShareLinkArchiveIdentity>(body);
    EXPECT_TRUE(a);
    return std::move(*a);
  };
  auto failed = api_data_or_error(read(R"({"success":false,"error":"busy","code":"LOCKED"})"), 409);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ApiDataError{"busy", "LOCKED", 409}));
  EXPECT_EQ(failed.error().to_error().message, "busy");

  auto unknown = api_data_or_error(read(R"({"success":false})"), 500);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (ApiDataError{"Unknown error", std::nullopt, 500}));

  auto no_data = api_data_or_error(read(R"({"success":true,"code":"X"})"), 200);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error(), (ApiDataError{"Response success but no data", "X", 200}));

  auto good = api_data_or_error(
      read(R"({"success":true,"data":{"etag":"e","storedSize":3},"code":"X"})"), 200);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->stored_size, 3u);
}

TEST(EnvelopeTest, ActiveTransfersList) {
  const std::string slim = R"({"id":"t","status":"s","sourceEndpointId":"a"})";
  auto list =
      read_active_transfers_envelope(R"({"success":true,"data":[)" + slim + "," + slim + "]}");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(read_active_transfers_envelope(R"({"data":[]})"));
  // An answer without the list says nothing about what is active: it is refused, never an
  // empty list.
  struct Refused {
    const char* body;
    const char* error;
  };
  const Refused refused[] = {
      {R"({"success":true})", "missing field `data`"},
      {R"({"success":false,"error":"x","code":5})", "missing field `data`"},
      {"{}", "missing field `data`"},
      {R"({"data":null})", "invalid type: null, expected a sequence"},
      {"[]", "invalid length 0, expected struct Envelope with 1 element"},
  };
  for (const Refused& r : refused) {
    auto got = read_active_transfers_envelope(r.body);
    ASSERT_FALSE(got) << r.body;
    EXPECT_EQ(strip_position(got.error().message), r.error) << r.body;
  }
  auto twice = read_active_transfers_envelope(R"({"data":[],"data":[]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(strip_position(twice.error().message), "duplicate field `data`");
  EXPECT_TRUE(read_active_transfers_envelope("[[" + slim + "]]"));
  EXPECT_FALSE(read_active_transfers_envelope("[[],1]"));
  auto other = read_active_transfers_envelope("5");
  ASSERT_FALSE(other);
  EXPECT_EQ(strip_position(other.error().message),
            "invalid type: integer `5`, expected struct Envelope");
  EXPECT_FALSE(read_active_transfers_envelope(""));
  EXPECT_FALSE(read_active_transfers_envelope("{} x"));
}

TEST(EnvelopeTest, ProgressBody) {
  auto some = read_progress_envelope(R"({"data":{"transferId":"t","completedChunks":3}})");
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->completed_chunks, 3u);
  for (const char* body : {R"({"data":null})", "{}", R"({"success":false,"error":"e"})", "[]"}) {
    auto none = read_progress_envelope(body);
    ASSERT_TRUE(none) << body;
    EXPECT_FALSE(none->has_value()) << body;
  }
  auto empty_object = read_progress_envelope(R"({"data":{}})");
  ASSERT_FALSE(empty_object);
  EXPECT_EQ(strip_position(empty_object.error().message), "missing field `transferId`");
}

}  // namespace
}  // namespace tarnbeck::cloud::testing
