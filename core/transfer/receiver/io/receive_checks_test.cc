/*
 * Runs the receive checks against literal inputs, without disk or network. The key test plays both
 * ends of the agreement and compares the two results, while the other tests walk tables of
 * accepted and refused values. Chunk and pack refusals are compared with their whole message,
 * because that text is sent back to the sender; a change of wording in the checks therefore has to
 * be made here too.
 */
#include "core/transfer/receiver/io/receive_checks.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/crypto/key_agreement.h"

namespace tarnbeck::transfer {
namespace {

// Returns a view into |id| without copying, so the characters must outlive the span; the string
// literal passed here does.
std::span<const std::uint8_t> salt_of(std::string_view id) {
  return {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()};
}

TEST(ResolveTransferKey, Table) {
  crypto::Key32 secret{};
  // An arbitrary fixed secret is enough, since the test compares two derivations with each other
  // and not with a known key.
  secret.fill(3);
  crypto::Key32 pub = crypto::x25519_public_key(secret);
  // The sender derives its side against our public key; the receiver must reach the same key.
  std::string receiver_public = base64_encode(ByteSpan(pub.data(), pub.size()));
  auto sender = crypto::derive_transfer_key(receiver_public, salt_of("t-9"));
  ASSERT_TRUE(sender);

  auto none = resolve_transfer_key(std::nullopt, std::nullopt, "t-9");
  ASSERT_TRUE(none);
  // The outer Result succeeded, and the optional inside it is empty: the receive is allowed,
  // without a key.
  EXPECT_FALSE(none->has_value());

  // A receiver that holds a key takes nothing in the clear.
  auto unkeyed = resolve_transfer_key(secret, std::nullopt, "t-9");
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error().code, Errc::kPermission);
  EXPECT_EQ(unkeyed.error().message,
            "Transfer t-9 is not end-to-end encrypted, but this receiver requires encryption — "
            "refusing to receive unencrypted data.");

  // The receiver gets only the sender's ephemeral public key and the same transfer id, which is
  // the salt on both sides.
  auto keyed = resolve_transfer_key(secret, sender->ephemeral_public, "t-9");
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(keyed->has_value());
  // The first star opens the Result and the second the optional, hence the two assertions before
  // it.
  EXPECT_EQ(**keyed, sender->key);

  // The sender key is a valid one, so the missing static secret is the sole reason for the
  // refusal.
  auto no_static = resolve_transfer_key(std::nullopt, sender->ephemeral_public, "t-9");
  ASSERT_FALSE(no_static);
  EXPECT_EQ(no_static.error().message,
            "Sender provided an E2E key for transfer t-9, but this receiver has no static key. "
            "Re-pair this endpoint to refresh its key.");

  // With a static secret present the call gets as far as the derivation, which fails on this text.
  auto bad = resolve_transfer_key(secret, std::string("not a key"), "t-9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Failed to derive E2E key for transfer t-9 — refusing to receive unencrypted data. "
            "Re-pair this endpoint to refresh its key.");
}

TEST(CheckDestinationFileName, Table) {
  // COM10 and CONSOLE.log only begin like the reserved names COM1 and CON, so they must pass.
  const char* accepted[] = {"concert.txt", "COM10", "a", "report.final.pdf", "CONSOLE.log"};
  for (const char* name : accepted) EXPECT_TRUE(check_destination_file_name(name)) << name;
  // An extension or lower case does not free a device name, as con.txt and LPT9.log show. The 256
  // characters are one more than the 255 a name may have. The last entry passes its length
  // explicitly, because a plain literal would end at the embedded NUL and become the valid name
  // "n".
  const std::string refused[] = {"CON",
                                 "con.txt",
                                 "LPT9.log",
                                 "aux",
                                 "a<b",
                                 "what?",
                                 "trail.",
                                 "trail ",
                                 "",
                                 "a/b",
                                 "a\\b",
                                 "tab\there",
                                 std::string(256, 'x'),
                                 std::string("n\0l", 3)};
  for (const std::string& name : refused) {
    Result<void> r = check_destination_file_name(name);
    ASSERT_FALSE(r) << name;
    // Only the prefix is compared, so the wording of the individual problem is left open here.
    EXPECT_TRUE(r.error().message.starts_with("Filename '" + name +
                                              "' is not valid on the destination filesystem: "))
        << r.error().message;
  }
}

TEST(CheckChunkPlan, Table) {
  constexpr std::uint64_t kKiB = 1024;
  struct Case {
    const char* name;
    std::uint64_t file_size;
    std::uint32_t chunk_size;
    std::uint32_t total_chunks;
    const char* error;  // nullptr: accepted
  };
  // The rows sit on both sides of each limit. The folder row has a chunk size of 1 and still
  // passes, since a count of 0 is accepted before the size is looked at. The last row needs 2^48 /
  // 65536 = 2^32 chunks, one more than 32 bits can hold, so even the largest count is refused.
  const Case cases[] = {
      {"exact multiple", 128 * kKiB, 65536, 2, nullptr},
      {"short last chunk", 128 * kKiB + 1, 65536, 3, nullptr},
      {"empty file, one chunk", 0, 65536, 1, nullptr},
      {"folder over the data channel", 1ull << 40, 1, 0, nullptr},
      {"largest count", 4294967295ull * 65536, 65536, 4294967295u, nullptr},
      {"chunk below the floor", 10, 4, 3,
       "Invalid chunk plan: chunk size 4 is below the minimum of 65536 bytes"},
      {"chunk size 0", 10, 0, 1,
       "Invalid chunk plan: chunk size 0 is below the minimum of 65536 bytes"},
      {"just below the floor", 65535, 65535, 1,
       "Invalid chunk plan: chunk size 65535 is below the minimum of 65536 bytes"},
      {"count far above the file", 10, 65536, 4000000000u,
       "Invalid chunk plan: 4000000000 chunks of 65536 bytes do not cover 10 bytes (expected 1)"},
      {"count one short", 128 * kKiB + 1, 65536, 2,
       "Invalid chunk plan: 2 chunks of 65536 bytes do not cover 131073 bytes (expected 3)"},
      {"empty file, many chunks", 0, 65536, 2,
       "Invalid chunk plan: 2 chunks of 65536 bytes do not cover 0 bytes (expected 1)"},
      {"count wrapped at 32 bits", (1ull << 32) * 65536, 65536, 0xFFFFFFFFu,
       "Invalid chunk plan: 4294967295 chunks of 65536 bytes do not cover 281474976710656 "
       "bytes (expected 4294967296)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_chunk_plan(c.file_size, c.chunk_size, c.total_chunks);
    if (!c.error) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      // A failed assertion leaves the whole test and skips the remaining rows; the trace above
      // names the row that stopped it.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, Errc::kInvalidInput);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(CheckDirectPackCount, Table) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::uint32_t packs;
    std::uint64_t file_size;
    std::uint64_t file_count;
    const char* error;  // nullptr: accepted
  };
  // Either bound can decide. 16 floors allow 2 x 16 + 1 = 33 packs although only 2 files are
  // announced, and 5000 empty files allow 5000 although the bytes alone allow 1. For 10 bytes in 3
  // files both bounds give 3.
  const Case cases[] = {
      {"one small file", 1, 10, 1, nullptr},
      {"every file a pack", 5000, 0, 5000, nullptr},
      {"files just over half a floor chunk each", 2 * 64 + 1, 64 * 65536, 0, nullptr},
      {"one chunk of bytes, no count", 3, 65536, 0, nullptr},
      {"bytes bound above the count", 33, 16 * 65536, 2, nullptr},
      {"a peer's largest count", 4294967295u, 10, 3,
       "Direct-pack total_chunks 4294967295 exceeds the 3 packs a transfer of 10 bytes in 3 files "
       "can take"},
      {"no bytes, no count", 2, 0, 0,
       "Direct-pack total_chunks 2 exceeds the 1 packs a transfer of 0 bytes in 0 files can take"},
      {"one past the count", 5001, 0, 5000,
       "Direct-pack total_chunks 5001 exceeds the 5000 packs a transfer of 0 bytes in 5000 files "
       "can take"},
      {"one past the bytes bound", 2 * 16 + 2, kMiB, 0,
       "Direct-pack total_chunks 34 exceeds the 33 packs a transfer of 1048576 bytes in 0 files "
       "can take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_direct_pack_count(c.packs, c.file_size, c.file_count);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, Errc::kInvalidInput);
      // The message also pins the computed limit, so a wrong bound fails here even when the row is
      // still refused.
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
