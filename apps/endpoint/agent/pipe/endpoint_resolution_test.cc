#include "apps/endpoint/agent/pipe/endpoint_resolution.h"

#include <gtest/gtest.h>

#include "apps/endpoint/agent/pipe/nat_peer_connector.h"
#include "core/peer/identity_key.h"
#include "testing/run_sync.h"

namespace tarnbeck::agent::pipe {
namespace {

cloud::Endpoint endpoint(std::string id, std::string name) {
  cloud::Endpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  return e;
}

cloud::Share share(std::string name) {
  cloud::Share s;
  s.name = std::move(name);
  return s;
}

TEST(EndpointResolution, EndpointNamesIgnoreCaseShareNamesAreExact) {
  std::vector<cloud::Endpoint> peers = {endpoint("1", "laptop"), endpoint("2", "NAS"),
                                        endpoint("3", "nas"), endpoint("4", "nas2")};
  struct Case {
    std::string name;
    std::optional<std::string> id;
  };
  for (const auto& c : std::vector<Case>{{"nas", "2"},
                                         {"NAS", "2"},
                                         {"Laptop", "1"},
                                         {"na", std::nullopt},
                                         {"nas22", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto found = find_endpoint_by_name(peers, c.name);
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (found) {
      EXPECT_EQ(found->id, *c.id);
    }
  }
  // A destination share is named exactly: case matters, unlike for the endpoint.
  std::vector<cloud::Share> shares = {share("Media"), share("media"), share("docs")};
  EXPECT_EQ(find_share_by_name(shares, "media")->name, "media");
  EXPECT_EQ(find_share_by_name(shares, "Media")->name, "Media");
  EXPECT_FALSE(find_share_by_name(shares, "DOCS"));
  EXPECT_FALSE(find_share_by_name(shares, "doc"));
}

// The destination share from the cloud's answer: a refusal fails with the cloud's reason, an
// answer without a list is an empty list, an honest list gives the share.
TEST(EndpointResolution, DestinationShareFromTheCloudsAnswer) {
  using Listed = codec::ApiResponse<std::vector<cloud::Share>>;
  const std::vector<cloud::Share> two = {share("Media"), share("docs")};
  struct Case {
    Listed listed;
    std::string share;
    std::string want;  // the share's name, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {{false, std::nullopt, "endpoint is revoked", std::nullopt},
       "docs",
       "endpoint is revoked",
       false},
      {{false, std::nullopt, "endpoint is revoked", std::nullopt},
       "",
       "endpoint is revoked",
       false},
      {{false, std::nullopt, std::nullopt, std::nullopt}, "", "Unknown error", false},
      {{true, std::nullopt, std::nullopt, std::nullopt},
       "docs",
       "Share 'docs' not found on endpoint 'nas'",
       false},
      {{true, std::nullopt, std::nullopt, std::nullopt}, "", "Endpoint 'nas' has no shares", false},
      {{true, two, std::nullopt, std::nullopt},
       "Docs",
       "Share 'Docs' not found on endpoint 'nas'",
       false},
      {{true, two, std::nullopt, std::nullopt}, "docs", "docs", true},
      {{true, two, std::nullopt, std::nullopt}, "", "Media", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = destination_share(c.listed, c.share, "nas");
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(got ? got->name : got.error(), c.want);
  }
}

TEST(EndpointResolution, AddressListTexts) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> want;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"[]", std::vector<std::string>{}},
      {"not json", std::vector<std::string>{}},
      {"{\"a\":1}", std::vector<std::string>{}},
      {"[\"/ip4/10.0.0.1/tcp/4001\"] trailing", std::vector<std::string>{}},
      {"[\"/ip4/10.0.0.1/tcp/4001\", \"garbage\", \"/ip4/10.0.0.2/udp/5/quic-v1\"]  \n",
       std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001", "/ip4/10.0.0.2/udp/5/quic-v1"}},
      // Not a list of texts: nothing of it is used.
      {"[\"/ip4/10.0.0.1/tcp/4001\", 7]", std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    auto got = parse_endpoint_addresses(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(a.to_string());
    EXPECT_EQ(texts, *c.want);
  }
}

TEST(EndpointResolution, ErrorTexts) {
  EXPECT_EQ(endpoint_not_found_error("nas").message, "Endpoint 'nas' not found");
  EXPECT_EQ(endpoint_without_peer_id_error("nas").message,
            "Endpoint 'nas' has no peer ID (not running P2P)");
  auto bad = parse_peer_id("not-a-peer");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid peer ID: ")) << bad.error().message;
  auto id = p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
  auto good = parse_peer_id(id.to_base58());
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, id);
}

// The connector hands the coordinator's failure on as its text form, stage and code included.
TEST(NatPeerConnector, FailureCarriesStageAndCode) {
  boost::asio::io_context io;
  nat::NatCoordinatorOptions options;
  options.local_endpoint_id = "ep-a";
  options.env = config::env_from_map({{"TARNBECK_FORCE_PUNCH_FAIL", "1"}});
  auto coordinator = nat::NatCoordinator::new_nat_coordinator(io.get_executor(), p2p::TarnNode(),
                                                              nullptr, std::move(options));
  NatPeerConnector connector(coordinator);
  auto peer = p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
  auto got = testkit::run_sync(
      connector.connect_peer(endpoint("2", "nas"), peer, {}, std::chrono::seconds(20)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "forced by TARNBECK_FORCE_PUNCH_FAIL (drill) (stage=punch_quic, "
            "code=quic_hole_punch_timeout)");
}

}  // namespace
}  // namespace tarnbeck::agent::pipe
