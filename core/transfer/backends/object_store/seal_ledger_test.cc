#include "core/transfer/backends/object_store/seal_ledger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/hex.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

using Json = nlohmann::ordered_json;

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

crypto::Key32 key_of(std::uint8_t fill) {
  crypto::Key32 key;
  key.fill(fill);
  return key;
}

// The journal record as the key's owner writes it, before any chunk is sealed.
Json key_record(const crypto::Key32& key) {
  return Json{{"schemaVersion", 1},
              {"transferId", "t-1"},
              {"targetEndpointId", "ep-r"},
              {"receiverX25519PublicKey", "cmVjZWl2ZXI="},
              {"frameSize", 1048576},
              {"sourceFingerprint", {{"kind", "bundle"}, {"digest", kC}}},
              {"chunkSize", 262144},
              {"fileKeyHex", hex_encode(ByteSpan(key.data(), key.size()))},
              {"ephemeralPubB64", "ZXBoZW1lcmFs"}};
}

void put(const std::filesystem::path& path, const std::string& text) {
  ASSERT_TRUE(platform::write_file_atomically(path, text, 0600));
}

Json load(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  EXPECT_TRUE(text);
  return Json::parse(text ? *text : std::string("null"));
}

TEST(SealLedgerTest, JournaledBindingsOutliveTheBackendThatMadeThem) {
  testkit::TempDir dir;
  const auto path = dir.path() / "t-1.json";
  const auto key = key_of(7);
  const Json written = key_record(key);
  put(path, written.dump(2));

  {
    SealLedger first(key, SealKeyJournal{path, true});
    ASSERT_TRUE(first.claim(262144, 16384, 0, kA));
    ASSERT_TRUE(first.claim(262144, 16384, 3, kB));
  }
  // The record joins the journal; what its owner wrote stays, in order, and the file stays
  // readable by its owner only.
  Json now = load(path);
  Json kept = now;
  kept.erase("sealedChunks");
  EXPECT_EQ(kept.dump(), written.dump());
  EXPECT_EQ(now["sealedChunks"],
            Json::parse(R"({"chunkSize":262144,"frameSize":16384,"digests":{"0":")" + kA +
                        R"(","3":")" + kB + R"("}})"));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A later run that reads the key back keeps to the same bindings.
  SealLedger later(key, SealKeyJournal{path, false});
  EXPECT_TRUE(later.claim(262144, 16384, 0, kA));
  auto changed = later.claim(262144, 16384, 3, kA);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, Errc::kInvalidInput);
  EXPECT_EQ(changed.error().message,
            "Chunk 3 changed since it was first sealed; refusing to seal it again under the same "
            "nonces");
  // Another chunk size (or frame size) moves every chunk's counters: refused, even for a chunk
  // not sealed yet.
  for (auto [cs, fs] : {std::pair{524288u, 16384u}, std::pair{262144u, 32768u}}) {
    auto moved = later.claim(cs, fs, 5, kC);
    ASSERT_FALSE(moved) << cs << " " << fs;
    EXPECT_EQ(moved.error().code, Errc::kInvalidInput);
  }
  ASSERT_TRUE(later.claim(262144, 16384, 1, kC));
  EXPECT_EQ(load(path)["sealedChunks"]["digests"]["1"], kC);
}

TEST(SealLedgerTest, KeyInMemoryOnlyKeepsTheSameRules) {
  SealLedger ledger(key_of(1), std::nullopt);
  ASSERT_TRUE(ledger.claim(1000, 100, 2, kA));
  EXPECT_TRUE(ledger.claim(1000, 100, 2, kA));
  EXPECT_FALSE(ledger.claim(1000, 100, 2, kB));
  EXPECT_FALSE(ledger.claim(2000, 100, 0, kB));
  EXPECT_TRUE(ledger.claim(1000, 100, 0, kB));
}

// What a journal may hold for a key, and whether that key may seal a chunk it has not sealed.
TEST(SealLedgerTest, WhatAJournalHoldsDecidesWhetherTheKeyMaySeal) {
  const auto key = key_of(9);
  const std::string other_key_hex(64, '1');
  auto with = [&](const std::string& record_json) {
    Json j = key_record(key);
    j["sealedChunks"] = Json::parse(record_json);
    return j.dump(2);
  };
  auto upper_hex = [&] {
    Json j = key_record(key);
    std::string hex = j["fileKeyHex"];
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    j["fileKeyHex"] = hex;
    j["sealedChunks"] = Json::parse(R"({"chunkSize":null,"frameSize":null,"digests":{}})");
    return j.dump(2);
  };
  auto other_key = [&] {
    Json j = key_record(key);
    j["fileKeyHex"] = other_key_hex;
    return j.dump();
  };
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no journal file
    bool key_is_new;
    bool may_seal;
  };
  const std::vector<Case> cases = {
      // Read back from a journal: only a readable record of its use lets the key seal.
      {"read back, journal gone", std::nullopt, false, false},
      {"read back, journal written before the record existed", key_record(key).dump(2), false,
       false},
      {"read back, journal holds another key", other_key(), false, false},
      {"read back, not JSON", "{\"fileKeyHex\":", false, false},
      {"read back, record not an object", with("[]"), false, false},
      {"read back, digests missing", with(R"({"chunkSize":1,"frameSize":1})"), false, false},
      {"read back, digest not hex", with(R"({"chunkSize":8,"frameSize":4,"digests":{"0":"x"}})"),
       false, false},
      {"read back, index with a leading zero",
       with(R"({"chunkSize":8,"frameSize":4,"digests":{"01":")" + kA + R"("}})"), false, false},
      {"read back, digests without sizes",
       with(R"({"chunkSize":null,"frameSize":null,"digests":{"0":")" + kA + R"("}})"), false,
       false},
      {"read back, frame size 0", with(R"({"chunkSize":8,"frameSize":0,"digests":{}})"), false,
       false},
      {"read back, empty record", with(R"({"chunkSize":null,"frameSize":null,"digests":{}})"),
       false, true},
      {"read back, upper-case key hex", upper_hex(), false, true},
      {"read back, other chunks bound",
       with(R"({"chunkSize":8,"frameSize":4,"digests":{"1":")" + kA + R"("}})"), false, true},
      // A key made for this send: no earlier use to fear.
      {"new, journal write failed", std::nullopt, true, true},
      {"new, journal without record", key_record(key).dump(2), true, true},
      {"new, journal holds another key", other_key(), true, true},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const auto path = dir.path() / "t-1.json";
    if (c.file) put(path, *c.file);
    SealLedger ledger(key, SealKeyJournal{path, c.key_is_new});
    auto claimed = ledger.claim(8, 4, 0, kB);
    EXPECT_EQ(claimed.has_value(), c.may_seal) << c.what;
    if (!c.may_seal && !claimed) {
      EXPECT_EQ(claimed.error().code, Errc::kInvalidInput) << c.what;
      EXPECT_NE(claimed.error().message.find("refusing to seal"), std::string::npos) << c.what;
    }
    // A file that does not hold a usable record of this key is never rewritten.
    if (c.file && !c.may_seal) {
      EXPECT_EQ(*platform::read_file(path), *c.file) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
