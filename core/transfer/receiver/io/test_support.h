// Helpers shared by the tests of this folder (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "core/base/bytes.h"
#include "core/transfer/receiver/io/receive_file.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer::testing {

inline void write_text(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Deterministic pseudo-random bytes.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

inline Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Output of a shell command (for the b3sum and rdiff programs).
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// The lower-case hex digest the b3sum program prints for |p|.
inline std::string b3sum(const std::filesystem::path& p) {
  std::string line = run_command("b3sum --no-names '" + p.string() + "'");
  return line.substr(0, 64);
}

// A receive state of |size| bytes in |chunk|-byte chunks with an open, empty temporary file.
inline std::unique_ptr<ReceiveFile> make_state(const std::filesystem::path& dir, std::uint64_t size,
                                               std::uint32_t chunk, std::string id = "t-1") {
  auto s = std::make_unique<ReceiveFile>();
  s->transfer_id = std::move(id);
  s->file_name = "file.bin";
  s->file_size = size;
  s->chunk_size = chunk;
  s->total_chunks = size == 0 ? 1 : static_cast<std::uint32_t>((size + chunk - 1) / chunk);
  s->final_path = dir / "file.bin";
  s->temp_path = dir / ".t-1.file.bin.tmp";
  s->progress_path = dir / ".t-1.file.bin.progress";
  s->reset_received(s->total_chunks);
  auto file =
      platform::PositionedFile::open(s->temp_path, platform::PositionedFile::Mode::kCreateTruncate);
  EXPECT_TRUE(file) << file.error().to_string();
  s->temp_file.store(std::make_shared<platform::PositionedFile>(std::move(file).value()));
  return s;
}

}  // namespace tarnbeck::transfer::testing
