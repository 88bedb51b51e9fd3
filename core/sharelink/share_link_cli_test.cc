#include "core/sharelink/share_link_cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/sharelink/package_run.h"
#include "core/sharelink/package_scan.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {

namespace fs = std::filesystem;

struct ResetFault {
  ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
};

void throw_for(std::string label) {
  set_blocking_job_fault_for_testing([label = std::move(label)](std::string_view job) {
    if (job == label) throw std::runtime_error("injected");
  });
}

fs::path folder_with_a_file(const testkit::TempDir& dir) {
  const fs::path source = dir / "source";
  fs::create_directories(source);
  std::ofstream(source / "a.txt") << "alpha";
  return source;
}

// The archive writer of `share-link upload` failing outside its own errors ends the command
// with the writer's failure, before anything is sent.
TEST(ShareLinkCliTest, AnArchiveWriterThatThrowsEndsTheUpload) {
  ResetFault reset;
  testkit::TempDir dir;
  ShareLinkCliCommand command;
  command.kind = ShareLinkCliCommand::Kind::kUpload;
  command.source = folder_with_a_file(dir).string();
  command.presigned_url = "http://127.0.0.1:9/never";
  throw_for("share-link ZIP creation");
  auto done = testkit::run_sync(run_share_link_cli(std::move(command)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "ZIP creation task panicked: injected");
}

// The part URL file of `share-link upload-multipart` that cannot be read is reported as a read
// failure with the system's text, a folder given in its place included; one that reads but is
// no array of strings is a parse failure.
TEST(ShareLinkCliTest, APartUrlFileThatCannotBeReadIsAReadFailure) {
  testkit::TempDir dir;
  const fs::path source = folder_with_a_file(dir);
  fs::create_directories(dir / "a-folder");
  std::ofstream(dir / "object.json") << R"({"url":"x"})";
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing.json", "Failed to read part URLs file: No such file or directory"},
      {"a-folder", "Failed to read part URLs file: Is a directory"},
      {"object.json", "Failed to parse part URLs JSON: expected an array of strings"},
  };
  for (const Case& c : cases) {
    ShareLinkCliCommand command;
    command.kind = ShareLinkCliCommand::Kind::kUploadMultipart;
    command.source = source.string();
    command.part_urls_file = (dir / c.file).string();
    auto done = testkit::run_sync(run_share_link_cli(std::move(command)));
    ASSERT_FALSE(done) << c.file;
    EXPECT_EQ(done.error(), c.error) << c.file;
  }
}

// A ZIP stream producer that throws ends the streaming upload with its own retryable failure
// once the uploader has finished; the run does not wait for parts that will never come.
TEST(PackagePartsTest, AProducerThatThrowsEndsTheRun) {
  ResetFault reset;
  testkit::TempDir dir;
  auto scan = scan_package_folder_default(folder_with_a_file(dir));
  ASSERT_TRUE(scan) << scan.error();
  PackagePartsInput input;
  input.plan = std::move(*scan);
  input.part_size = 1 << 20;
  input.pool = std::make_shared<BlockingPool>(2, 16);
  throw_for("share-link ZIP stream");
  auto result = testkit::run_sync(upload_package_parts(std::move(input)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), retryable_error("ZIP creation panicked: injected"));
}

// The plan names each file by its portable path and by the file it was found as: a file renamed
// to another spelling of the same portable path since the plan is a changed package; an
// unchanged folder streams whole (no URL: nothing is sent).
TEST(PackagePartsTest, APlanIsTheSameOnlyWhenItsFilesAreTheSameFiles) {
  const std::string decomposed = "e\xCC\x81.txt";
  const std::string composed = "\xC3\xA9.txt";
  struct Case {
    const char* name;
    bool rename;
  };
  for (const Case& c : {Case{"renamed to its composed spelling", true}, Case{"unchanged", false}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path source = dir / "source";
    fs::create_directories(source);
    std::ofstream(source / decomposed) << "accent";
    auto scan = scan_package_folder_default(source);
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_EQ(scan->entries.size(), 1u);
    ASSERT_EQ(scan->entries[0].path, composed);
    if (c.rename) fs::rename(source / decomposed, source / composed);
    PackagePartsInput input;
    input.plan = std::move(*scan);
    input.part_size = 1 << 20;
    input.pool = std::make_shared<BlockingPool>(2, 16);
    auto result = testkit::run_sync(upload_package_parts(std::move(input)));
    if (c.rename) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), permanent_error(std::string(kPlanChangedText)));
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(result->uploaded_parts.empty());
      EXPECT_EQ(result->index_entries.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace tarnbeck::sharelink
