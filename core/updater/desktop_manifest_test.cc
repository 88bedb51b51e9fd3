#include "core/updater/desktop_manifest.h"

#include <gtest/gtest.h>

#include "core/updater/agent_manifest.h"

namespace tarnbeck::updater {
namespace {

TEST(DesktopManifestTest, Addresses) {
  struct Case {
    const char* api;
    const char* manifest;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://api.tarnbeck.com//", "https://download.tarnbeck.com/downloads.json"},
           {"https://api-staging.tarnbeck.com",
            "https://download-staging.tarnbeck.com/downloads.json"},
           {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/downloads.json"}}) {
    EXPECT_EQ(downloads_manifest_url(download_base_url(c.api)), c.manifest) << c.api;
  }
  EXPECT_EQ(downloads_signature_url("http://h/"), "http://h/downloads.json.minisig");
  EXPECT_EQ(desktop_build_url("http://h", "/d/a.zip"), "http://h/d/a.zip");
  EXPECT_EQ(desktop_build_url("http://h", "d/a.zip"), "http://hd/a.zip");
  EXPECT_EQ(desktop_build_url("http://h", "https://cdn/a.zip"), "https://cdn/a.zip");
  EXPECT_EQ(desktop_build_url("http://h", "HTTPS://cdn/a.zip"), "http://hHTTPS://cdn/a.zip");
}

TEST(DesktopManifestTest, Reading) {
  Result<DownloadsManifest> full = parse_downloads_manifest(
      R"({"build":"b7","extra":1,"desktop":{"k":{"url":"/u","sha256":"ab","size":5,"x":0}}})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->build, "b7");
  EXPECT_EQ(full->desktop.at("k"), (DesktopBuild{"/u", "ab", 5}));

  Result<DownloadsManifest> bare = parse_downloads_manifest(R"({"build":"b"} )");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->desktop.empty());
  Result<DownloadsManifest> no_size =
      parse_downloads_manifest(R"({"build":"b","desktop":{"k":{"url":"/u","sha256":"ab"}}})");
  ASSERT_TRUE(no_size);
  EXPECT_EQ(no_size->desktop.at("k").size, 0u);

  for (const char* bad :
       {R"({"desktop":{}})", R"({"build":1})", R"({"build":"b"} x)",
        R"({"build":"b","desktop":{"k":{"url":"/u"}}})",
        R"({"build":"b","desktop":{"k":{"url":"/u","sha256":"ab","size":null}}})",
        R"({"build":"b","desktop":{"k":{"url":"/u","url":"/v","sha256":"ab"}}})", "[]"}) {
    EXPECT_FALSE(parse_downloads_manifest(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnbeck::updater
