#include "core/sync/shuttle/micro_pack_upload.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "core/base/async/spawn.h"
#include "core/sync/shuttle/shuttle_test_support.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

class MicroPackUploadTest : public testing::ShuttleStandInTest {};

// A pack holds no upload slot while it waits for spool room or is built: it asks for the slot
// once its spool file is written, and paces its bytes before it gives the slot back.
TEST_F(MicroPackUploadTest, TheUploadSlotIsTakenOnceThePackIsSpooledAndHeldThroughThePacing) {
  BlockingPool pool(2, 8);
  const UploadContext up = upload_context(pool, 9);
  const fs::path run_dir = dir_ / "run";
  fs::create_directories(run_dir);
  auto presign = std::make_shared<PackPresignChannel>(4);
  struct Seen {
    // Starts at a value the run cannot produce, so a slot that is never asked for fails the check
    // for 1.
    std::size_t spool_files_at_slot = 99;
    bool slot_held_at_throttle = false;
    bool slot_released = false;
    std::uint64_t throttled_bytes = 0;
  };
  auto seen = std::make_shared<Seen>();
  PackUploadContext ctx;
  ctx.upload = &up;
  ctx.run_dir = run_dir;
  ctx.spool_pair_bytes = 1 << 20;
  ctx.presign = presign;
  ctx.upload_slot = [seen, run_dir]() -> asio::awaitable<Result<std::shared_ptr<void>>> {
    seen->spool_files_at_slot = files_in(run_dir);
    // A shared_ptr built from nullptr with a deleter still runs that deleter when its last copy
    // goes, so the flag marks the moment the upload lets go of the slot.
    std::shared_ptr<void> slot(nullptr, [seen](void*) { seen->slot_released = true; });
    co_return slot;
  };
  ctx.throttle = [seen](std::uint64_t bytes,
                        std::chrono::steady_clock::time_point) -> asio::awaitable<void> {
    seen->slot_held_at_throttle = !seen->slot_released;
    seen->throttled_bytes = bytes;
    co_return;
  };

  std::vector<MicroPackEntry> entries;
  entries.push_back({std::string(64, 'a'), Bytes(100, 1)});
  entries.push_back({std::string(64, 'b'), Bytes(50, 2)});
  asio::io_context io;
  cloud::ApiClient client = *api_;
  spawn_detached(
      io.get_executor(),
      run_presign_batcher(presign, client, "p7", std::nullopt, std::make_shared<LatencySamples>()),
      "pack presign batcher");
  std::optional<Result<MicroPackUploadResult>> result;
  asio::co_spawn(io, upload_micro_pack(std::move(entries), ctx),
                 [&](std::exception_ptr, Result<MicroPackUploadResult> r) {
                   result.emplace(std::move(r));
                   // The batcher waits on this channel; closing it lets the batcher end, so that
                   // io.run() can return.
                   presign->close();
                 });
  io.run();

  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ(seen->spool_files_at_slot, 1u);
  EXPECT_TRUE(seen->slot_held_at_throttle);
  EXPECT_TRUE(seen->slot_released);
  EXPECT_EQ(seen->throttled_bytes, (*result)->pack.size);
  // The entries hold 100 and 50 bytes and each adds 28 in the pack: 150 + 56 = 206.
  EXPECT_EQ((*result)->pack.size, 150u + 2 * 28);
  EXPECT_EQ(files_in(run_dir), 0u);
}

}  // namespace
}  // namespace tarnbeck::shuttle
