#include "core/transfer/receiver/io/receive_checks.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/crypto/key_agreement.h"

namespace tarnbeck::transfer {
namespace {

std::span<const std::uint8_t> salt_of(std::string_view id) {
  return {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()};
}

TEST(ResolveTransferKey, Table) {
  crypto::Key32 secret{};
  secret.fill(3);
  crypto::Key32 pub = crypto::x25519_public_key(secret);
  // The sender derives its side against our public key; the receiver must reach the same key.
  std::string receiver_public = base64_encode(ByteSpan(pub.data(), pub.size()));
  auto sender = crypto::derive_transfer_key(receiver_public, salt_of("t-9"));
  ASSERT_TRUE(sender);

  auto none = resolve_transfer_key(std::nullopt, std::nullopt, "t-9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto unkeyed = resolve_transfer_key(secret, std::nullopt, "t-9");
  ASSERT_TRUE(unkeyed);
  EXPECT_FALSE(unkeyed->has_value());

  auto keyed = resolve_transfer_key(secret, sender->ephemeral_public, "t-9");
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(keyed->has_value());
  EXPECT_EQ(**keyed, sender->key);

  auto no_static = resolve_transfer_key(std::nullopt, sender->ephemeral_public, "t-9");
  ASSERT_FALSE(no_static);
  EXPECT_EQ(no_static.error().message,
            "Sender provided an E2E key for transfer t-9, but this receiver has no static key. "
            "Re-pair this endpoint to refresh its key.");

  auto bad = resolve_transfer_key(secret, std::string("not a key"), "t-9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Failed to derive E2E key for transfer t-9 — refusing to receive unencrypted data. "
            "Re-pair this endpoint to refresh its key.");
}

TEST(CheckDestinationFileName, Table) {
  const char* accepted[] = {"concert.txt", "COM10", "a", "report.final.pdf", "CONSOLE.log"};
  for (const char* name : accepted) EXPECT_TRUE(check_destination_file_name(name)) << name;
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
    EXPECT_TRUE(r.error().message.starts_with("Filename '" + name +
                                              "' is not valid on the destination filesystem: "))
        << r.error().message;
  }
}

}  // namespace
}  // namespace tarnbeck::transfer
