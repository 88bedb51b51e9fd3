#include "apps/endpoint/agent/daemon/nas_discovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/cloud/test_support.h"
#include "core/config/config_store.h"
#include "core/config/share_store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using cloud::testing::run_sync;

// Held by shared pointer, so the callback writes to the same list that the test reads afterwards.
struct Registered {
  std::vector<std::vector<std::string>> calls;
};

// The parameters are taken by value, so they live in the coroutine's frame and stay valid until it
// runs.
asio::awaitable<void> note(std::shared_ptr<Registered> into, std::string id, std::string name,
                           std::string path) {
  into->calls.push_back({std::move(id), std::move(name), std::move(path)});
  co_return;
}

bool has(const testkit::LogCapture& log, std::string_view text) {
  return !log.matching(text).empty();
}

class NasDiscoveryTest : public cloud::testing::StandInTest {
 protected:
  // A NAS under |root_| with the folders of volume1, and a configuration holding one share.
  void make_nas(bool discover) {
    // This file is what lets |root_| pass for a Synology NAS; without it discovery would stop
    // before listing anything.
    fs::create_directories(root_.path() / "etc.defaults");
    std::ofstream(root_.path() / "etc.defaults/synoinfo.conf") << "unique=\"synology\"\n";
    // Five folders give three new shares: "@eaDir" is the system's own metadata folder and is not
    // listed, and "Existing" is shared already.
    for (const char* d : {"TarnBeck", "Photos", "Existing", "@eaDir", "tarnbeck2"}) {
      fs::create_directories(root_.path() / "volume1" / d);
    }
    config::EndpointConfig cfg;
    cfg.api_url = cloud().base_url();
    // Without |discover| the field is left unset, so the second test covers a configuration that
    // has no shares table.
    if (discover) cfg.shares = config::SharesConfig{false, true};
    // The path leaves out |root_| because it has to equal the text discovery reports; otherwise
    // "Existing" would be added as a fourth share.
    cfg.authorized_shares.push_back(
        config::new_authorized_share("share-old", "Existing", "/volume1/Existing"));
    ASSERT_TRUE(config::save_config(config_path(), cfg));
  }
  fs::path config_path() const { return dir_.path() / "config.toml"; }

  std::size_t discover() {
    NasDiscoveryParts parts{cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_t"),
                            "ep-nas",
                            config_path(),
                            root_.path(),
                            std::make_shared<BlockingPool>(1, 8),
                            [r = registered_](std::string id, std::string name, std::string path) {
                              return note(r, std::move(id), std::move(name), std::move(path));
                            }};
    auto shares = config::load_config(config_path())->authorized_shares;
    return run_sync(discover_nas_shares(std::move(parts), std::move(shares)));
  }

  // The configuration lives in a folder of its own, outside the tree that is scanned.
  testkit::TempDir dir_;
  testkit::TempDir root_;
  std::shared_ptr<Registered> registered_ = std::make_shared<Registered>();
};

TEST_F(NasDiscoveryTest, SharesNewTopLevelFoldersOnce) {
  make_nas(true);
  testkit::LogCapture log("tarnbeck=info");
  EXPECT_EQ(discover(), 3u);
  // Created in the cloud (the default flag by the whole name, any letter case), registered,
  // and recorded in the configuration.
  std::vector<nlohmann::json> bodies;
  for (const auto& r : requests()) {
    if (r["method"] == "POST" && r["path"] == "/api/shares") {
      bodies.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    }
  }
  ASSERT_EQ(bodies.size(), 3u);
  std::map<std::string, bool> is_default;
  // Keyed by name, so the check does not depend on the order in which the folders were listed; a
  // body without "isDefault" counts as false.
  for (const auto& b : bodies) {
    EXPECT_EQ(b["endpointId"], "ep-nas");
    EXPECT_EQ(b["totalBytes"], 0);
    is_default[b["name"]] = b.value("isDefault", false);
  }
  EXPECT_EQ(is_default, (std::map<std::string, bool>{
                            {"Photos", false}, {"TarnBeck", true}, {"tarnbeck2", false}}));
  EXPECT_EQ(registered_->calls.size(), 3u);
  const auto cfg = config::load_config(config_path());
  ASSERT_TRUE(cfg);
  // The share from make_nas plus the three new ones.
  ASSERT_EQ(cfg->authorized_shares.size(), 4u);
  // Entry 0 is "share-old" and new entries are appended, so entry i belongs to registration call i
  // - 1.
  EXPECT_EQ(cfg->authorized_shares[1].local_path, registered_->calls[0][2]);
  // Each new entry is authorised and matched with the cloud at once.
  for (std::size_t i = 1; i < cfg->authorized_shares.size(); ++i) {
    const config::AuthorizedShare& added = cfg->authorized_shares[i];
    EXPECT_EQ(added.id, registered_->calls[i - 1][0]);
    EXPECT_TRUE(added.last_synced_at) << added.name;
  }
  EXPECT_TRUE(has(log, "[NAS Auto-Discovery] Added 3 new shares (total discovered: 4)"));

  // Everything shared now: nothing more to add.
  EXPECT_EQ(discover(), 0u);
  EXPECT_TRUE(has(log,
                  "[NAS Auto-Discovery] No new folders to add (4 discovered, all already "
                  "shared)"));
}

TEST_F(NasDiscoveryTest, DoesNothingUnlessTheConfigurationAsks) {
  make_nas(false);
  // The same filter as in the test above, where the discovery lines do show up, so finding none
  // here means none was written.
  testkit::LogCapture log("tarnbeck=info");
  EXPECT_EQ(discover(), 0u);
  EXPECT_TRUE(registered_->calls.empty());
  EXPECT_FALSE(has(log, "NAS Auto-Discovery"));
}

}  // namespace
}  // namespace tarnbeck::agent
