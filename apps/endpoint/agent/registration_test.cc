// Registration against the cloud stand-in: what it stores, and that it stores only that.
#include "apps/endpoint/agent/registration.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "apps/endpoint/agent/setup_server.h"
#include "core/base/async/spawn.h"
#include "core/cloud/test_support.h"
#include "core/config/config_store.h"
#include "core/crypto/endpoint_keys.h"
#include "platform/process.h"

namespace tarnbeck::agent {
namespace {

using cloud::testing::run_sync;

class RegistrationTest : public cloud::testing::StandInTest {
 protected:
  testkit::TempDir dir_;
};

// The caller read the file before the cloud call; another process edits it while the call is
// on the wire. The answer's fields land in the file as it is now, beside the other edits.
TEST_F(RegistrationTest, EditsMadeDuringTheCallSurvive) {
  const auto path = dir_.path() / "config.toml";
  config::EndpointConfig cfg = config::default_endpoint_config();
  cfg.endpoint_token = "ept-test";
  cfg.web_port = 9090;
  ASSERT_TRUE(config::save_config(path, cfg));
  auto working = config::load_config(path);
  ASSERT_TRUE(working);

  ASSERT_TRUE(config::update_config(path, [](config::EndpointConfig& c) {
    c.web_port = 9123;
    c.epk_pinned_fingerprint = "fp-set-by-another-process";
  }));

  const cloud::ApiClient client =
      cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept-test");
  std::optional<std::string> name = "box";
  auto id = run_sync(register_endpoint(std::move(name), client, *working, path));
  ASSERT_TRUE(id) << id.error().to_string();

  auto after = config::load_config(path);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->endpoint_id, *id);
  EXPECT_EQ(after->endpoint_name, "box");
  EXPECT_EQ(after->endpoint_token, working->endpoint_token);
  EXPECT_EQ(after->web_port, 9123);
  EXPECT_EQ(after->epk_pinned_fingerprint, "fp-set-by-another-process");
  // The keys the cloud now knows are the ones on disk.
  auto stored = crypto::load_endpoint_keys(*after);
  auto sent = crypto::load_endpoint_keys(*working);
  ASSERT_TRUE(stored && sent);
  EXPECT_EQ(crypto::ed25519_public_key_text(*stored), crypto::ed25519_public_key_text(*sent));
}

// True while some thread of this process waits for a file lock (the kernel's lock table names
// the waiter with "->").
bool waiting_for_a_file_lock() {
  std::ifstream locks("/proc/locks");
  const std::string pid = " " + std::to_string(platform::current_process_id()) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos) {
      return true;
    }
  }
  return false;
}

boost::asio::awaitable<void> answer_into(web::Service service, std::string target,
                                         std::promise<web::Response>* answered) {
  web::RequestContext ctx;
  ctx.request.method(boost::beast::http::verb::get);
  ctx.request.target(target);
  ctx.request.version(11);
  ctx.peer = {boost::asio::ip::make_address("127.0.0.1"), 40000};
  ctx.local = {boost::asio::ip::make_address("127.0.0.1"), 9090};
  ctx.account = web::PeerAccount::kAdmitted;
  answered->set_value(co_await service(ctx));
}

// The setup page's routes read "config.toml", whose lock the command line or another agent
// process may hold for a while: meanwhile the event loop runs other work (the agent's pipe is
// served on it too), and each route answers once the lock is free.
TEST(SetupServerTest, RoutesWaitingForTheConfigurationLockHoldUpNoOtherWork) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  testkit::TempDir dir;
  const auto path = dir.path() / "config.toml";
  ASSERT_TRUE(config::save_config(path, config::default_endpoint_config()));
  auto state = std::make_shared<web::SetupServerState>();
  state->api_url = "https://api.example.test/";
  state->config_path = path;
  state->ui_root = dir.path() / "ui";
  state->pool = std::make_shared<BlockingPool>(2, 8);
  state->sessions = web::SessionStore::open(dir.path() / "sessions.json", state->pool);
  const web::Service service = web::build_setup_service(state, {});
  for (const char* target : {"/api/status", "/api/device-info"}) {
    SCOPED_TRACE(target);
    std::optional<config::ConfigLock> held;
    {
      Result<config::ConfigLock> lock = config::lock_config_file(path);
      ASSERT_TRUE(lock) << lock.error().to_string();
      held.emplace(std::move(*lock));
    }
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    std::thread loop([&ioc] { ioc.run(); });
    std::promise<web::Response> answered;
    spawn_detached(ioc.get_executor(), answer_into(service, target, &answered), "setup route");
    while (!waiting_for_a_file_lock()) std::this_thread::yield();
    std::promise<void> other_work;
    boost::asio::post(ioc, [&other_work] { other_work.set_value(); });
    // Bounded only so that a fault ends the test instead of hanging it.
    const bool ran =
        other_work.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ran) << "the event loop waited for the configuration lock";
    held.reset();
    const web::Response res = answered.get_future().get();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find("\"success\":true"), std::string::npos) << res.body();
    work.reset();
    loop.join();
  }
}

}  // namespace
}  // namespace tarnbeck::agent
