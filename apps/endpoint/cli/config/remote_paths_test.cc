#include "apps/endpoint/cli/config/remote_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

namespace fs = std::filesystem;

TEST(ParseRemotePath, SplitsTrimsAndRefuses) {
  struct Case {
    const char* text;
    RemotePath parts;
  };
  const Case good[] = {
      {"nas:photos/2024/a.jpg", {"nas", "photos", "2024/a.jpg"}},
      {"nas:photos", {"nas", "photos", ""}},
      {"nas: photos/ /a/b/", {"nas", "photos", "a/b"}},
      {"ab:x", {"ab", "x", ""}},
  };
  for (const auto& c : good) EXPECT_EQ(parse_remote_path(c.text).value(), c.parts) << c.text;
  EXPECT_EQ(parse_remote_path("C:\\file").error().message,
            "Expected <endpoint>:<share>/<path>, got 'C:\\file'");
  EXPECT_EQ(parse_remote_path(":photos/x").error().message,
            "Expected <endpoint>:<share>/<path>, got ':photos/x'");
  EXPECT_EQ(parse_remote_path("nas:").error().message,
            "Expected <endpoint>:<share>/<path>, got 'nas:'");
  EXPECT_EQ(parse_remote_path("nas:/x").error().message, "Missing share name in 'nas:/x'");
}

TEST(IsRemoteSpec, ColonAtByteTwoOrLater) {
  EXPECT_FALSE(is_remote_spec("C:\\Users\\me\\file.txt"));
  EXPECT_TRUE(is_remote_spec("nas:photos/2024"));
  EXPECT_FALSE(is_remote_spec(":photos/2024"));
  EXPECT_TRUE(is_remote_spec("ab:x"));
  EXPECT_FALSE(is_remote_spec("report.pdf"));
  EXPECT_TRUE(is_retired_uri("endpoint://"));
  EXPECT_FALSE(is_retired_uri("endpoint:/"));
  EXPECT_FALSE(is_retired_uri("ENDPOINT://pc1/docs"));
}

class SharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data" / "Photos");
    fs::create_directories(dir_ / "data2");
    data_ = fs::canonical(dir_ / "data");
    write_config(
        "endpoint_name = \"boxa\"\n[[authorized_shares]]\nname = \"docs\"\nlocal_path = \"" +
        data_.string() + "\"\n[[authorized_shares]]\nname = \"photos\"\nlocal_path = \"" +
        (data_ / "Photos").string() + "\"\nextra = 1\n");
  }
  void write_config(const std::string& text) { std::ofstream(config()) << text; }
  fs::path config() const { return dir_ / "config.toml"; }
  testkit::TempDir dir_;
  fs::path data_;
};

TEST_F(SharesTest, LocalPathsMapToTheLongestShare) {
  const std::string d = data_.string();
  EXPECT_EQ(resolve_local_destination(d + "/Photos/2024/new.jpg", config()).value(),
            "boxa:photos/2024/new.jpg");
  EXPECT_EQ(resolve_local_destination(d + "/readme.txt", config()).value(), "boxa:docs/readme.txt");
  EXPECT_EQ(resolve_local_destination(d, config()).value(), "boxa:docs/");
  EXPECT_EQ(resolve_local_destination(d + "/", config()).value(), "boxa:docs//");
  EXPECT_EQ(share_ref_for_local_path(d + "/Photos/x/", config()), "boxa:photos/x/");
  // A name that is not UTF-8 comes out with U+FFFD in its place, as text a request can carry.
  EXPECT_EQ(resolve_local_destination(d + "/Photos/a\xff\xfe.jpg", config()).value(),
            "boxa:photos/a\xEF\xBF\xBD\xEF\xBF\xBD.jpg");
  fs::create_directory(data_ / "r\xe9sum\xe9");
  EXPECT_EQ(share_ref_for_local_path(d + "/r\xe9sum\xe9/", config()),
            "boxa:docs/r\xEF\xBF\xBDsum\xEF\xBF\xBD/");
  // Whole components: data2 does not lie under data.
  EXPECT_EQ(share_ref_for_local_path((dir_ / "data2" / "f").string(), config()), std::nullopt);
  auto outside = resolve_local_destination((dir_ / "data2").string(), config());
  EXPECT_EQ(outside.error().message,
            "Local path '" + (dir_ / "data2").string() +
                "' is not under any share configured on this machine.\nConfigured shares:\n"
                "  docs \xE2\x86\x92 " +
                d + "\n  photos \xE2\x86\x92 " + d +
                "/Photos\nEither use a path under one of those shares, or target "
                "<other-endpoint>:<share>/<path>.");
  // A link into a share is resolved first.
  fs::create_directory_symlink(data_ / "Photos", dir_ / "link");
  EXPECT_EQ(share_ref_for_local_path((dir_ / "link" / "a.jpg").string(), config()),
            "boxa:photos/a.jpg");
  // ... also for a folder that does not exist yet, typed with a trailing "/".
  EXPECT_EQ(share_ref_for_local_path((dir_ / "link" / "new/").string(), config()),
            "boxa:photos/new/");
}

// The share list written inline: an entry of two strings (name, folder) or an inline table.
TEST_F(SharesTest, InlineShareEntriesMapToo) {
  const std::string d = data_.string();
  write_config("endpoint_name = \"boxa\"\nauthorized_shares = [[\"docs\", \"" + d +
               "\"], {name = \"photos\", local_path = \"" + d + "/Photos\", id = 7}]\n");
  EXPECT_EQ(resolve_local_destination(d + "/Photos/a.jpg", config()).value(), "boxa:photos/a.jpg");
  EXPECT_EQ(share_ref_for_local_path(d + "/r.txt", config()), "boxa:docs/r.txt");
  // A single string is no share entry: the list is unreadable, the endpoint name still is not.
  write_config("endpoint_name = \"boxa\"\nauthorized_shares = [\"docs\"]\n");
  EXPECT_EQ(share_ref_for_local_path(d + "/r.txt", config()), std::nullopt);
  EXPECT_TRUE(resolve_local_destination(d + "/r.txt", config())
                  .error()
                  .message.starts_with("Config parse error: "));
  EXPECT_EQ(resolve_local_share_ref(":docs/r.txt", config()).value(), "boxa:docs/r.txt");
}

TEST_F(SharesTest, ConfigurationProblems) {
  EXPECT_EQ(resolve_local_share_ref(":docs/a", config()).value(), "boxa:docs/a");
  EXPECT_EQ(resolve_local_share_ref(":", config()).value(), "boxa:");
  EXPECT_EQ(resolve_local_share_ref("C:x", config()).value(), "C:x");

  write_config("[[authorized_shares]]\nname = \"docs\"\nlocal_path = \"/x\"\n");
  EXPECT_EQ(resolve_local_destination("/x/a", config()).error().message,
            "This machine isn't registered as an endpoint (no endpoint_name in config.toml). Run "
            "`tarnbeck pair` first, or target the destination as <name>:<share>/<path>.");
  EXPECT_EQ(resolve_local_share_ref(":docs/a", config()).error().message,
            "':docs/a' refers to a share on this endpoint, but this machine isn't registered as "
            "an endpoint (no endpoint_name in config). Run `tarnbeck pair`, or use the "
            "<name>:<share>/<path> form.");

  write_config("endpoint_name = \"boxa\"\n");
  EXPECT_TRUE(resolve_local_destination("/x/a", config())
                  .error()
                  .message.starts_with("Local path '/x/a' is not covered by any share, and this "
                                       "machine has none configured."));

  // One entry without local_path spoils the whole share list, not the endpoint name.
  write_config("endpoint_name = \"boxa\"\n[[authorized_shares]]\nname = \"docs\"\n");
  EXPECT_EQ(share_ref_for_local_path("/", config()), std::nullopt);
  EXPECT_TRUE(resolve_local_destination("/x", config())
                  .error()
                  .message.starts_with("Config parse error: "));
  EXPECT_EQ(resolve_local_share_ref(":d", config()).value(), "boxa:d");

  // A file that is not UTF-8 reads as a missing one does; a byte-order mark is no fault.
  write_config(
      "\xEF\xBB\xBF"
      "endpoint_name = \"boxa\"\n");
  EXPECT_EQ(resolve_local_share_ref(":d", config()).value(), "boxa:d");
  const auto reads_as_no_config = [&] {
    EXPECT_TRUE(resolve_local_destination("/x", config())
                    .error()
                    .message.starts_with(
                        "Local path '/x' is not a remote URI and this machine has no config at "));
    EXPECT_FALSE(resolve_local_share_ref(":d", config()).has_value());
  };
  write_config("endpoint_name = \"b\xFFx\"\n");
  reads_as_no_config();
  fs::remove(config());
  reads_as_no_config();
}

TEST(CanonicalizeLenient, KeepsMissingNamesOrGivesUp) {
  testkit::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  EXPECT_EQ(canonicalize_lenient(dir / "a" / "b.txt"), base / "a" / "b.txt");
  EXPECT_EQ(canonicalize_lenient("no-such-dir/x"), fs::path("no-such-dir/x"));
  EXPECT_EQ(canonicalize_lenient(dir / "a" / ".."), dir / "a" / "..");
  // A missing folder typed with a trailing separator is rebuilt like one typed without it.
  EXPECT_EQ(canonicalize_lenient(dir / "a" / "new/"), base / "a" / "new");
  EXPECT_EQ(canonicalize_lenient(dir.path().string() + "/a/new//"), base / "a" / "new");
}

}  // namespace
}  // namespace tarnbeck::cli
