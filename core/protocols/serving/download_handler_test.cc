/*
 * Runs download requests against real files in a temporary share and checks the whole answer:
 * name, size, Base64 data and exact error text. One test covers what is served, up to and just
 * past the size limit, and the other what is refused. A folder beside the share holds the file
 * that no request may reach.
 */
#include "core/protocols/serving/download_handler.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/protocols/serving/serving_test_support.h"

namespace tarnbeck::protocols {
namespace {
namespace fs = std::filesystem;
using testsupport::write_file;

class DownloadTest : public testsupport::ShareFixture {
 protected:
  // The numbers fill the range and stream id fields, so every download made through this helper
  // also shows that they change nothing.
  DownloadResponse run(std::string path) {
    return handle_download_request(DownloadRequest{"s1", std::move(path), 7, 0, 3}, shares_);
  }
};

TEST_F(DownloadTest, ServesWholeFilesUpToTheLimit) {
  write_file(share_ / "hello.txt", "hello world");
  write_file(share_ / "empty", "");
  DownloadResponse r = run("///hello.txt");  // ranges and stream id are not acted on
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.file_name, "hello.txt");
  EXPECT_EQ(r.file_size, 11u);
  EXPECT_EQ(r.data, base64_encode(std::string_view("hello world")));
  EXPECT_FALSE(r.stream_id);
  EXPECT_FALSE(r.error);

  // An empty file is a success whose data is present but empty, which differs from the absent data
  // of a refusal.
  DownloadResponse empty = run("empty");
  ASSERT_TRUE(empty.success);
  EXPECT_EQ(empty.file_size, 0u);
  EXPECT_EQ(empty.data, "");

  // The comma expression creates the file and then yields its path; resizing extends it with
  // zeros, so no large content has to be written.
  fs::resize_file((write_file(share_ / "exact", ""), share_ / "exact"), kDownloadFileLimit);
  DownloadResponse exact = run("exact");
  ASSERT_TRUE(exact.success);
  EXPECT_EQ(exact.file_size, kDownloadFileLimit);
  // Base64 turns each started group of 3 bytes into 4 characters: 10485760 / 3 rounds up to
  // 3495254, times 4 is 13981016.
  EXPECT_EQ(exact.data->size(), 13981016u);

  fs::resize_file((write_file(share_ / "big", ""), share_ / "big"), kDownloadFileLimit + 1);
  EXPECT_EQ(run("big").error, "File too large (10485761 bytes). Maximum supported: 10485760 bytes");
}

TEST_F(DownloadTest, Refusals) {
  write_file(share_ / "f", "x");
  fs::create_directories(share_ / "dir");
  fs::create_symlink(outside_ / "secret.txt", share_ / "leak");
  struct Case {
    DownloadRequest request;
    const char* error;
  };
  // Share ids are matched with case, so "S1" is unknown. The empty path and "/" both name the
  // share folder, which is no file.
  const Case cases[] = {
      {{"S1", "f", std::nullopt, std::nullopt, std::nullopt}, "Share not found"},
      {{"s1", "", std::nullopt, std::nullopt, std::nullopt}, "Not a file (folders not supported)"},
      {{"s1", "/", std::nullopt, std::nullopt, std::nullopt}, "Not a file (folders not supported)"},
      {{"s1", "dir", std::nullopt, std::nullopt, std::nullopt},
       "Not a file (folders not supported)"},
      {{"s1", "missing", std::nullopt, std::nullopt, std::nullopt}, "File not found"},
      {{"s1", "../outside/secret.txt", std::nullopt, std::nullopt, std::nullopt},
       "Path traversal not allowed"},
      // Refused before the disk is asked: the answer tells nothing of what exists outside.
      {{"s1", "../outside/missing", std::nullopt, std::nullopt, std::nullopt},
       "Path traversal not allowed"},
      {{"s1", "leak", std::nullopt, std::nullopt, std::nullopt}, "Path traversal not allowed"},
  };
  for (const Case& c : cases) {
    DownloadResponse r = handle_download_request(c.request, shares_);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error) << c.request.path;
    // A refusal must carry no name, size or data, not even when the file was found.
    EXPECT_FALSE(r.data || r.file_name || r.file_size);
  }
  DownloadResponse absolute =
      handle_download_request(DownloadRequest{"s1", (outside_ / "secret.txt").string(),
                                              std::nullopt, std::nullopt, std::nullopt},
                              shares_);
  // Leading slashes are dropped, so an absolute path is looked up inside the share.
  EXPECT_EQ(absolute.error, "File not found");
}

}  // namespace
}  // namespace tarnbeck::protocols
