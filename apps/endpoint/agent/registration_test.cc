// Registration and the start of a paired endpoint against the cloud stand-in: what they store,
// that they store only that, and that the event loop goes on while a save waits for the
// configuration file's lock.
#include "apps/endpoint/agent/registration.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "apps/endpoint/agent/setup_server.h"
#include "apps/endpoint/agent/start_endpoint.h"
#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/spawn.h"
#include "core/base/version.h"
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
  BlockingPool pool(1, 4);
  auto id = run_sync(register_endpoint(std::move(name), client, *working, path, pool));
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

template <class T>
boost::asio::awaitable<void> finish_into(boost::asio::awaitable<T> command,
                                         std::shared_ptr<std::promise<T>> done) {
  try {
    done->set_value(co_await std::move(command));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

// Runs |command| on an event loop of its own thread while the test holds the lock of the
// configuration file |path|. Once a thread of this process waits for that lock, work posted to
// the loop must still run. |while_held| runs just before the lock is let go. None when the lock
// could not be taken.
template <class T>
std::optional<T> run_with_config_lock_held(const std::filesystem::path& path,
                                           boost::asio::awaitable<T> command,
                                           const std::function<void()>& while_held) {
  std::optional<config::ConfigLock> held;
  {
    Result<config::ConfigLock> lock = config::lock_config_file(path);
    if (!lock) {
      ADD_FAILURE() << lock.error().to_string();
      return std::nullopt;
    }
    held.emplace(std::move(*lock));
  }
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread loop([&ioc] { ioc.run(); });
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> finished = done->get_future();
  spawn_detached(ioc.get_executor(), finish_into(std::move(command), done), "held-up command");
  while (!waiting_for_a_file_lock()) {
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      ADD_FAILURE() << "the command ended without waiting for the configuration lock";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto other_work = std::make_shared<std::promise<void>>();
  boost::asio::post(ioc, [other_work] { other_work->set_value(); });
  // Bounded only so that a fault ends the test instead of hanging it.
  const bool ran =
      other_work->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the event loop waited for the configuration lock";
  while_held();
  held.reset();
  std::optional<T> out(finished.get());
  work.reset();
  loop.join();
  return out;
}

// The answer's identity is stored while another process holds the file's lock: the event
// loop serves other work meanwhile, and the save lands once the lock is free.
TEST_F(RegistrationTest, TheSaveWaitsForTheConfigurationLockOffTheEventLoop) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  const auto path = dir_.path() / "config.toml";
  config::EndpointConfig working = config::default_endpoint_config();
  working.endpoint_token = "ept-test";
  ASSERT_TRUE(config::save_config(path, working));
  const cloud::ApiClient client =
      cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept-test");
  BlockingPool pool(1, 4);
  std::optional<std::string> name = "box";
  auto id = run_with_config_lock_held(
      path, register_endpoint(std::move(name), client, working, path, pool), [] {});
  ASSERT_TRUE(id);
  ASSERT_TRUE(*id) << id->error().to_string();
  auto after = config::load_config(path);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->endpoint_id, **id);
  EXPECT_EQ(after->endpoint_name, "box");
  EXPECT_EQ(working.endpoint_id, **id);
}

class StartEndpointTest : public cloud::testing::StandInTest {
 protected:
  enum class Id { kNone, kUnknown, kKnown };
  struct Case {
    const char* what;
    Id id;
    std::optional<std::string> configured_name;
    std::optional<std::string> given_name;
    const char* save_label;  // the configuration save the start waits in
  };

  // Every case ends the command before the daemon would run: the cloud refuses the
  // registration after a 404 (scripted here), or the save itself fails.
  static std::vector<Case> cases() {
    return {
        {"clearing the identity before registering again", Id::kUnknown, "local-box", "box",
         "start endpoint identity clear"},
        {"taking the cloud's name", Id::kKnown, "local-box", std::nullopt,
         "start endpoint name adoption"},
        {"storing the given name", Id::kKnown, "old-box", "cloud-box", "start endpoint rename"},
        {"registering an endpoint without an id", Id::kNone, std::nullopt, "box",
         "registration save"},
    };
  }

  std::filesystem::path path() const { return dir_.path() / "config.toml"; }

  // Writes the configuration of |c| and returns the command's inputs.
  std::optional<StartInputs> prepare(const Case& c) {
    config::EndpointConfig cfg = config::default_endpoint_config();
    cfg.endpoint_token = "ept-test";
    cfg.endpoint_name = c.configured_name;
    if (c.id == Id::kUnknown) cfg.endpoint_id = "ep-gone";
    if (c.id == Id::kKnown) {
      auto endpoint = cloud().register_endpoint("cloud-box");
      if (!endpoint) {
        ADD_FAILURE() << endpoint.error().to_string();
        return std::nullopt;
      }
      cfg.endpoint_id = endpoint->id;
      cfg.endpoint_token = endpoint->token;
    }
    if (c.id == Id::kUnknown) {
      const nlohmann::json refused = {{"success", false}, {"error", "refused by the test"}};
      if (auto scripted = cloud().script("POST", "/api/endpoints/register-authenticated",
                                         {{{"status", 200}, {"json", refused}}});
          !scripted) {
        ADD_FAILURE() << scripted.error().to_string();
        return std::nullopt;
      }
    }
    // A torn file an earlier case left is not written over by the store: it goes first.
    std::error_code ec;
    std::filesystem::remove(path(), ec);
    if (auto saved = config::save_config(path(), cfg); !saved) {
      ADD_FAILURE() << saved.error().to_string();
      return std::nullopt;
    }
    StartInputs inputs;
    inputs.api_url = cloud().base_url();
    inputs.config = cfg;
    inputs.config_path = path();
    inputs.name = c.given_name;
    return inputs;
  }

  testkit::TempDir dir_;
};

// Each save of the start waits for the file's lock (another process may hold it) on the blocking
// pool: the event loop serves other work meanwhile, and the outcome of the save is the command's.
TEST_F(StartEndpointTest, SavesWaitForTheConfigurationLockOffTheEventLoop) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  static constexpr std::string_view kTorn = "endpoint_id = = \"torn\"\n";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cloud().reset());
    std::optional<StartInputs> inputs = prepare(c);
    ASSERT_TRUE(inputs);
    // After a 404 the cleared file is written and the refused registration ends the start;
    // elsewhere another process leaves a torn file behind the lock, which the save must refuse.
    const bool tear = c.id != Id::kUnknown;
    auto leave_torn = [this, tear] {
      if (tear) std::ofstream(path(), std::ios::trunc) << kTorn;
    };
    auto result = run_with_config_lock_held(path(), start_endpoint(std::move(*inputs)),
                                            std::function<void()>(leave_torn));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << "the start went on to the daemon";
    if (tear) {
      std::ifstream in(path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, kTorn) << "nothing is written over a file that cannot be read";
    } else {
      EXPECT_EQ(result->error().message, "Failed to register endpoint: refused by the test");
      auto after = config::load_config(path());
      ASSERT_TRUE(after) << after.error().to_string();
      EXPECT_EQ(after->endpoint_id, std::nullopt);
      EXPECT_EQ(after->endpoint_name, std::nullopt);
      EXPECT_EQ(after->endpoint_token, "ept-test");
    }
  }
}

// A file job that throws ends the start with an error that says what failed; the file keeps
// what it held.
TEST_F(StartEndpointTest, AFileJobThatThrowsEndsTheStartWithItsText) {
  struct ResetFault {
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset_fault;
  std::vector<std::pair<Case, std::string>> rows;
  for (const Case& c : cases()) {
    rows.emplace_back(c, std::string("Saving the configuration failed: injected fault"));
  }
  Case type_probe = cases().back();
  type_probe.save_label = "registration endpoint type";
  rows.emplace_back(type_probe, "Detecting the endpoint type failed: injected fault");
  for (const auto& [c, expected] : rows) {
    SCOPED_TRACE(std::string(c.what) + " / " + c.save_label);
    ASSERT_TRUE(cloud().reset());
    std::optional<StartInputs> inputs = prepare(c);
    ASSERT_TRUE(inputs);
    auto before = config::load_config(path());
    ASSERT_TRUE(before) << before.error().to_string();
    set_blocking_job_fault_for_testing([label = std::string(c.save_label)](std::string_view job) {
      if (job == label) throw std::runtime_error("injected fault");
    });
    Result<int> result = run_sync(start_endpoint(std::move(*inputs)));
    set_blocking_job_fault_for_testing(nullptr);
    ASSERT_FALSE(result) << "the start went on to the daemon";
    EXPECT_EQ(result.error().message, expected);
    auto after = config::load_config(path());
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->endpoint_id, before->endpoint_id);
    EXPECT_EQ(after->endpoint_name, before->endpoint_name);
  }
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
  auto state = std::make_shared<web::SetupState>();
  state->api_url = "https://api.example.test/";
  state->config_path = path;
  state->ui_root = dir.path() / "ui";
  state->pool = std::make_shared<BlockingPool>(2, 8);
  state->sessions = web::SessionStore::new_session_store(dir.path() / "sessions.json", state->pool);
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

// The setup page's status names the running build as the daemon's does: the same build id,
// the full version with its build stamp, and the commit it was built from.
TEST(SetupServerTest, StatusNamesTheBuildAsTheDaemonDoes) {
  testkit::TempDir dir;
  const auto path = dir.path() / "config.toml";
  ASSERT_TRUE(config::save_config(path, config::default_endpoint_config()));
  auto state = std::make_shared<web::SetupState>();
  state->api_url = "https://api.example.test/";
  state->config_path = path;
  state->ui_root = dir.path() / "ui";
  state->pool = std::make_shared<BlockingPool>(1, 4);
  state->sessions = web::SessionStore::new_session_store(dir.path() / "sessions.json", state->pool);
  const web::Service service = web::build_setup_service(state, {});
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread loop([&ioc] { ioc.run(); });
  std::promise<web::Response> answered;
  spawn_detached(ioc.get_executor(), answer_into(service, "/api/status", &answered), "status");
  const web::Response res = answered.get_future().get();
  work.reset();
  loop.join();
  ASSERT_EQ(res.result_int(), 200u);
  const nlohmann::json data = nlohmann::json::parse(res.body())["data"];
  EXPECT_EQ(data["build"], std::string(build_id()));
  EXPECT_EQ(data["version"], std::string(agent_version()));
  EXPECT_EQ(data.value("commit", std::string()), std::string(source_commit()));
  EXPECT_TRUE(data["setup_mode"]);
}

}  // namespace
}  // namespace tarnbeck::agent
