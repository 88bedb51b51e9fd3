/*
 * Fills one folder with receipts of chosen ages, damaged or misnamed files and entries that are
 * not receipts, then loads it once against a fixed time. The returned list and what is left on
 * disk are checked separately, because loading also deletes. Removal comes last, since it changes
 * the folder the earlier checks rely on.
 */
#include "core/transfer/receiver/receipt_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/peer/identity_key.h"
#include "testing/temp_dir.h"

namespace tarnbeck::transfer {
namespace {

namespace fs = std::filesystem;

// A fixed time makes the ages exact, so the limit can be tested to the second.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::chrono::seconds kDay{86400};

// Each call makes a new key, so two receipts never share an initiator; compare with the object
// that was saved, not with a second call.
StoredReceipt receipt(std::string id, std::int64_t completed_at) {
  auto key = p2p::Ed25519KeyPair::generate();
  EXPECT_TRUE(key.has_value());
  return StoredReceipt{std::move(id),
                       p2p::PeerId::from_public_key(key->public_key()),
                       std::string(64, 'a'),
                       7,
                       false,
                       completed_at};
}

void write(const fs::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the next step.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReceiptStore, KeepsWhatIsYoungerThanTheLimitAndDropsTheRest) {
  testkit::TempDir dir;
  const fs::path store = dir / "receipts";
  const StoredReceipt fresh = receipt("fresh", kNow - 60);
  StoredReceipt anonymous = receipt("no initiator, long id " + std::string(80, 'x'), kNow);
  anonymous.initiator.reset();
  anonymous.direct_pack = true;
  const StoredReceipt ahead = receipt("ahead", kNow + 500);  // clock went back meanwhile
  // "old" is exactly one day old, which is already too old.
  for (const auto& r : {fresh, anonymous, ahead, receipt("old", kNow - kDay.count())}) {
    ASSERT_TRUE(save_completion_receipt(store, r));
  }
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_all);
  // Not receipts, or not receipts of their own name: removed. Other names are not ours: kept.
  write(store / "broken.json", "{not json");
  // This copy parses well and is young enough; only its name disagrees with the id "fresh" inside.
  fs::copy_file(receipt_path(store, "fresh"), store / "renamed.json");
  write(store / "notes.txt", "the user's");
  fs::create_symlink(receipt_path(store, "fresh"), store / "link.json");

  std::vector<StoredReceipt> loaded = load_completion_receipts(store, kDay, kNow);
  // Directory order is unspecified, so the result is sorted by id before it is compared.
  std::sort(loaded.begin(), loaded.end(),
            [](const auto& a, const auto& b) { return a.transfer_id < b.transfer_id; });
  StoredReceipt ahead_now = ahead;
  ahead_now.completed_at = kNow;
  EXPECT_EQ(loaded, (std::vector<StoredReceipt>{ahead_now, fresh, anonymous}));
  for (const char* gone : {"broken.json", "renamed.json"}) {
    EXPECT_FALSE(fs::exists(store / gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(receipt_path(store, "old")));
  EXPECT_TRUE(fs::exists(store / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(store / "link.json"));

  remove_completion_receipt(store, "fresh");
  remove_completion_receipt(store, "never there");
  // Of the three loaded before, "ahead" and the anonymous one remain. The link now points nowhere
  // and is still skipped.
  EXPECT_EQ(load_completion_receipts(store, kDay, kNow).size(), 2u);
  EXPECT_TRUE(load_completion_receipts(dir / "missing", kDay, kNow).empty());
}

}  // namespace
}  // namespace tarnbeck::transfer
