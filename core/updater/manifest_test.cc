#include "core/updater/manifest.h"

#include <gtest/gtest.h>

namespace tarnbeck::updater {
namespace {

TEST(UiManifestTest, ReadsAndRefuses) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"full", R"({"build":"b","sha256":"ab","size":5,"commitDate":"2026-01-01"})", true},
      {"no commit date, any order", R"({"size":5,"sha256":"ab","build":"b"})", true},
      {"extra member", R"({"build":"b","sha256":"ab","size":5,"x":[1]})", true},
      {"no size", R"({"build":"b","sha256":"ab"})", false},
      {"negative size", R"({"build":"b","sha256":"ab","size":-1})", false},
      {"fractional size", R"({"build":"b","sha256":"ab","size":1.5})", false},
      {"string size", R"({"build":"b","sha256":"ab","size":"5"})", false},
      {"no sha256", R"({"build":"b","size":5})", false},
      {"build not a string", R"({"build":1,"sha256":"ab","size":5})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec::read<UiManifest>(c.json).has_value(), c.ok) << c.name;
  }
  Result<UiManifest> m = codec::read<UiManifest>(cases[1].json);
  ASSERT_TRUE(m);
  EXPECT_EQ(codec::write(*m), R"({"build":"b","sha256":"ab","size":5,"commitDate":""})");
}

TEST(UiDownloadProgressTest, WritesFailedAndErrorOnlyWhenSet) {
  UiDownloadProgress p{"b", 10, 20, false, std::nullopt};
  EXPECT_EQ(codec::write(p), R"({"build":"b","downloaded":10,"total":20})");
  p = UiDownloadProgress{"", 0, 0, true, "Could not reach cloud: x"};
  EXPECT_EQ(
      codec::write(p),
      R"({"build":"","downloaded":0,"total":0,"failed":true,"error":"Could not reach cloud: x"})");
}

TEST(PlatformBuildTest, SizeIsRequired) {
  EXPECT_TRUE(codec::read<PlatformBuild>(R"({"url":"u","sha256":"s","size":1})"));
  EXPECT_FALSE(codec::read<PlatformBuild>(R"({"url":"u","sha256":"s"})"));
}

TEST(PlatformKeyTest, CandidatesAndChoice) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Env env;
    std::string builtin;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", {}, "x86_64-unknown-linux-gnu", {"x86_64-unknown-linux-gnu"}},
      {"override equal to built-in collapses",
       {{"TARNBECK_AGENT_PLATFORM_KEY", "x86_64-pc-windows-gnu"}},
       "x86_64-pc-windows-gnu",
       {"x86_64-pc-windows-gnu"}},
      {"override and variant, trimmed",
       {{"TARNBECK_AGENT_PLATFORM_KEY", " k "}, {"TARNBECK_AGENT_VARIANT", " musl\n"}},
       "x86_64-unknown-linux-gnu",
       {"k", "x86_64-unknown-linux-gnu+musl", "x86_64-unknown-linux-gnu"}},
      {"blank values are ignored",
       {{"TARNBECK_AGENT_PLATFORM_KEY", "  "}, {"TARNBECK_AGENT_VARIANT", ""}},
       "b",
       {"b"}},
      {"msvc alias",
       {},
       "x86_64-pc-windows-msvc",
       {"x86_64-pc-windows-msvc", "x86_64-pc-windows-gnu"}},
      {"arm msvc alias",
       {},
       "aarch64-pc-windows-msvc",
       {"aarch64-pc-windows-msvc", "aarch64-pc-windows-gnullvm"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_key_candidates(config::env_from_map(c.env), c.builtin), c.want) << c.name;
  }

  UpdateManifest m;
  m.platforms["x86_64-pc-windows-gnu"] = PlatformBuild{"gnu", "s", 1};
  m.platforms["k"] = PlatformBuild{"k", "s", 2};
  const config::EnvLookup none = config::env_from_map({});
  EXPECT_EQ(select_platform_build(m, none, "x86_64-pc-windows-msvc")->url, "gnu");
  EXPECT_EQ(select_platform_build(m, config::env_from_map({{"TARNBECK_AGENT_PLATFORM_KEY", "k"}}),
                                  "x86_64-pc-windows-msvc")
                ->url,
            "k");
  EXPECT_EQ(select_platform_build(m, none, "riscv64"), std::nullopt);
  EXPECT_EQ(select_platform_build(UpdateManifest{}, none, "k"), std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::updater
