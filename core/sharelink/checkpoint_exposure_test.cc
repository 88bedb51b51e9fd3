#include "core/sharelink/checkpoint_exposure.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/sharelink/checkpoint_store.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

constexpr char kId[] = "stage-42";

// A whole metadata.json as the checkpoint store writes it.
std::string metadata(int version, const std::string& id, bool started) {
  PackageCheckpointMetadata m;
  m.package_id = "pkg-1";
  m.geometry.staging_id = id;
  m.geometry.part_size = 8388608;
  m.geometry.archive_size = 100;
  m.geometry.expected_part_count = 1;
  m.geometry.total_entries = 2;
  m.sidecar_put_started = started;
  std::string text = write_checkpoint_metadata(m);
  const std::string one = "\"schemaVersion\":1";
  text.replace(text.find(one), one.size(), "\"schemaVersion\":" + std::to_string(version));
  return text;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(CheckpointExposureTest, DirectoryNameIsSanitizedAndHashed) {
  const fs::path dir = package_checkpoint_dir("/r", "a/b c");
  EXPECT_EQ(dir.parent_path(), "/r");
  const std::string name = dir.filename().string();
  EXPECT_TRUE(name.starts_with("abc-")) << name;
  EXPECT_TRUE(name.ends_with(".package-v1")) << name;
  EXPECT_EQ(name.size(), std::string("abc-").size() + 16 + std::string(".package-v1").size());
  EXPECT_NE(package_checkpoint_dir("/r", "a/b c"), package_checkpoint_dir("/r", "abc"));
  EXPECT_TRUE(package_checkpoint_dir("/r", "//").filename().string().starts_with("unknown-"));
  EXPECT_EQ(package_checkpoint_dir("/r", std::string(100, 'x')).filename().string().find('-'), 80u);
}

TEST(CheckpointExposureTest, AnswersFromWhatTheCheckpointHolds) {
  using Setup = std::function<void(const fs::path& root, const fs::path& dir)>;
  const std::string marker(kSidecarMarker);
  struct Case {
    const char* name;
    Setup setup;
    CheckpointExposure want;
  };
  const Case cases[] = {
      {"no checkpoint", [](auto&, auto&) {}, CheckpointExposure::kNotExposed},
      {"metadata says started",
       [&](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", metadata(1, kId, true));
         write(d / "sidecar_put_started", "garbage");
       },
       CheckpointExposure::kExposed},
      {"metadata not started, nothing else",
       [](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", metadata(1, kId, false));
       },
       CheckpointExposure::kNotExposed},
      // The record is read whole: one that lacks what the store always writes is no record,
      // and a flag the store leaves out reads as not started.
      {"metadata missing the package id and geometry, nothing else",
       [](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json",
               std::string("{\"schemaVersion\":1,\"geometry\":{\"stagingId\":\"") + kId +
                   "\"},\"sidecarPutStarted\":false}");
       },
       CheckpointExposure::kUncertain},
      {"metadata with a repeated key, nothing else",
       [](auto&, auto& d) {
         fs::create_directory(d);
         std::string text = metadata(1, kId, false);
         text.insert(1, "\"sidecarPutStarted\":true,");
         write(d / "metadata.json", text);
       },
       CheckpointExposure::kUncertain},
      {"metadata with its version twice, nothing else",
       [](auto&, auto& d) {
         fs::create_directory(d);
         std::string text = metadata(1, kId, false);
         text.insert(1, "\"schemaVersion\":1,");
         write(d / "metadata.json", text);
       },
       CheckpointExposure::kUncertain},
      {"metadata without the started flag, nothing else",
       [](auto&, auto& d) {
         fs::create_directory(d);
         std::string text = metadata(1, kId, false);
         const std::string flag = ",\"sidecarPutStarted\":false";
         ASSERT_NE(text.find(flag), std::string::npos) << text;
         text.erase(text.find(flag), flag.size());
         write(d / "metadata.json", text);
       },
       CheckpointExposure::kNotExposed},
      {"sidecar entry present",
       [](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", metadata(1, kId, false));
         write(d / "sidecar", "s");
       },
       CheckpointExposure::kUncertain},
      {"metadata of another id",
       [](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", metadata(1, "other", false));
       },
       CheckpointExposure::kUncertain},
      {"schema version 2",
       [](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", metadata(2, kId, false));
       },
       CheckpointExposure::kUncertain},
      {"marker without its line feed",
       [&](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", metadata(1, kId, false));
         write(d / "sidecar_put_started", marker.substr(0, 31));
       },
       CheckpointExposure::kUncertain},
      {"marker beside unreadable metadata",
       [&](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", "{not json");
         write(d / "sidecar_put_started", marker);
       },
       CheckpointExposure::kExposed},
      {"oversized metadata with marker",
       [&](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", std::string(70000, ' ') + metadata(1, kId, false));
         write(d / "sidecar_put_started", marker);
       },
       CheckpointExposure::kExposed},
      {"oversized metadata without marker",
       [](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "metadata.json", std::string(70000, ' ') + metadata(1, kId, false));
       },
       CheckpointExposure::kUncertain},
      {"marker too long",
       [&](auto&, auto& d) {
         fs::create_directory(d);
         write(d / "sidecar_put_started", marker + "x");
       },
       CheckpointExposure::kUncertain},
      {"a plain file in its place", [](auto&, auto& d) { write(d, "x"); },
       CheckpointExposure::kUncertain},
      {"a link in its place",
       [](auto& root, auto& d) {
         fs::create_directory(root / "real");
         write(root / "real" / "metadata.json", metadata(1, kId, false));
         fs::create_directory_symlink(root / "real", d);
       },
       CheckpointExposure::kUncertain},
  };
  for (const Case& c : cases) {
    testkit::TempDir root;
    c.setup(root.path(), package_checkpoint_dir(root.path(), kId));
    EXPECT_EQ(read_checkpoint_exposure(root.path(), kId), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnbeck::sharelink
