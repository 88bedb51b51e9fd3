// The local web server's test fixture: a paired configuration in a scratch folder and the
// service built on it, with a request helper.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <cctype>
#include <cmath>
#include <fstream>

#include "apps/endpoint/agent/daemon/local_web_server.h"
#include "apps/endpoint/agent/daemon/update_notice.h"
#include "apps/endpoint/agent/web/device_registration.h"
#include "apps/endpoint/agent/web/http_server.h"
#include "core/base/base64.h"
#include "core/base/version.h"
#include "core/cloud/api_client.h"
#include "core/config/config_store.h"
#include "core/config/machine_facts.h"
#include "core/crypto/endpoint_keys.h"
#include "core/sync/engine/activity_tracker.h"
#include "core/transfer/common/progress_sink.h"
#include "platform/files.h"
#include "testing/cloud_stand_in.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::testsupport {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

inline constexpr char kToken[] = "ept-secret-token-1";

class LocalWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { pair(kToken); }

  void pair(std::optional<std::string> token) {
    auto cfg = config::default_endpoint_config();
    cfg.api_url = "https://api.example.test/";
    cfg.endpoint_id = "ep-1";
    cfg.endpoint_name = "box";
    cfg.endpoint_token = std::move(token);
    ASSERT_TRUE(config::save_config(dir_ / "config.toml", cfg));
  }

  web::Service service() {
    auto ctx = std::make_shared<pipe::DaemonApiState>();
    ctx->api_url = "https://api.example.test/";
    ctx->config_path = dir_ / "config.toml";
    ctx->ui_dir = dir_ / "ui";
    ctx->pending_update_path = dir_ / "pending-update.json";
    ctx->update_slots_dir = dir_ / "bin";
    ctx->draining_for_update = draining_;
    ctx->cloud_standing->set(std::nullopt, "ep-1");
    sessions_ = web::SessionStore::new_session_store(dir_ / "sessions.json");
    state_ = std::make_shared<WebServerState>(ctx, sessions_, "ep-1");
    return build_router(state_, {});
  }

  // A new session's id; its secret is kept in secrets_, the way a page on another machine keeps
  // it.
  std::string new_session() {
    auto session = testkit::run_sync(sessions_->create_session("u", "u@example.test"));
    EXPECT_TRUE(session);
    if (!session) return std::string();
    secrets_[session->id] = session->secret;
    return session->id;
  }

  // As a page on another machine does: a request that names a session of new_session() carries
  // its secret, unless the test set the secret header itself.
  void add_secret(web::Request& request) const {
    if (request.find(web::kSessionSecretHeader) != request.end()) return;
    const auto id = web::session_id_from_headers(request);
    if (!id) return;
    if (auto it = secrets_.find(*id); it != secrets_.end()) {
      request.set(web::kSessionSecretHeader, it->second);
    }
  }

  web::Response call(web::Service& svc, http::verb method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string peer = "127.0.0.1") {
    web::RequestContext ctx;
    ctx.request.method(method);
    ctx.request.target(target);
    ctx.request.version(11);
    for (auto& [name, value] : headers) ctx.request.set(name, value);
    ctx.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 40000);
    // What the server learns of the connection: a loopback peer is the account the test says
    // (the agent's own unless it says otherwise), any other a remote one.
    if (web::is_loopback_address(web::unmapped_address(ctx.peer.address()))) {
      ctx.account = loopback_account_;
      ctx.peer_uid = loopback_uid_;
    } else {
      ctx.account = web::PeerAccount::kRemote;
      add_secret(ctx.request);
    }
    ctx.local = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9090);
    return testkit::run_sync(svc(ctx));
  }

  testkit::TempDir dir_;
  std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<web::SessionStore> sessions_;
  std::map<std::string, std::string> secrets_;  // session id -> secret
  web::PeerAccount loopback_account_ = web::PeerAccount::kAdmitted;
  std::optional<std::uint32_t> loopback_uid_ = 1000;
  std::shared_ptr<WebServerState> state_;
};

}  // namespace tarnbeck::agent::testsupport
