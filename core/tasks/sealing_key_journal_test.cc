/*
 * Checks how the sealing key of an encrypted send is made, journaled to disk, read back and
 * accepted for reuse. The fixtures build one send and a journal record that agrees with it, and
 * the matching test then spoils one field at a time. The journal test runs the whole path in a
 * temporary directory: fresh key, write, read, match, decode, remove. The last test covers the
 * decision whether a journaled key is reused, given the probe's prefix and the presence of a
 * journal.
 */
#include "core/tasks/sealing_key_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/base64.h"
#include "core/crypto/key_agreement.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::tasks {
namespace {

namespace fs = std::filesystem;

// A fixed secret gives the same public key on each call, so a send and a record built separately
// agree. The text has to decode to 32 bytes, or fresh_sealing_key would refuse it.
std::string receiver_public() {
  crypto::Key32 secret{};
  secret.fill(7);
  const crypto::Key32 pub = crypto::x25519_public_key(secret);
  return base64_encode(ByteSpan(pub.data(), pub.size()));
}

SealedSend current_send() {
  SealedSend s;
  s.transfer_id = "t-1";
  s.target_endpoint_id = "ep-b";
  s.receiver_key = receiver_public();
  s.context.fingerprint = transfer::SourceFingerprint(transfer::BundleSource{"abc"});
  s.context.chunk_size = 16 * 1024 * 1024;
  return s;
}

// schema_version and frame_size keep their defaults, so the matching test also shows that a record
// with default values is accepted.
R2SenderSealingKeyRecord matching_record() {
  const SealedSend s = current_send();
  R2SenderSealingKeyRecord r;
  r.transfer_id = s.transfer_id;
  r.target_endpoint_id = s.target_endpoint_id;
  r.receiver_x25519_public_key = s.receiver_key;
  r.source_fingerprint = s.context.fingerprint;
  r.chunk_size = s.context.chunk_size;
  r.file_key_hex = std::string(64, 'a');
  r.ephemeral_pub_b64 = "ZXBo";
  return r;
}

TEST(SealingKeyRecord, MatchesOnlyTheSameSendWithFingerprintAndChunkSize) {
  const SealedSend send = current_send();
  // The unspoiled record must match first; otherwise the rejections below could all come from the
  // fixture and prove nothing.
  EXPECT_TRUE(sealing_key_record_matches(matching_record(), send));
  using Change = void (*)(R2SenderSealingKeyRecord&);
  const std::pair<const char*, Change> changes[] = {
      {"schema 2", [](R2SenderSealingKeyRecord& r) { r.schema_version = 2; }},
      {"frame size", [](R2SenderSealingKeyRecord& r) { r.frame_size = 65536; }},
      {"no fingerprint", [](R2SenderSealingKeyRecord& r) { r.source_fingerprint.reset(); }},
      {"no chunk size", [](R2SenderSealingKeyRecord& r) { r.chunk_size.reset(); }},
      {"other kind",
       [](R2SenderSealingKeyRecord& r) {
         // The text is the same "abc" as in the fixture, but the source is of another kind, and
         // that alone must prevent a match.
         r.source_fingerprint = transfer::SourceFingerprint(transfer::SingleSource{"abc", 1, 2});
       }},
      {"other digest",
       [](R2SenderSealingKeyRecord& r) {
         r.source_fingerprint = transfer::SourceFingerprint(transfer::BundleSource{"abd"});
       }},
      {"other chunk size", [](R2SenderSealingKeyRecord& r) { r.chunk_size = 1; }},
      {"other transfer", [](R2SenderSealingKeyRecord& r) { r.transfer_id = "t-2"; }},
      {"other target", [](R2SenderSealingKeyRecord& r) { r.target_endpoint_id = "ep-c"; }},
      {"other receiver key",
       [](R2SenderSealingKeyRecord& r) { r.receiver_x25519_public_key += "x"; }},
  };
  for (const auto& [what, change] : changes) {
    R2SenderSealingKeyRecord r = matching_record();
    change(r);
    EXPECT_FALSE(sealing_key_record_matches(r, send)) << what;
  }
  // A send without a fingerprint or a chunk size cannot be compared, so even a complete record
  // must not match it.
  SealedSend bare = send;
  bare.context.fingerprint.reset();
  EXPECT_FALSE(sealing_key_record_matches(matching_record(), bare));
  bare = send;
  bare.context.chunk_size.reset();
  EXPECT_FALSE(sealing_key_record_matches(matching_record(), bare));
}

TEST(SealingKeyRecord, JournaledKeyNeedsThirtyTwoHexBytesAndAnEphemeralKey) {
  // Lengths count hex digits: 64 make 32 bytes, 63 leave half a byte and 66 make 33. The "g" case
  // has the right length but a character outside hex.
  const struct {
    std::string hex;
    std::string eph;
    bool usable;
  } cases[] = {
      {std::string(64, 'a'), "ZXBo", true},        {std::string(64, 'A'), "ZXBo", true},
      {std::string(63, 'a'), "ZXBo", false},       {std::string(66, 'a'), "ZXBo", false},
      {std::string(63, 'a') + "g", "ZXBo", false}, {std::string(64, 'a'), "", false},
  };
  for (const auto& c : cases) {
    R2SenderSealingKeyRecord r = matching_record();
    r.file_key_hex = c.hex;
    r.ephemeral_pub_b64 = c.eph;
    auto key = journaled_sealing_key(r);
    EXPECT_EQ(key.has_value(), c.usable) << c.hex << " " << c.eph;
    if (key) {
      EXPECT_EQ(key->key[0], 0xaa);
      EXPECT_EQ(key->ephemeral_pub, "ZXBo");
    }
  }
}

TEST(SealingKeyRecord, FreshKeyNeedsAReceiverKeyOfThirtyTwoBytes) {
  EXPECT_TRUE(fresh_sealing_key(receiver_public(), "t-1"));
  EXPECT_FALSE(fresh_sealing_key("not base64!", "t-1"));
  // This is valid base64 but decodes to five bytes, so it is the length that gets it refused.
  EXPECT_FALSE(fresh_sealing_key(base64_encode(std::string_view("short")), "t-1"));
}

TEST(SealingKeyJournal, WrittenOwnerOnlyReadBackAndRemoved) {
  testkit::TempDir config;
  const fs::path dir = sealing_keys_dir(config.path());
  const SealedSend send = current_send();
  auto key = fresh_sealing_key(send.receiver_key, send.transfer_id);
  ASSERT_TRUE(key);
  // The capture starts before the write, so a key logged while writing or reading would be found
  // at the end.
  testkit::LogCapture log;
  ASSERT_TRUE(write_sealing_key_journal(dir, send, *key));
  const fs::path file = sealing_key_journal_path(dir, "t-1");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A member the reader does not know (the backend's record of sealed chunks) is ignored.
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Two characters before the end is still inside the closing brace, so the text stays one JSON
  // object with a member more.
  text.insert(text.size() - 2, ",\n  \"sealedChunks\": {}");
  std::ofstream(file, std::ios::trunc) << text;
  auto record = read_sealing_key_journal(dir, "t-1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(sealing_key_record_matches(*record, send));
  auto back = journaled_sealing_key(*record);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, key->key);
  EXPECT_EQ(back->ephemeral_pub, key->ephemeral_pub);

  // Ids that a plain filter would merge keep files of their own; keys never reach the log.
  SealedSend other = send;
  other.transfer_id = "t/1";
  ASSERT_TRUE(write_sealing_key_journal(dir, other, *key));
  EXPECT_NE(sealing_key_journal_path(dir, "t/1"), file);
  EXPECT_EQ(read_sealing_key_journal(dir, "t-1")->transfer_id, "t-1");
  remove_sealing_key_journal(dir, "t-1");
  // The second removal finds no file and must stay quiet: the log holds one removal line, not two.
  remove_sealing_key_journal(dir, "t-1");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log.matching("[R2] Removed sealing-key journal").size(), 1u);
  EXPECT_TRUE(log.matching(record->file_key_hex).empty());
}

TEST(SealingKeyPlan, ProbeAndJournalDecideTheKey) {
  // A prefix of 0 drops the journal even when there is one and lets a fresh key resume; with no
  // prefix, or a nonzero one, reuse depends on the journal alone.
  const struct {
    std::optional<std::uint32_t> prefix;
    bool journal;
    bool reuse, remove_first, fresh_may_resume;
  } cases[] = {
      {std::nullopt, true, true, false, false},
      {std::nullopt, false, false, false, false},
      {0u, true, false, true, true},
      {0u, false, false, true, true},
      {7u, true, true, false, false},
      {7u, false, false, false, false},
  };
  for (const auto& c : cases) {
    const SealingKeyPlan plan = plan_sealing_key(c.prefix, c.journal);
    const std::string label =
        (c.prefix ? std::to_string(*c.prefix) : std::string("none")) + (c.journal ? "+j" : "");
    EXPECT_EQ(plan.reuse_journal, c.reuse) << label;
    EXPECT_EQ(plan.remove_first, c.remove_first) << label;
    EXPECT_EQ(plan.fresh_may_resume, c.fresh_may_resume) << label;
  }
}

}  // namespace
}  // namespace tarnbeck::tasks
