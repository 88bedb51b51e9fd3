// The transfer receiver's data-channel side with direct-pack transfers: packs unpacked into the
// transfer's staging directory and nowhere else, the progress and disk space they count, and
// floods of packs that must not hold up another peer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datachannel/data_stream.h"
#include "core/datachannel/pack_unpack.h"
#include "core/datachannel/receiver_test_support.h"
#include "core/datachannel/tcp_receiver.h"
#include "core/datachannel/transfer_receiver_side.h"
#include "core/datachannel/transfer_receiver_side_test_support.h"
#include "core/datachannel/wire_format.h"
#include "core/transfer/receiver/receiver_test_support.h"
#include "platform/confined_dir.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;
using transfer::testing::b3;
using transfer::testing::read_text;
using namespace side_test;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

DataFrame pack_frame(std::uint32_t index, std::string bytes, std::string manifest) {
  return DataFrame{index, Bytes(bytes.begin(), bytes.end()), std::string(64, '0'),
                   std::move(manifest)};
}

TEST_F(TransferReceiverSideTest, PacksOfADirectPackTransferAreUnpackedAndComplete) {
  // The transfer's size is that of every file of its packs.
  ASSERT_TRUE(send(initiate_top_folder()).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", 2}).success);
  auto deliver = [&](DataFrame frame) -> std::string {
    auto done = testkit::run_on(io_, side_->deliver_pack("dp", std::move(frame)));
    return done ? "" : done.error().message;
  };
  const std::string first_manifest =
      R"([{"path":"top/a.txt","size":3},{"path":"top/sub/b","size":4}])";
  const std::string second_manifest = R"([{"path":"top/c","size":2}])";

  ASSERT_EQ(deliver(pack_frame(0, "aaabbbb", first_manifest)), "");
  auto state = receiver_->lookup_active_transfer("dp");
  ASSERT_TRUE(state);
  EXPECT_EQ(read_text(state->temp_path / "top/a.txt"), "aaa");
  EXPECT_EQ(read_text(state->temp_path / "top/sub/b"), "bbbb");

  struct Case {
    const char* name;
    DataFrame frame;
    std::string error;  // empty: taken
  };
  const std::vector<Case> refused = {
      {"sizes that do not add up to the pack", pack_frame(1, "cc+", second_manifest),
       "pack chunk 1 unpack: Pack manifest consumed 2 bytes but chunk has 3 bytes"},
      {"an index past the transfer's packs", pack_frame(7, "cc", second_manifest),
       "pack chunk 7 mark: Invalid pack chunk 7 for transfer dp (total_chunks=2)"},
      {"a manifest that is not one", pack_frame(1, "cc", "{"),
       "pack chunk 1 unpack: Invalid pack manifest: "},
      {"a path leaving the staging directory", pack_frame(1, "cc", R"([{"path":"../c","size":2}])"),
       "pack chunk 1 unpack: "},
      {"a path half a million folders deep",
       pack_frame(1, "cc", R"([{"path":")" + repeated("a/", 500000) + R"(c","size":2}])"),
       "pack chunk 1 unpack: Bundle entry path longer than 4095 bytes (1000001): a/a/"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const std::string got = deliver(r.frame);
    EXPECT_EQ(got.substr(0, r.error.size()), r.error) << got;
  }
  EXPECT_FALSE(fs::exists(state->temp_path.parent_path() / "c"));
  EXPECT_FALSE(fs::exists(state->temp_path / "a"));  // nothing of the deep path was made
  EXPECT_EQ(testkit::run_on(io_, side_->deliver_pack("nope", pack_frame(0, "cc", second_manifest)))
                .error()
                .message,
            "pack chunk 0 decrypt: Transfer nope not found");

  // A pack sent again is written again; the manifest of its first arrival is kept.
  ASSERT_EQ(deliver(pack_frame(0, "aaabbbb", first_manifest)), "");
  ASSERT_EQ(deliver(pack_frame(1, "cc", second_manifest)), "");
  {
    std::lock_guard lock(state->direct_pack_manifests.mu);
    EXPECT_EQ((*state->direct_pack_manifests.value)[0], first_manifest);
  }
  ASSERT_TRUE(send(complete("dp", b3("aaabbbbcc"))).success);
  EXPECT_EQ(read_text(inbox() / "top/a.txt"), "aaa");
  EXPECT_EQ(read_text(inbox() / "top/sub/b"), "bbbb");
  EXPECT_EQ(read_text(inbox() / "top/c"), "cc");
}

class RecordingProgress final : public transfer::ProgressSink {
 public:
  asio::awaitable<Result<void>> report(transfer::KvBody update) override {
    updates.push_back(std::move(update));
    co_return ok();
  }
  asio::awaitable<Result<void>> flush() override { co_return ok(); }
  std::vector<transfer::KvBody> updates;
};

TEST_F(TransferReceiverSideTest, APackRecordedForTheFirstTimeReportsTheTransfersProgress) {
  auto sink = std::make_shared<RecordingProgress>();
  receiver_->set_progress_sink(sink);
  ASSERT_TRUE(send(initiate_top_folder()).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", 2}).success);
  auto deliver = [&](DataFrame frame) {
    auto done = testkit::run_on(io_, side_->deliver_pack("dp", std::move(frame)));
    ASSERT_TRUE(done) << done.error().message;
  };
  const std::string first = R"([{"path":"top/a.txt","size":3},{"path":"top/sub/b","size":4}])";
  sink->updates.clear();

  deliver(pack_frame(0, "aaabbbb", first));
  ASSERT_EQ(sink->updates.size(), 1u);
  EXPECT_EQ(sink->updates[0].transfer_id, "dp");
  EXPECT_EQ(sink->updates[0].status, "transferring");
  EXPECT_EQ(sink->updates[0].completed_chunks, 1u);
  EXPECT_EQ(sink->updates[0].total_chunks, 2u);
  EXPECT_EQ(sink->updates[0].bytes_transferred, 7u);
  EXPECT_FALSE(sink->updates[0].error_message);

  // The same pack again moves nothing, so it reports nothing.
  deliver(pack_frame(0, "aaabbbb", first));
  EXPECT_EQ(sink->updates.size(), 1u);

  deliver(pack_frame(1, "cc", R"([{"path":"top/c","size":2}])"));
  ASSERT_EQ(sink->updates.size(), 2u);
  EXPECT_EQ(sink->updates[1].completed_chunks, 2u);
  EXPECT_EQ(sink->updates[1].bytes_transferred, 9u);
}

// The folders a transfer's packs make count against the disk space it was admitted with, as its
// bytes do: a pack naming a path thousands of folders deep (or thousands of folders) is refused
// once its folders would pass that space, and what it made counts as written. A folder of tiny
// files, each in a folder of its own, still comes whole: its Initiate named those folders.
TEST_F(TransferReceiverSideTest, TheFoldersOfPacksCountAgainstTheTransfersDiskSpace) {
  auto deliver = [&](const std::string& id, DataFrame frame) -> std::string {
    auto done = testkit::run_on(io_, side_->deliver_pack(id, std::move(frame)));
    return done ? "" : done.error().message;
  };
  // How deep the chain of "d" folders below |dir| goes.
  auto depth_below = [](const fs::path& dir) {
    auto at = platform::ConfinedDir::open(dir);
    std::size_t depth = 0;
    while (at && at->entry_status("d")) {
      at = at->open_dir("d");
      ++depth;
    }
    return depth;
  };

  const std::string content(8192, 'x');
  auto hostile = initiate("deep", content, kChunk, "top");
  hostile.bundle_manifest = R"([{"path":"top/a","size":8192}])";
  ASSERT_TRUE(send(hostile).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"deep", 1}).success);
  auto state = receiver_->lookup_active_transfer("deep");
  ASSERT_TRUE(state);
  const std::uint64_t admitted = state->space_claim.bytes;
  const std::string deep = repeated("d/", 2000);
  const std::string got =
      deliver("deep", pack_frame(0, "", R"([{"path":")" + deep + R"(f","size":0}])"));
  EXPECT_NE(got.find("pack chunk 0 unpack: mkdir "), std::string::npos) << got;
  EXPECT_NE(got.find(fmt::format("DirectPack transfer deep would make more folders than the {} "
                                 "bytes it was admitted with hold",
                                 admitted)),
            std::string::npos)
      << got;
  const std::size_t made = depth_below(state->temp_path);
  EXPECT_GT(made, 0u);
  EXPECT_EQ(made, admitted / transfer::kFolderClaimBytes);
  EXPECT_EQ(state->staged_folder_bytes.load(), made * transfer::kFolderClaimBytes);
  EXPECT_LT(
      state->space_claim.outstanding(state->bytes_done.load() + state->staged_folder_bytes.load()),
      transfer::kFolderClaimBytes);
  // Wide instead of deep: the same.
  std::string wide = "[";
  for (int i = 0; i < 2000; ++i)
    wide += fmt::format(R"({}{{"path":"w{}/f","size":0}})", i ? "," : "", i);
  EXPECT_NE(deliver("deep", pack_frame(0, "", wide + "]")).find("would make more folders"),
            std::string::npos);
  EXPECT_EQ(state->staged_folder_bytes.load(), made * transfer::kFolderClaimBytes);
  ASSERT_TRUE(send(protocols::TransferCancel{"deep", std::nullopt}).success);
  EXPECT_FALSE(fs::exists(state->temp_path));

  // Forty files of one byte, each in a folder of its own: forty-one folders beside 40 bytes.
  std::string files = "[";
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    files += fmt::format(R"({}{{"path":"many/f{}/x","size":1}})", i ? "," : "", i);
    bytes += static_cast<char>('a' + i % 26);
  }
  files += "]";
  auto honest = initiate("many", bytes, kChunk, "many");
  honest.bundle_manifest = files;
  ASSERT_TRUE(send(honest).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"many", 1}).success);
  ASSERT_EQ(deliver("many", pack_frame(0, bytes, files)), "");
  auto many = receiver_->lookup_active_transfer("many");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->staged_folder_bytes.load(), 41 * transfer::kFolderClaimBytes);
  ASSERT_TRUE(send(complete("many", b3(bytes))).success);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(read_text(inbox() / fmt::format("many/f{}/x", i)), std::string(1, bytes[i]));
  }
}

// The working directory is moved to |dir| while the object lives, so a write made relative to
// it shows up there.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(TransferReceiverSideTest, PacksLandOnlyBeneathTheStagingDirectoryOpenedForThem) {
  const fs::path cwd = dir_.path() / "cwd";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(cwd);
  fs::create_directories(outside / "sub");
  transfer::testing::write_text(outside / "victim", "keep");
  WorkingDirectory moved(cwd);
  auto deliver = [&](std::string id, DataFrame frame) -> std::string {
    auto done = testkit::run_on(io_, side_->deliver_pack(std::move(id), std::move(frame)));
    return done ? "" : done.error().message;
  };

  // A transfer registered without chunks (a folder with no staging directory of its own) takes
  // no pack: nothing is written relative to the working directory or anywhere else.
  auto folder = initiate("pf", "xx", kChunk, "top");
  folder.total_chunks = 0;
  folder.data_channel_supported = true;
  ASSERT_TRUE(send(folder).success);
  EXPECT_EQ(deliver("pf", pack_frame(0, "xx", R"([{"path":"etc/cron.d/x","size":2}])")),
            "pack chunk 0 unpack: Transfer pf has no staging directory for packs");
  EXPECT_FALSE(fs::exists(cwd / "etc"));
  EXPECT_TRUE(!fs::exists(inbox()) || fs::is_empty(inbox()));

  // A DirectPack transfer writes beneath the directory it made and opened when switched on
  // (large enough for the four packs below to be a count it may announce).
  ASSERT_TRUE(send(initiate("dp", std::string(2 * kChunk, 'x'), kChunk, "top")).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", 4}).success);
  auto state = receiver_->lookup_active_transfer("dp");
  ASSERT_TRUE(state);
  const fs::path staging = state->temp_path;
  ASSERT_EQ(deliver("dp", pack_frame(0, "aa", R"([{"path":"top/a","size":2}])")), "");

  // Links planted inside the staging tree are never written through: a folder swapped for a
  // link fails the pack, a file swapped for one is replaced by the pack's file.
  fs::create_directory_symlink(outside / "sub", staging / "top" / "sub");
  EXPECT_NE(deliver("dp", pack_frame(1, "bb", R"([{"path":"top/sub/b","size":2}])")), "");
  EXPECT_TRUE(fs::is_empty(outside / "sub"));
  fs::create_symlink(outside / "victim", staging / "top" / "c");
  ASSERT_EQ(deliver("dp", pack_frame(2, "cc", R"([{"path":"top/c","size":2}])")), "");
  EXPECT_EQ(read_text(outside / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(staging / "top" / "c"));
  EXPECT_EQ(read_text(staging / "top" / "c"), "cc");

  // The staging directory itself swapped for a link: later packs still go to the directory that
  // was opened, never to where the link leads.
  fs::rename(staging, dir_.path() / "moved-staging");
  fs::create_directory_symlink(outside, staging);
  ASSERT_EQ(deliver("dp", pack_frame(3, "dd", R"([{"path":"top/d","size":2}])")), "");
  EXPECT_FALSE(fs::exists(outside / "top"));
  EXPECT_EQ(read_text(dir_.path() / "moved-staging" / "top" / "d"), "dd");
  EXPECT_FALSE(fs::exists(cwd / "top"));
}

// Holds every unpack into one directory at work until let go, or until half a minute has passed
// since the first (so a receiver that lets nothing else run meanwhile shows as a failure, not a
// hang).
class UnpackHold {
 public:
  explicit UnpackHold(fs::path dir) : dir_(std::move(dir)) {
    set_pack_unpack_hook_for_testing([this](const fs::path& shown) {
      if (shown != dir_) return;
      std::unique_lock lock(mu_);
      if (!deadline_) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      ++held_;
      cv_.wait_until(lock, *deadline_, [&] { return let_go_; });
      --held_;
    });
  }
  ~UnpackHold() {
    let_go();
    set_pack_unpack_hook_for_testing(nullptr);
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
    }
    cv_.notify_all();
  }

 private:
  fs::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::size_t held_ = 0;
  bool let_go_ = false;
};

// The manifest of one pack of |files| empty files with long names beneath |top|, about 64 KiB.
std::string empty_files_manifest(const std::string& top, int files) {
  std::string out = "[";
  for (int i = 0; i < files; ++i) {
    if (i > 0) out += ",";
    out +=
        R"({"path":")" + top + "/" + std::string(200, 'f') + std::to_string(i) + R"(","size":0})";
  }
  return out + "]";
}

// A hostile initiator floods a direct-pack transfer with packs whose payload is empty and whose
// manifest is long, while their unpacking is held at work. Each of its frames is charged its task
// and its manifest, so its stream stops reading once its share of the budget (half of 8 MiB) is
// taken; and its packs take turns on the pool, one slot fewer than the pool has threads, so the
// other peer's chunk is written and answered meanwhile. Let go, every pack of the flood is
// handled.
TEST_F(TransferReceiverSideTest, AFloodOfEmptyPacksHoldsNoOtherPeersChunk) {
  auto side = std::make_shared<TransferReceiverSide>(
      receiver_, [](std::string) { return ips_of(true); }, &this_machine);
  auto dc = budgeted(side);
  const std::optional<tcp::endpoint> listening = listen(dc);
  ASSERT_TRUE(listening);
  const tcp::endpoint server = *listening;
  auto flood = initiate("flood", std::string(2 * kChunk, 'x'), kChunk, "top");
  flood.data_channel_supported = true;
  ASSERT_TRUE(send(peer_a_, flood).success);
  ASSERT_TRUE(send(peer_a_, protocols::TransferEnableDirectPack{"flood", 1}).success);
  const std::string c = content();
  auto honest = initiate("honest", c, kChunk, "honest.bin");
  honest.data_channel_supported = true;
  ASSERT_TRUE(send(peer_b_, honest).success);
  auto state = receiver_->lookup_active_transfer("flood");
  ASSERT_TRUE(state);
  UnpackHold hold(state->temp_path);

  constexpr std::uint32_t kPacks = 32;
  const std::string manifest = empty_files_manifest("top", 300);
  const std::uint64_t charge = frame_tail_charge(static_cast<std::uint32_t>(manifest.size()));
  std::string packs = *encode_data_stream_header({"flood", 0, 3});
  for (std::uint32_t i = 0; i < kPacks; ++i) {
    packs += *encode_data_frame(pack_frame(0, "", manifest));
  }
  std::optional<std::string> flooded;
  asio::co_spawn(io_, stream_test::exchange(server, packs),
                 [&flooded](std::exception_ptr, std::string got) { flooded = std::move(got); });
  const std::string attacker = peer_a_.to_base58();
  ASSERT_TRUE(run_until(io_, [&] {
    return hold.held() > 0 && dc->frame_budget->peer_available(attacker) < charge;
  })) << "the flood's frames hold no share of the budget";
  EXPECT_LE(held_of(*dc), dc->frame_budget->capacity() / 2);

  auto first = chunk("honest", c, kChunk, 0);
  std::optional<std::string> answered;
  asio::co_spawn(io_,
                 stream_test::exchange(
                     server, *encode_data_stream_header({"honest", 0, 3}) +
                                 *encode_data_frame(DataFrame{0, std::move(first.data),
                                                              std::string(64, '0'), std::nullopt})),
                 [&answered](std::exception_ptr, std::string got) { answered = std::move(got); });
  ASSERT_TRUE(run_until(io_, [&] { return answered.has_value(); }));
  EXPECT_GT(hold.held(), 0u) << "the other peer's chunk waited for the flood's unpacking";
  EXPECT_EQ(*answered, encode_data_channel_reply({true, std::nullopt, 1}));
  EXPECT_EQ(receiver_->lookup_active_transfer("honest")->received[0].load(),
            transfer::kChunkRecorded);
  EXPECT_LE(held_of(*dc), dc->frame_budget->capacity() / 2);
  EXPECT_FALSE(flooded);

  hold.let_go();
  ASSERT_TRUE(run_until(io_, [&] { return flooded.has_value(); }));
  EXPECT_EQ(*flooded, encode_data_channel_reply({true, std::nullopt, kPacks}));
  EXPECT_EQ(held_of(*dc), 0u);
}

// An honest peer's many small packs, over two streams beside a budget whose share holds two of
// them at once (each its payload, task and manifest): every pack waits its turn and the transfer
// completes with the files sent.
TEST_F(TransferReceiverSideTest, ManySmallPacksOfOnePeerCompleteWithinATightBudget) {
  constexpr std::uint32_t kPacks = 64;
  constexpr std::size_t kFile = 32 * 1024;
  std::vector<std::string> files;
  std::string all;
  for (std::uint32_t i = 0; i < kPacks; ++i) {
    files.push_back(std::string(kFile, static_cast<char>('a' + i % 26)));
    all += files.back();
  }
  auto dc = std::make_shared<DataChannelReceiver>(side_);
  const std::string manifest_of_first = R"([{"path":"top/f0","size":32768}])";
  const std::uint64_t frame_charge =
      kFile + frame_tail_charge(static_cast<std::uint32_t>(manifest_of_first.size() + 1));
  dc->frame_budget = std::make_shared<FrameBudget>(4 * frame_charge, 2 * frame_charge);
  dc->idle_timeout = std::chrono::minutes(10);
  const std::optional<tcp::endpoint> listening = listen(dc);
  ASSERT_TRUE(listening);
  auto request = initiate("dp", all, kChunk, "top");
  request.data_channel_supported = true;
  ASSERT_TRUE(send(request).success);
  ASSERT_TRUE(send(protocols::TransferEnableDirectPack{"dp", kPacks}).success);

  std::vector<std::string> streams = {*encode_data_stream_header({"dp", 0, 3}),
                                      *encode_data_stream_header({"dp", 1, 3})};
  for (std::uint32_t i = 0; i < kPacks; ++i) {
    const std::string manifest =
        R"([{"path":"top/f)" + std::to_string(i) + R"(","size":)" + std::to_string(kFile) + "}]";
    streams[i % 2] += *encode_data_frame(pack_frame(i, files[i], manifest));
  }
  std::vector<std::optional<std::string>> replies(2);
  for (std::size_t i = 0; i < 2; ++i) {
    asio::co_spawn(
        io_, stream_test::exchange(*listening, streams[i]),
        [&replies, i](std::exception_ptr, std::string got) { replies[i] = std::move(got); });
  }
  ASSERT_TRUE(run_until(io_, [&] { return replies[0] && replies[1]; }));
  for (const auto& reply : replies) {
    EXPECT_EQ(*reply, encode_data_channel_reply({true, std::nullopt, kPacks / 2}));
  }
  const protocols::TransferResponse done = send(complete("dp", b3(all)));
  ASSERT_TRUE(done.success) << transfer::testing::error_of(done);
  for (std::uint32_t i = 0; i < kPacks; i += 21) {
    EXPECT_EQ(read_text(inbox() / "top" / ("f" + std::to_string(i))), files[i]) << i;
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
