#include "core/updater/agent_manifest.h"

#include <gtest/gtest.h>

namespace tarnbeck::updater {
namespace {

// A signature of kMessage made with the Minisign tool and the test key pair under testing/keys.
constexpr char kPublicKey[] = "RWQLdRvK2wYkZbciqOPVs2WyshUuvZEsIIKfCHacTG9W7EAP+wINUUfB";
constexpr char kMessage[] = "signed message\n";
constexpr char kSignature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUQLdRvK2wYkZc5Ca4ORJSrVLX0C1UoT9yRY0hPDsh8fsCuaAonV12dV/o0fJ4f9ZkBG/W0SY/aqnp2LWAtvcztd61D4J/"
    "kfpwY=\n"
    "trusted comment: test prehashed\n"
    "G+8Y8HrNpmlXNO4/mLIyqaJWtOQcJlGlipN+BmPQsdpkcq/TREfv7H69huAHE7CgiilXWkbcGCy3pJ+vdMkGDg==\n";
// Another valid key (different id).
constexpr char kOtherKey[] = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

TEST(AgentManifestTest, SignatureIsRequiredAndMustMatch) {
  EXPECT_TRUE(verify_agent_manifest(kMessage, kSignature, kPublicKey));
  struct Case {
    const char* name;
    std::string manifest, signature, key, want;
  };
  const std::vector<Case> cases = {
      {"changed after signing", "signed message!\n", kSignature, kPublicKey,
       "signature does not match manifest: "},
      {"another key", kMessage, kSignature, kOtherKey, "signature does not match manifest: "},
      {"empty signature (missing file)", kMessage, "", kPublicKey, "malformed manifest signature"},
      {"garbage signature", kMessage, "404 page not found", kPublicKey,
       "malformed manifest signature"},
      {"no built-in key", kMessage, kSignature, "", "invalid embedded release public key"},
  };
  for (const Case& c : cases) {
    Result<void> r = verify_agent_manifest(c.manifest, c.signature, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
  }
}

TEST(AgentManifestTest, ReadsBothFormsAndRefusesOthers) {
  const char* platforms = R"("platforms":{"k":{"url":"a.zip","sha256":"ab","size":3,"x":1}})";
  Result<UpdateManifest> current = parse_agent_manifest(
      std::string(R"({"schema_version":1,"build":"B1","other":true,)") + platforms + "}");
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->build, "B1");
  EXPECT_EQ(current->commit, "");
  EXPECT_EQ(current->platforms.at("k"), (PlatformBuild{"a.zip", "ab", 3}));

  Result<UpdateManifest> legacy = parse_agent_manifest(
      std::string(R"({"schema_version":2,"version":"V","released_at":"2025",)") + platforms + "}");
  ASSERT_TRUE(legacy) << legacy.error().message;
  EXPECT_EQ(legacy->build, "V");
  EXPECT_EQ(legacy->commit_date, "2025");
  EXPECT_EQ(legacy->schema_version, 2u);

  Result<UpdateManifest> neither = parse_agent_manifest(R"({"schema_version":1,"build":"B"})");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message,
            "data did not match any variant of untagged enum UpdateManifestCompat");
  EXPECT_FALSE(parse_agent_manifest("{"));

  // The manifest, its older form and each platform entry are objects: the same values given
  // as arrays in member order are refused.
  for (const char* text : {
           R"([1,"B1","","",{"k":{"url":"a.zip","sha256":"ab","size":3}}])",
           R"([2,"V","2025",{"k":{"url":"a.zip","sha256":"ab","size":3}}])",
           R"({"schema_version":1,"build":"B1","platforms":{"k":["a.zip","ab",3]}})",
           R"({"schema_version":2,"version":"V","platforms":{"k":["a.zip","ab",3]}})",
       }) {
    EXPECT_FALSE(parse_agent_manifest(text)) << text;
  }
}

TEST(AgentManifestTest, AddressesAndBuildUrls) {
  EXPECT_EQ(download_base_url("https://api.example.com/"), "https://download.example.com");
  EXPECT_EQ(download_base_url("https://api-eu.example.com"), "https://download-eu.example.com");
  EXPECT_EQ(download_base_url("http://127.0.0.1:9000///"), "http://127.0.0.1:9000");
  EXPECT_EQ(agent_manifest_url("https://d.x///"), "https://d.x/binaries.json");
  EXPECT_EQ(agent_signature_url("https://d.x"), "https://d.x/binaries.json.minisig");

  struct Case {
    const char* base;
    const char* url;
    std::optional<std::string> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https://d.x/", "a/b.zip", "https://d.x/binaries/a/b.zip"},
      {"https://d.x", "/b.zip", "https://d.x/binaries//b.zip"},
      {"https://d.x", "https://cdn.y/b.zip", "https://cdn.y/b.zip"},
      {"https://d.x", "HTTPS://cdn.y/b.zip", "https://d.x/binaries/HTTPS://cdn.y/b.zip"},
      {"https://d.x", "http://cdn.y/b.zip", std::nullopt},
      {"http://127.0.0.1:8080", "b.zip", "http://127.0.0.1:8080/binaries/b.zip"},
      {"https://d.x", "http://localhost:1/b.zip", "http://localhost:1/b.zip"},
      {"http://d.x", "b.zip", std::nullopt},
      {"https://d.x", "ftp://y/b", "https://d.x/binaries/ftp://y/b"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = resolve_binary_url(c.base, c.url);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.url;
  }
}

TEST(AgentManifestTest, PlatformKeysAndSelection) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::filesystem::path> program;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "/usr/bin/tarnbeck", {"b"}},
      {"override cleaned", {{"TARNBECK_AGENT_PLATFORM_KEY", "  +k  "}}, std::nullopt, {"k", "b"}},
      {"override of only + or blanks", {{"TARNBECK_AGENT_PLATFORM_KEY", " + "}}, {}, {"b"}},
      {"override equal to built-in", {{"TARNBECK_AGENT_PLATFORM_KEY", "b"}}, {}, {"b"}},
      {"variant", {{"TARNBECK_AGENT_VARIANT", "+v"}}, {}, {"b+v", "b"}},
      {"nas path", {}, "/volume1/var/packages/TarnBeck/target/tarnbeck", {"b+nas", "b"}},
      {"variant beats nas",
       {{"TARNBECK_AGENT_VARIANT", "v"}},
       "/var/packages/TarnBeck/tarnbeck",
       {"b+v", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_platform_keys(config::env_from_map(c.env), "b", c.program), c.want) << c.name;
  }
  UpdateManifest m;
  m.platforms["b"] = PlatformBuild{"plain", "s", 1};
  m.platforms["b+v"] = PlatformBuild{"variant", "s", 1};
  EXPECT_EQ(select_agent_build(m, {"b+v", "b"})->url, "variant");
  EXPECT_EQ(select_agent_build(m, {"b"})->url, "plain");
  EXPECT_EQ(select_agent_build(m, {"B"}), std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::updater
