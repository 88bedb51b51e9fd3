#include "apps/endpoint/cli/supervisor/agent_download.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "apps/endpoint/cli/supervisor/update_watch.h"
#include "core/updater/agent_manifest.h"
#include "core/updater/rejected.h"
#include "core/updater/slots.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::cli {
namespace {

TEST(AgentDownloadTest, TemporaryNamesCarryTheCleanedLabelAndProcess) {
  struct Case {
    std::string_view label;
    std::uint32_t pid;
    std::string_view want;
  };
  const Case cases[] = {
      {"1.2.3+7", 812, ".download-1_2_3_7-812.tmp"},
      {"b1", 1, ".download-b1-1.tmp"},
      {"+/.", 9, ".download-___-9.tmp"},  // only punctuation: underscores
      {"../x", 4, ".download-___x-4.tmp"},
      {"", 5, ".download--5.tmp"},
      {"1.\xC3\xA9+\xE7\x95\x8C"
       "7",
       3, ".download-1____7-3.tmp"},  // one "_" per character
  };
  for (const Case& c : cases) {
    const std::string name = download_temp_name(c.label, c.pid);
    EXPECT_EQ(name, c.want) << c.label;
    EXPECT_TRUE(is_temp_download_name(name)) << name;
  }
}

TEST(AgentDownloadTest, OnlyTemporaryDownloadNamesAreSwept) {
  struct Case {
    std::string_view name;
    bool swept;
  };
  const Case cases[] = {
      {".download-7.tmp", true},
      {".download-x-y.tmp", true},
      {"download-1.tmp", false},       // no leading dot
      {".download-1.tmp.bak", false},  // wrong ending
      {".download-", false},
      {"tarnbeck-agent", false},
      {".build", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temp_download_name(c.name), c.swept) << c.name;
}

// Downloads from the stand-in's scripted answers into a fresh slot root.
class AgentDownloadStreamTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kPath = "/binaries/agent.bin";

  void SetUp() override {
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    cloud_ = std::move(*started);
    slots_ = open_agent_slots(dir_.path() / "bin", cloud_->base_url());
    ASSERT_TRUE(slots_.client);
    for (std::size_t i = 0; i < 300000; ++i) content_ += static_cast<char>('a' + (i * 7) % 26);
  }

  updater::PlatformBuild build(std::uint64_t size, std::string sha256) const {
    updater::PlatformBuild b;
    b.url = std::string(kPath);
    b.size = size;
    b.sha256 = std::move(sha256);
    return b;
  }

  Result<std::filesystem::path> fetch(const updater::PlatformBuild& b) {
    return download_agent_binary(slots_, cloud_->base_url() + std::string(kPath), b, "b9",
                                 updater::Slot::kA);
  }

  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             updater::slot_dir(slots_.root, updater::Slot::kA), ec)) {
      if (is_temp_download_name(e.path().filename().string())) {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::CloudStandIn> cloud_;
  AgentSlots slots_;
  std::string content_;
};

TEST_F(AgentDownloadStreamTest, ChecksSizeAndDigestAndLeavesNothingBehindOnFailure) {
  const std::string digest = updater::sha256_hex(content_);
  const std::uint64_t size = content_.size();
  struct Case {
    const char* what;
    nlohmann::json step;
    updater::PlatformBuild build;
    std::string error;  // empty: the download succeeds
  };
  const Case cases[] = {
      {"exact", {{"status", 200}, {"body", content_}}, build(size, digest), ""},
      {"one byte short",
       {{"status", 200}, {"body", content_.substr(1)}},
       build(size, digest),
       fmt::format("Download size mismatch before transfer: expected {}, server reports {}", size,
                   size - 1)},
      {"one byte long",
       {{"status", 200}, {"body", content_ + "z"}},
       build(size, digest),
       fmt::format("Download size mismatch before transfer: expected {}, server reports {}", size,
                   size + 1)},
      {"one byte long, no stated length",
       {{"status", 200}, {"body", content_ + "z"}, {"unsized", true}},
       build(size, digest),
       fmt::format("Download exceeded manifest size: expected {}, got at least {}", size,
                   size + 1)},
      {"one byte short, no stated length",
       {{"status", 200}, {"body", content_.substr(1)}, {"unsized", true}},
       build(size, digest),
       fmt::format("Download size mismatch: expected {}, got {}", size, size - 1)},
      {"not found, body longer than the build",
       {{"status", 404}, {"body", content_ + content_}},
       build(size, digest),
       "Download failed: HTTP 404 Not Found"},
      {"wrong digest",
       {{"status", 200}, {"body", content_}},
       build(size, std::string(64, '0')),
       fmt::format("SHA-256 mismatch: expected {}, got {}", std::string(64, '0'), digest)},
      {"not found",
       {{"status", 404}, {"body", "gone"}},
       build(size, digest),
       "Download failed: HTTP 404 Not Found"},
      {"a redirect, which is not followed",
       {{"status", 302}, {"body", ""}},
       build(size, digest),
       "Download failed: HTTP 302 Found"},
      {"a refusal with a less common phrase",
       {{"status", 451}, {"body", "blocked"}},
       build(size, digest),
       "Download failed: HTTP 451 Unavailable For Legal Reasons"},
      {"a code without a phrase",
       {{"status", 599}, {"body", "odd"}},
       build(size, digest),
       "Download failed: HTTP 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cloud_->script("GET", kPath, nlohmann::json::array({c.step})));
    Result<std::filesystem::path> got = fetch(c.build);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      std::ifstream in(*got, std::ios::binary);
      const std::string stored((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(stored, content_);
      EXPECT_EQ(std::filesystem::status(*got).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      std::filesystem::remove(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
    EXPECT_TRUE(temp_files().empty());
  }
}

// Without a client (it could not be made), the download and the manifest fetch fail with why,
// the download under its own text, and nothing is written.
TEST_F(AgentDownloadStreamTest, WithoutAClientBothFailWithTheReasonItCouldNotBeMade) {
  slots_.client.reset();
  slots_.client_error = "cannot initialise the HTTP client";
  auto fetched = fetch(build(content_.size(), updater::sha256_hex(content_)));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(),
            "Failed to download agent binary: cannot initialise the HTTP client");
  auto manifest = fetch_agent_manifest(slots_);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().to_string(), "cannot initialise the HTTP client");
  EXPECT_TRUE(temp_files().empty());
}

// A body far over the manifest's size is cut off at the first piece past it, not read whole.
TEST_F(AgentDownloadStreamTest, StopsReadingOnceTheManifestSizeIsPassed) {
  std::string huge;
  for (int i = 0; i < 40; ++i) huge += content_;  // 12 MB
  ASSERT_TRUE(cloud_->script(
      "GET", kPath, nlohmann::json::array({{{"status", 200}, {"body", huge}, {"unsized", true}}})));
  Result<std::filesystem::path> got = fetch(build(1000, updater::sha256_hex(huge)));
  ASSERT_FALSE(got);
  const std::string prefix = "Download exceeded manifest size: expected 1000, got at least ";
  ASSERT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
  const std::uint64_t seen = std::stoull(got.error().message.substr(prefix.size()));
  EXPECT_GT(seen, 1000u);
  EXPECT_LT(seen, huge.size());
  EXPECT_TRUE(temp_files().empty());
}

// While the body arrives it is already in the owner-only temporary file.
TEST_F(AgentDownloadStreamTest, BodyGoesToThePrivateTemporaryFileWhileItArrives) {
  const std::uint64_t half = content_.size() / 2;
  ASSERT_TRUE(cloud_->script(
      "GET", kPath,
      nlohmann::json::array(
          {{{"status", 200}, {"body", content_}, {"stall_after", half}, {"stall", 3}}})));
  std::optional<Result<std::filesystem::path>> got;
  std::thread downloader(
      [&] { got.emplace(fetch(build(content_.size(), updater::sha256_hex(content_)))); });
  const std::filesystem::path temp = updater::slot_dir(slots_.root, updater::Slot::kA) /
                                     download_temp_name("b9", platform::current_process_id());
  std::uintmax_t seen = 0;
  std::filesystem::perms mode = std::filesystem::perms::unknown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    seen = std::filesystem::file_size(temp, ec);
    if (!ec && seen >= half) {
      mode = std::filesystem::status(temp, ec).permissions();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the file, no timing
  }
  downloader.join();
  EXPECT_EQ(seen, half);
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "not run");
  EXPECT_EQ(**got, temp);
}

// An update check whose build download is held at the stand-in until the test lets it go. A
// check abandoned meanwhile (its gate closed, as the watch does when it ends) must leave the
// inactive slot as it was; one left to run stages the build there.
TEST(UpdateCheckTest, AnAbandonedCheckWritesNothingIntoTheInactiveSlot) {
  struct Case {
    const char* what;
    bool abandon;
  };
  const Case cases[] = {{"left to run", false}, {"abandoned", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    std::unique_ptr<testkit::CloudStandIn> cloud = std::move(*started);
    const std::filesystem::path program = dir.path() / "new-agent";
    std::ofstream(program) << "#!/bin/sh\necho B2\n";
    ASSERT_TRUE(cloud->control("POST", "agent-builds",
                               {{"build", "B2"},
                                {"program", program.string()},
                                {"platform_key", updater::agent_platform_keys().front()}}));
    ASSERT_TRUE(cloud->script("GET", "/binaries/*", nlohmann::json::array({{{"hold", "body"}}})));

    AgentSlots slots = open_agent_slots(dir.path() / "bin", cloud->base_url());
    ASSERT_TRUE(updater::ensure_slot_dirs(slots.root));
    ASSERT_TRUE(updater::write_active_slot(slots.root, updater::Slot::kA));
    ASSERT_TRUE(updater::write_slot_build(slots.root, updater::Slot::kA, "B1"));
    const std::filesystem::path inactive = updater::slot_dir(slots.root, updater::Slot::kB);

    WriteGate gate;
    std::optional<Result<UpdateCheckResult>> got;
    std::thread check([&] { got.emplace(check_for_agent_update(slots, &gate)); });
    // The download has reached the stand-in, which holds it.
    bool asked = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !asked && std::chrono::steady_clock::now() < deadline;) {
      auto journal = cloud->journal();
      ASSERT_TRUE(journal) << journal.error().to_string();
      for (const auto& entry : *journal) {
        asked = asked || entry.value("path", "").starts_with("/binaries/");
      }
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.abandon) gate.close();
    ASSERT_TRUE(cloud->control("POST", "release", {{"name", "body"}}));
    check.join();
    ASSERT_TRUE(asked);

    ASSERT_TRUE(got);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(inactive)) {
      left.push_back(e.path().filename().string());
    }
    if (c.abandon) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().code, Errc::kCancelled);
      EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
    } else {
      ASSERT_TRUE(*got) << got->error().to_string();
      ASSERT_TRUE(std::holds_alternative<Staged>(**got));
      EXPECT_EQ(std::get<Staged>(**got).slot, updater::Slot::kB);
      EXPECT_EQ(updater::read_slot_build(slots.root, updater::Slot::kB), "B2");
      EXPECT_TRUE(updater::slot_has_binary(slots.root, updater::Slot::kB));
    }
    EXPECT_EQ(updater::read_active_slot(slots.root), updater::Slot::kA);
    EXPECT_EQ(updater::read_slot_build(slots.root, updater::Slot::kA), "B1");
  }
}

// The same for a whole installation (the supervisor's pre-flight update, abandoned at its time
// limit): once its gate is closed it neither unpacks into the slot nor activates it.
TEST(UpdateCheckTest, AnAbandonedInstallNeitherFillsNorActivatesTheSlot) {
  struct Case {
    const char* what;
    bool abandon;
  };
  const Case cases[] = {{"left to run", false}, {"abandoned", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    std::unique_ptr<testkit::CloudStandIn> cloud = std::move(*started);
    const std::filesystem::path program = dir.path() / "new-agent";
    std::ofstream(program) << "#!/bin/sh\necho B2\n";
    ASSERT_TRUE(cloud->control("POST", "agent-builds",
                               {{"build", "B2"},
                                {"program", program.string()},
                                {"platform_key", updater::agent_platform_keys().front()}}));
    AgentSlots slots = open_agent_slots(dir.path() / "bin", cloud->base_url());
    auto manifest = fetch_agent_manifest(slots);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    auto build = updater::select_agent_build(*manifest, updater::agent_platform_keys());
    ASSERT_TRUE(build);
    ASSERT_TRUE(cloud->script("GET", "/binaries/*", nlohmann::json::array({{{"hold", "body"}}})));
    ASSERT_TRUE(updater::ensure_slot_dirs(slots.root));
    ASSERT_TRUE(updater::install_as_current(slots.root, updater::Slot::kA, "B1"));

    WriteGate gate;
    std::optional<Result<void>> got;
    std::thread install([&] {
      got.emplace(download_agent_to_slot(
          "B2", slots, *build, updater::Slot::kB, false, [](std::string_view) {}, &gate));
    });
    bool asked = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !asked && std::chrono::steady_clock::now() < deadline;) {
      auto journal = cloud->journal();
      ASSERT_TRUE(journal) << journal.error().to_string();
      for (const auto& entry : *journal) {
        asked = asked || entry.value("path", "").starts_with("/binaries/");
      }
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.abandon) gate.close();
    ASSERT_TRUE(cloud->control("POST", "release", {{"name", "body"}}));
    install.join();
    ASSERT_TRUE(asked);

    ASSERT_TRUE(got);
    std::vector<std::string> left;
    for (const auto& e :
         std::filesystem::directory_iterator(updater::slot_dir(slots.root, updater::Slot::kB))) {
      left.push_back(e.path().filename().string());
    }
    if (c.abandon) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().code, Errc::kCancelled);
      EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
      EXPECT_EQ(updater::read_active_slot(slots.root), updater::Slot::kA);
      EXPECT_EQ(updater::load_update_state(slots.root).current_build, "B1");
    } else {
      ASSERT_TRUE(*got) << got->error().to_string();
      EXPECT_EQ(updater::read_slot_build(slots.root, updater::Slot::kB), "B2");
      EXPECT_EQ(updater::read_active_slot(slots.root), updater::Slot::kB);
      EXPECT_EQ(updater::load_update_state(slots.root).current_build, "B2");
    }
  }
}

// A build archive in a form the installer does not read, although the signed manifest vouches
// for its digest: the installation fails before the target slot is touched, so the slot it
// would have replaced (the rollback target) keeps its program, marker and web interface.
TEST(AgentInstallTest, AnArchiveOfAnotherFormLeavesTheTargetSlotAsItWas) {
  struct Case {
    const char* kind;
    const char* outer;  // the failure's outermost text, before the path for a tar
  };
  const Case cases[] = {
      {"zip-without-directory", "Failed to read zip archive"},
      {"tar", "open archive "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    testkit::TempDir dir;
    auto started = testkit::CloudStandIn::start();
    ASSERT_TRUE(started) << started.error().to_string();
    std::unique_ptr<testkit::CloudStandIn> cloud = std::move(*started);
    const std::filesystem::path program = dir.path() / "new-agent";
    std::ofstream(program) << "#!/bin/sh\necho B2\n";
    ASSERT_TRUE(cloud->control("POST", "agent-builds",
                               {{"build", "B2"},
                                {"program", program.string()},
                                {"kind", c.kind},
                                {"ui_files", {{"index.html", "new ui"}}},
                                {"platform_key", updater::agent_platform_keys().front()}}));
    AgentSlots slots = open_agent_slots(dir.path() / "bin", cloud->base_url());
    auto manifest = fetch_agent_manifest(slots);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    auto build = updater::select_agent_build(*manifest, updater::agent_platform_keys());
    ASSERT_TRUE(build);
    ASSERT_TRUE(updater::ensure_slot_dirs(slots.root));
    ASSERT_TRUE(updater::install_as_current(slots.root, updater::Slot::kA, "B1"));
    ASSERT_TRUE(updater::install_build(slots.root, updater::Slot::kB, "OLD PROGRAM", "B0"));
    const std::filesystem::path old_ui = updater::slot_dir(slots.root, updater::Slot::kB) / "ui";
    ASSERT_TRUE(platform::ensure_directory(old_ui));
    ASSERT_TRUE(platform::write_file_atomically(old_ui / "index.html", "old ui"));

    Result<void> got = download_agent_to_slot("B2", slots, *build, updater::Slot::kB, false,
                                              [](std::string_view) {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().to_string().starts_with(c.outer)) << got.error().to_string();
    EXPECT_EQ(
        platform::read_file(updater::slot_binary_path(slots.root, updater::Slot::kB)).value_or(""),
        "OLD PROGRAM");
    EXPECT_EQ(updater::read_slot_build(slots.root, updater::Slot::kB), "B0");
    EXPECT_EQ(platform::read_file(old_ui / "index.html").value_or(""), "old ui");
    EXPECT_EQ(updater::read_active_slot(slots.root), updater::Slot::kA);
  }
}

}  // namespace
}  // namespace tarnbeck::cli
