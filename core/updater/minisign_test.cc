#include "core/updater/minisign.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"

namespace tarnbeck::updater {
namespace {

// Made with the Minisign tool and the test key pair under testing/keys.
constexpr char kMinisignPublicKey[] = "RWQLdRvK2wYkZbciqOPVs2WyshUuvZEsIIKfCHacTG9W7EAP+wINUUfB";
constexpr char kMinisignMessage[] = "signed message\n";
constexpr char kPrehashed[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUQLdRvK2wYkZc5Ca4ORJSrVLX0C1UoT9yRY0hPDsh8fsCuaAonV12dV/o0fJ4f9ZkBG/W0SY/aqnp2LWAtvcztd61D4J/"
    "kfpwY=\n"
    "trusted comment: test prehashed\n"
    "G+8Y8HrNpmlXNO4/mLIyqaJWtOQcJlGlipN+BmPQsdpkcq/TREfv7H69huAHE7CgiilXWkbcGCy3pJ+vdMkGDg==\n";
constexpr char kLegacy[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWQLdRvK2wYkZU9WVjs5mDLNlOjkDl37bLUZk+zfxEx8+ZDG7JkuQAmMpms7l2LhDceI+"
    "TCe0uV4aZfRzUOlBwarf8lEJXLV"
    "4A0=\n"
    "trusted comment: test legacy\n"
    "9c86pyJFqZtWDzGxV3q2x8AwM8VzGy73wIEM2Vf59INc3lUfjzbPyTFXOQp7sDGqlr54L9yYITCacN/WZLbsCA==\n";

std::string replace(std::string s, std::string_view from, std::string_view to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(MinisignTest, VerifiesBothKindsAndRefusesTampering) {
  const MinisignPublicKey key = MinisignPublicKey::parse(kMinisignPublicKey).value();
  struct Case {
    const char* name;
    std::string sig;
    std::string data;
    bool parses;
    bool verifies;
  };
  const std::vector<Case> cases = {
      {"prehashed", kPrehashed, kMinisignMessage, true, true},
      {"legacy", kLegacy, kMinisignMessage, true, true},
      {"prehashed, other data", kPrehashed, "signed message!\n", true, false},
      {"legacy, other data", kLegacy, "", true, false},
      {"trusted comment changed",
       replace(kLegacy, "trusted comment: test legacy", "trusted comment: test legacz"),
       kMinisignMessage, true, false},
      {"key id changed", replace(kLegacy, "RWQLdRvK2wYk", "RWQLdRvK2wYl"), kMinisignMessage, true,
       false},
      {"three lines", replace(kLegacy, "trusted comment: test legacy\n", ""), kMinisignMessage,
       false, false},
      {"not base64", replace(kLegacy, "RWQL", "RW*L"), kMinisignMessage, false, false},
      {"empty", "", kMinisignMessage, false, false},
  };
  for (const Case& c : cases) {
    Result<MinisignSignature> sig = MinisignSignature::parse(c.sig);
    ASSERT_EQ(sig.has_value(), c.parses) << c.name;
    if (!sig) continue;
    EXPECT_EQ(verify_minisign(key, *sig, as_bytes(c.data)).has_value(), c.verifies) << c.name;
  }
  EXPECT_TRUE(MinisignSignature::parse(kPrehashed)->prehashed);
  EXPECT_FALSE(MinisignSignature::parse(kLegacy)->prehashed);
}

TEST(MinisignTest, PublicKeyForms) {
  EXPECT_TRUE(MinisignPublicKey::parse(kMinisignPublicKey));
  EXPECT_TRUE(
      MinisignPublicKey::parse(std::string("untrusted comment: k\n") + kMinisignPublicKey + "\n"));
  EXPECT_FALSE(MinisignPublicKey::parse(""));
  EXPECT_FALSE(MinisignPublicKey::parse("RWQLdRvK2wYk"));
  EXPECT_FALSE(MinisignPublicKey::parse(std::string(kMinisignPublicKey).replace(0, 2, "RU")))
      << "unknown algorithm";
}

}  // namespace
}  // namespace tarnbeck::updater
