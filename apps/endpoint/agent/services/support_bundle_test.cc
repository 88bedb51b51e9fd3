#include "apps/endpoint/agent/services/support_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::services {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Reads a tar.gz back with the archive library's reader: names in order and contents.
std::vector<BundleEntry> read_tar_gz(const std::string& bytes) {
  std::vector<BundleEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    BundleEntry e{archive_entry_pathname(entry), {}};
    EXPECT_EQ(archive_entry_perm(entry), 0644);
    EXPECT_EQ(archive_entry_mtime(entry), 0);
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) e.contents.append(buf, n);
    out.push_back(std::move(e));
  }
  archive_read_free(a);
  return out;
}

TEST(Redaction, RulesMaskSecretsAndKeepTheRest) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"token ept_AbC123 sent", "token ept_<redacted> sent"},
      {"jwt eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl end", "jwt <jwt-redacted> end"},
      // The bearer rule masks the credential first, then the header rule the key and next word.
      {"Authorization: Bearer abc.def-ghi", "Authorization=<redacted> <redacted>"},
      {"password : hunter2 next", "password=<redacted> next"},
      {"API-KEY=abc Secret:xyz", "API-KEY=<redacted> Secret=<redacted>"},
      {"https://s3/b/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F1&X-Amz-Signature=f00d&x=1",
       "https://s3/b/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=<redacted>&X-Amz-Signature=<redacted>"
       "&x=1"},
      {"u?X-Amz-Security-Token=IQoJb3&y=2", "u?X-Amz-Security-Token=<redacted>"},
      {"db postgresql://user:pw@db.local:5432/app", "db postgres://<redacted>@db.local:5432/app"},
      {R"({"encryptionKey":"c2VjcmV0","size":3})", R"({"encryptionKey=<redacted>,"size":3})"},
      {"encryption_key=00ff11 ok", "encryption_key=<redacted> ok"},
      {"plain line\r\nsecond\n", "plain line\r\nsecond\n"},
      // Quoted JSON members: compact, spaced, with quotes and spaces in the value, and escaped
      // inside a logged text.
      {R"(body {"password":"hunter2","user":"ann"})",
       R"(body {"password=<redacted>,"user":"ann"})"},
      {R"({"endpoint_token":"ept_Ab12","id":"e1"})", R"({"endpoint_token=<redacted>,"id":"e1"})"},
      {R"({"userToken": "opaque-9f", "ok": true})", R"({"userToken=<redacted>, "ok": true})"},
      {R"({"secret": "two words \"and\" more", "n": 1})", R"({"secret=<redacted>, "n": 1})"},
      {R"(sent "{\"password\":\"hunter2\"}")", R"(sent "{\"password=<redacted>}")"},
      // An escaped value is masked to its closing escaped quote, spaces, escaped quotes and
      // escaped backslashes included; what follows it stays.
      {R"(sent "{\"password\":\"two words here\"}")", R"(sent "{\"password=<redacted>}")"},
      {R"(b "{\"secret\":\"a \\\"q\\\" b\",\"n\":1}")", R"(b "{\"secret=<redacted>,\"n\":1}")"},
      {R"(b "{\"pwd\":\"a\\\\\",\"n\":1}")", R"(b "{\"pwd=<redacted>,\"n\":1}")"},
      // Names of keys and codes, in their usual spellings.
      {R"({"secretKey":"x y","n":1})", R"({"secretKey=<redacted>,"n":1})"},
      {R"({"privateKey": "k1", "signing_key": "s t"})",
       R"({"privateKey=<redacted>, "signing_key=<redacted>})"},
      {"passphrase=open sesame", "passphrase=<redacted> sesame"},
      {R"(poll {\"device_code\":\"dc 9\"} deviceCode=dc9)",
       R"(poll {\"device_code=<redacted>} deviceCode=<redacted>)"},
      {"secret_key: abc private-key=def", "secret_key=<redacted> private-key=<redacted>"},
      // Cloud storage keys, and the session id in every form that carries it.
      {"aws_secret_access_key=wJalrXUtnFEMI/K7MDENG x", "aws_secret_access_key=<redacted> x"},
      {R"({"aws_secret_access_key":"wJalr XUt","region":"eu"})",
       R"({"aws_secret_access_key=<redacted>,"region":"eu"})"},
      {R"({"secretAccessKey": "k"})", R"({"secretAccessKey=<redacted>})"},
      {"Cookie: tarnbeck_sid=8c1f-77; theme=dark", "Cookie=<redacted> theme=dark"},
      {"cookie=theme=dark; tarnbeck_sid_9090=8c1f-77",
       "cookie=<redacted> tarnbeck_sid_9090=<redacted>"},
      {"sent tarnbeck_sid=8c1f-77; Path=/", "sent tarnbeck_sid=<redacted>; Path=/"},
      {"x-session-id: 8c1f-77 next", "x-session-id=<redacted> next"},
      {"X-Session-Secret: 00ff", "X-Session-Secret=<redacted>"},
      {R"({"sessionId":"8c1f-77","sessionSecret":"00ff"})",
       R"({"sessionId=<redacted>,"sessionSecret=<redacted>})"},
      {R"(answer {\"session_id\":\"8c1f\"})", R"(answer {\"session_id=<redacted>})"},
      // Near misses stay as they are.
      {R"({"tokens":3,"passwordHint":"x"})", R"({"tokens":3,"passwordHint":"x"})"},
      {R"({"signingKeyId":"k-1","status_code":200,"user_code":"AB-12","keyboard":"us"})",
       R"({"signingKeyId":"k-1","status_code":200,"user_code":"AB-12","keyboard":"us"})"},
      {"privateKeys=2 deviceCount=3 secrets_dir=/x", "privateKeys=2 deviceCount=3 secrets_dir=/x"},
      {"cookies=2 sessionIdle=5 session_ids=[] sid=Some(\"8c1f\")",
       "cookies=2 sessionIdle=5 session_ids=[] sid=Some(\"8c1f\")"},
  };
  for (const Row& row : rows) EXPECT_EQ(redact_log_text(row.in), row.want) << row.in;
}

TEST(Redaction, PrivateKeyLinesGoWithTheirLineEndings) {
  EXPECT_EQ(redact_log_text("a\r\n-----BEGIN PRIVATE KEY-----\r\nb\r\n"), "a\nb");
  EXPECT_EQ(redact_log_text("PRIVATE KEY only\n"), "");
  EXPECT_EQ(redact_log_text("x\n\nPRIVATE KEY\ny"), "x\n\ny");
  // The phrase is matched case-sensitively: other spellings keep their lines and line endings.
  EXPECT_EQ(redact_log_text("a private key\r\nb\n"), "a private key\r\nb\n");
}

TEST(Redaction, LongValuesAreMaskedAndALineTooLongToCheckIsWithheld) {
  // A quoted value of some thousand characters is already beyond the compiled matcher's stack.
  for (std::size_t n : {2000u, 200000u}) {
    SCOPED_TRACE(n);
    const std::string out = redact_log_text("a\npassword: \"" + std::string(n, 's') + "\" end\nb");
    EXPECT_EQ(out, "a\npassword=<redacted> end\nb");
  }
  // One beyond the interpreter's limits too: that line is withheld, the others stay redacted.
  const std::string plain(100000, 'p');
  const std::string text =
      "start token=abc123\npassword: \"" + std::string(8000000, 's') + "\"\n" + plain + "\nend";
  const std::string out = redact_log_text(text);
  EXPECT_EQ(out.find("sss"), std::string::npos) << "the quoted password reached the bundle";
  EXPECT_EQ(out, "start token=<redacted>\n" + std::string(kWithheldLine) + "\n" + plain + "\nend");
}

TEST(BundleMeta, SevenMembersInByteOrderWithoutSpaces) {
  const std::string meta = support_bundle_meta("ep-1", 1700000000);
  const auto keys = {"\"agent_build\"",
                     "\"agent_version\"",
                     "\"arch\":\"x86_64\"",
                     "\"collected_at_unix\":1700000000",
                     "\"endpoint_id\":\"ep-1\"",
                     "\"os\":\"linux\"",
                     "\"schema\":1}"};
  std::size_t at = 0;
  for (const char* key : keys) {
    const std::size_t found = meta.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << meta;
    at = found;
  }
  EXPECT_EQ(meta.find(' '), std::string::npos);
}

class BundleTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  SupportBundleOptions options_{20971520, 26214400, {}};
  fs::path anchor() const { return dir_ / "config.toml"; }
};

TEST_F(BundleTest, WithoutLogsOnlyMeta) {
  auto bundle = collect_support_bundle("ep-1", anchor(), options_);
  ASSERT_TRUE(bundle);
  auto entries = read_tar_gz(*bundle);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "meta.json");
}

TEST_F(BundleTest, LogsBesideTheAnchorAndFixedPathsSortedRedactedAndArchived) {
  write_file(dir_ / "tarnbeck.log", "agent X-Endpoint-Token: ept_Zz9\n");
  write_file(dir_ / "supervisor.log", "sup\n-----BEGIN RSA PRIVATE KEY-----\nend\n");
  fs::create_directories(dir_ / "var");
  write_file(dir_ / "var" / "system.log", "sys\n");
  options_.fixed_logs = {dir_ / "var" / "system.log", dir_ / "missing.log"};
  auto bundle = collect_support_bundle("ep-1", anchor(), options_);
  ASSERT_TRUE(bundle);
  auto entries = read_tar_gz(*bundle);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "meta.json");
  EXPECT_EQ(entries[1].name, "logs/supervisor.log");
  EXPECT_EQ(entries[1].contents, "sup\nend");
  EXPECT_EQ(entries[2].name, "logs/tarnbeck.log");
  EXPECT_EQ(entries[2].contents, "agent X-Endpoint-Token=<redacted>\n");
  EXPECT_EQ(entries[3].name, "logs/system.log");
}

TEST_F(BundleTest, LargeFileKeepsItsTailAfterTheFirstLineFeed) {
  std::string text = "first-partial-line\n";
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(dir_ / "supervisor.log", text);
  write_file(dir_ / "tarnbeck.log", "never read\n");
  options_.max_log_text_bytes = 50;
  auto entries = collect_bundle_entries("ep-1", anchor(), options_);
  ASSERT_EQ(entries.size(), 2u) << "the budget is used up before the second file";
  const std::string tail = text.substr(text.size() - 50);
  EXPECT_EQ(entries[1].contents, std::string(kTruncatedMarker) + tail.substr(tail.find('\n') + 1));
}

TEST_F(BundleTest, TailWithoutLineFeedGetsNoMarker) {
  write_file(dir_ / "supervisor.log", std::string(100, 'x'));
  options_.max_log_text_bytes = 10;
  auto entries = collect_bundle_entries("ep-1", anchor(), options_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].contents, std::string(10, 'x'));
}

TEST_F(BundleTest, OverTheCapIsAnError) {
  write_file(dir_ / "supervisor.log", "some text\n");
  options_.max_bundle_bytes = 20;
  auto bundle = collect_support_bundle("ep-1", anchor(), options_);
  ASSERT_FALSE(bundle);
  EXPECT_TRUE(bundle.error().message.starts_with("bundle ")) << bundle.error().message;
  EXPECT_TRUE(bundle.error().message.ends_with(" exceeds cap 20")) << bundle.error().message;
}

TEST_F(BundleTest, FileNameThatIsNotUtf8IsStoredAsLog) {
  const fs::path odd = dir_ / std::string("bad\xff.log");
  write_file(odd, "x\n");
  options_.fixed_logs = {odd};
  auto entries = collect_bundle_entries("ep-1", anchor(), options_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "logs/log");
}

// A log file that cannot be read is skipped with the system's own reason; the others are still
// collected. (The kernel refuses to read the process's memory file at its start.)
TEST_F(BundleTest, AnUnreadableLogIsSkippedWithTheSystemsReason) {
  write_file(dir_ / "tarnbeck.log", "agent\n");
  const fs::path unreadable = "/proc/self/mem";
  options_.fixed_logs = {unreadable};
  testkit::LogCapture log;
  auto entries = collect_bundle_entries("ep-1", anchor(), options_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "logs/tarnbeck.log");
  std::vector<std::string> skipped;
  for (const std::string& line : log.lines()) {
    if (line.find("[SupportLogs] skip") != std::string::npos) skipped.push_back(line);
  }
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].ends_with("[SupportLogs] skip /proc/self/mem: Input/output error"))
      << skipped[0];
}

}  // namespace
}  // namespace tarnbeck::agent::services
