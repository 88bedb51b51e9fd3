#include "core/config/web_port_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {

namespace fs = std::filesystem;

TEST(WebPortFileTest, PublishedForEveryoneToReadAndReadBack) {
  testkit::TempDir dir;
  EXPECT_EQ(read_published_web_port(dir.path()).error().code, Errc::kNotFound);
  ASSERT_TRUE(publish_web_port(dir.path(), 9090));
  const fs::path path = dir.path() / "web-port";
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "9090\n");
  auto port = read_published_web_port(dir.path());
  ASSERT_TRUE(port) << port.error().to_string();
  EXPECT_EQ(*port, 9090);
  // A new port replaces the old one.
  ASSERT_TRUE(publish_web_port(dir.path(), 65535));
  EXPECT_EQ(*read_published_web_port(dir.path()), 65535);
}

TEST(WebPortFileTest, AnythingButOnePortIsRefused) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "web-port";
  for (const char* text : {"", "0", "65536", "-1", "+80", "80x", "8 0", "port = 80", "0x50"}) {
    std::ofstream(path, std::ios::trunc) << text;
    auto port = read_published_web_port(dir.path());
    ASSERT_FALSE(port) << text;
    EXPECT_EQ(port.error().code, Errc::kCorrupt) << text;
  }
  std::ofstream(path, std::ios::trunc) << " 8080 \r\n";
  EXPECT_EQ(*read_published_web_port(dir.path()), 8080);
}

}  // namespace
}  // namespace tarnbeck::config
