// Requests that carry a whole file, a bundle or a delta in one exchange.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/async/blocking_job.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/sealing.h"
#include "core/crypto/strict_base64.h"
#include "core/transfer/receiver/receiver_test_support.h"
#include "platform/access_checks_for_testing.h"
#include "platform/folder_access.h"
#include "testing/log_capture.h"

namespace tarnbeck::transfer::testing {
namespace {

protocols::TransferInitiateWithData with_data(std::string id, std::string_view content,
                                              std::string file_name = "small.txt") {
  protocols::TransferInitiateWithData r;
  r.transfer_id = std::move(id);
  r.dest_share_id = "s1";
  r.dest_path = "inbox";
  r.file_name = std::move(file_name);
  r.file_size = content.size();
  r.checksum = b3(content);
  r.data = to_bytes(content);
  return r;
}

Bytes zstd_compress(std::string_view text) {
  Bytes out(ZSTD_compressBound(text.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path());
  return out;
}

using WholeFileTest = ReceiverTest;

TEST_F(WholeFileTest, SmallFileIsWrittenAndVerified) {
  write_text(inbox() / "small.txt", "old");
  auto answer = send(with_data("w1", "hello world"));
  ASSERT_TRUE(answer.success) << error_of(answer);
  EXPECT_EQ(answer.data,
            protocols::TransferResponseData(protocols::TransferCompleted{true, b3("hello world")}));
  EXPECT_EQ(read_text(inbox() / "small.txt"), "hello world");
  EXPECT_EQ(files_under(inbox()).size(), 1u);  // no temporary file left
}

// Whatever stands at the final name, a received file lands whole or not at all, no temporary
// entry stays behind, a link there is replaced as a link (its target is never written) and a
// directory there is refused and kept.
TEST_F(WholeFileTest, EveryKindOfEntryAtTheFinalNameEndsWholeOrRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // what stands at the final name
    bool delivered;
  };
  const fs::path outside = dir_ / "outside.txt";
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"older file", [](const fs::path& p) { write_text(p, "older content"); }, true},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }, true},
      {"link to a file outside",
       [&](const fs::path& p) {
         write_text(outside, "outside");
         fs::create_symlink(outside, p);
       },
       true},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "kept"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file_name = "f" + std::to_string(++n) + ".txt";
    fs::create_directories(inbox());
    c.make(inbox() / file_name);
    const bool taken = fs::exists(fs::symlink_status(inbox() / file_name));
    const std::size_t before = files_under(inbox()).size();
    auto answer = send(with_data("w" + std::to_string(n), "received bytes", file_name));
    EXPECT_EQ(answer.success, c.delivered) << error_of(answer);
    const std::size_t entries = files_under(inbox()).size();
    if (c.delivered) {
      EXPECT_FALSE(fs::is_symlink(inbox() / file_name));
      EXPECT_EQ(read_text(inbox() / file_name), "received bytes");
      EXPECT_EQ(entries, before + (taken ? 0 : 1));
    } else {
      EXPECT_TRUE(fs::is_directory(inbox() / file_name / "kept"));
      EXPECT_EQ(entries, before);
    }
  }
  EXPECT_EQ(read_text(outside), "outside");
  // Only the final names: no temporary entry from any case.
  for (const auto& p : files_under(inbox())) {
    EXPECT_EQ(p.filename().string().find("tarnbeck-tmp"), std::string::npos) << p;
  }
}

TEST_F(WholeFileTest, FailuresLeaveTheOlderFile) {
  struct Case {
    const char* name;
    protocols::TransferInitiateWithData request;
    std::string error;
    const char* throws_at = nullptr;  // the blocking step that throws
  };
  auto bad_sum = with_data("w1", "new bytes");
  bad_sum.checksum = b3("other");
  auto not_zstd = with_data("w1", "new bytes");
  not_zstd.compressed = "zstd";
  auto capital = with_data("w1", "new bytes");
  capital.compressed = "ZSTD";
  capital.data = zstd_compress("new bytes");
  auto bad_name = with_data("w1", "new bytes", "a:b");
  const std::vector<Case> cases = {
      {"checksum", bad_sum, "Checksum mismatch"},
      {"not zstd", not_zstd, "Decompression failed: zstd decompression failed: "},
      {"other compression word", capital, "Checksum mismatch"},
      {"name", bad_name, ""},
      {"decrypt job throws", with_data("w1", "new bytes"), "decrypt task failed: job lost",
       "decrypt task failed"},
      {"write throws", with_data("w1", "new bytes"), "write task failed: job lost",
       "write task failed"},
  };
  write_text(inbox() / "small.txt", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fault {
      explicit Fault(const char* at) {
        if (!at) return;
        set_blocking_job_fault_for_testing([at = std::string(at)](std::string_view label) {
          if (label == at) throw std::runtime_error("job lost");
        });
      }
      ~Fault() { set_blocking_job_fault_for_testing(nullptr); }
    } fault(c.throws_at);
    auto answer = send(c.request);
    EXPECT_FALSE(answer.success);
    EXPECT_TRUE(error_of(answer).starts_with(c.error)) << error_of(answer);
    EXPECT_EQ(read_text(inbox() / "small.txt"), "old");
    EXPECT_EQ(files_under(inbox()).size(), 1u);
  }
}

// The destination folder removed while the file is being written is made again and the file
// lands in it whole, with no temporary entry left.
TEST_F(WholeFileTest, AFolderRemovedDuringTheWriteIsMadeAgain) {
  testkit::LogCapture log;
  fs::create_directories(inbox());
  const fs::path folder = inbox();
  set_blocking_job_fault_for_testing([folder](std::string_view label) {
    if (label == "whole file named") fs::remove_all(folder);
  });
  auto answer = send(with_data("w1", "arrived while the folder went"));
  set_blocking_job_fault_for_testing(nullptr);
  ASSERT_TRUE(answer.success) << error_of(answer);
  EXPECT_EQ(read_text(inbox() / "small.txt"), "arrived while the folder went");
  EXPECT_EQ(files_under(inbox()).size(), 1u);
  EXPECT_EQ(log.matching("[Receiver] Destination directory missing, recreating " +
                         fs::absolute(inbox()).string())
                .size(),
            1u);
  EXPECT_EQ(log.matching("[Receiver] InitiateWithData w1 completed (dest dir recreated)").size(),
            1u);
}

TEST_F(WholeFileTest, CompressedAndEncryptedPayloads) {
  auto zipped = with_data("w1", "compressible compressible compressible");
  zipped.data = zstd_compress("compressible compressible compressible");
  zipped.compressed = "zstd";
  ASSERT_TRUE(send(zipped).success);
  EXPECT_EQ(read_text(inbox() / "small.txt"), "compressible compressible compressible");

  // A sender key without a static key of our own is refused before anything is written.
  auto keyed = with_data("w2", "secret", "s.txt");
  keyed.sender_public_key = std::string(44, 'A');
  auto answer = send(keyed);
  EXPECT_FALSE(answer.success);
  EXPECT_FALSE(fs::exists(inbox() / "s.txt"));
}

TEST_F(WholeFileTest, BundleIsUnpackedBesideTheFinalPath) {
  const std::string a = "alpha";
  const std::string b = "bravo!";
  auto request = with_data("b1", a + b, "bundle");
  request.bundle_manifest = R"([{"path":"d/a.txt","size":5},{"path":"b.txt","size":6}])";
  auto answer = send(request);
  ASSERT_TRUE(answer.success) << error_of(answer);
  EXPECT_EQ(read_text(inbox() / "d" / "a.txt"), a);
  EXPECT_EQ(read_text(inbox() / "b.txt"), b);
}

TEST_F(WholeFileTest, BundleWithAnEscapingEntryWritesNothing) {
  write_text(inbox() / "keep.txt", "old");
  auto request = with_data("b1", "alphabravo!", "bundle");
  request.bundle_manifest = R"([{"path":"keep.txt","size":5},{"path":"../x","size":6}])";
  auto answer = send(request);
  EXPECT_FALSE(answer.success);
  EXPECT_TRUE(error_of(answer).starts_with("Bundle unpack failed: ")) << error_of(answer);
  EXPECT_FALSE(fs::exists(share_root_ / "x"));
  EXPECT_EQ(read_text(inbox() / "keep.txt"), "old");
  EXPECT_EQ(files_under(inbox()).size(), 1u);  // no bundle file or staging left
}

// ------------------------------------------------------------------ delta

// A share whose folder became a link receives nothing. Finding that out walks the file system,
// so it happens on a pool thread for every kind of receive (a delta included), and the refusal
// is the same.
TEST_F(WholeFileTest, ADestinationIsCheckedOnThePoolAndAMovedShareRefused) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "moved");
  p2p::LocalShare moved{"s2", "Moved", (dir_ / "moved").string()};
  moved.exact_folder = true;
  testkit::run_sync(register_share_task(shares_, moved));
  std::mutex mu;
  std::vector<std::thread::id> checks;
  struct ResetFault {  // before what the hook sees goes
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  set_blocking_job_fault_for_testing([&](std::string_view label) {
    if (label != "destination check task failed" && label != "delta destination check task failed")
      return;
    std::lock_guard lock(mu);
    checks.push_back(std::this_thread::get_id());
  });
  auto plain = initiate("t1", "chunked bytes", 65536);
  plain.dest_share_id = "s2";
  auto whole = with_data("w1", "whole bytes");
  whole.dest_share_id = "s2";
  protocols::TransferDelta delta;
  delta.transfer_id = "d1";
  delta.dest_share_id = "s2";
  delta.dest_path = "inbox";
  delta.file_name = "doc.txt";
  delta.new_file_size = 1;
  delta.new_checksum = b3("x");
  const std::vector<std::pair<const char*, TransferRequest>> cases = {
      {"initiate", plain},
      {"initiate with data", whole},
      {"delta", delta},
  };
  const std::string refusal = "Invalid destination path: Share folder " + moved.path +
                              " now resolves to " + fs::canonical(dir_ / "elsewhere").string() +
                              ": it became a link or was moved";
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    checks.clear();
    auto answer = send(request);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(error_of(answer), refusal);
    std::lock_guard lock(mu);
    ASSERT_EQ(checks.size(), 1u) << "the destination was checked on the loop";
    EXPECT_NE(checks[0], std::this_thread::get_id());
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // The share the test set up still receives.
  checks.clear();
  auto honest = send(with_data("w2", "whole bytes"));
  EXPECT_TRUE(honest.success) << error_of(honest);
  EXPECT_EQ(checks.size(), 1u);
}

// Making an Initiate's destination folder is file work too: it happens on a pool thread.
TEST_F(WholeFileTest, AnInitiatesFolderIsMadeOnThePool) {
  std::mutex mu;
  std::vector<std::thread::id> made;
  struct ResetFault {  // before what the hook sees goes
    ~ResetFault() { set_blocking_job_fault_for_testing(nullptr); }
  } reset;
  set_blocking_job_fault_for_testing([&](std::string_view label) {
    if (label != "share folder task failed") return;
    std::lock_guard lock(mu);
    made.push_back(std::this_thread::get_id());
  });
  auto answer = send(initiate("t1", "chunked bytes", 65536, "file.bin", "new/deeper"));
  EXPECT_TRUE(answer.success) << error_of(answer);
  EXPECT_TRUE(fs::is_directory(share_root_ / "new" / "deeper"));
  std::lock_guard lock(mu);
  ASSERT_EQ(made.size(), 1u) << "the folder was made on the loop";
  EXPECT_NE(made[0], std::this_thread::get_id());
}

class DeltaTest : public ReceiverTest {
 protected:
  // Runs the rdiff program: signature of |old_text|, delta towards |new_text|.
  Bytes rdiff_delta(std::string_view old_text, std::string_view new_text) {
    const fs::path work = dir_ / "rdiff";
    fs::create_directories(work);
    write_text(work / "old", old_text);
    write_text(work / "new", new_text);
    const std::string cmd = "rdiff signature '" + (work / "old").string() + "' '" +
                            (work / "sig").string() + "' && rdiff delta '" +
                            (work / "sig").string() + "' '" + (work / "new").string() + "' '" +
                            (work / "delta").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return to_bytes(read_text(work / "delta"));
  }

  protocols::TransferDelta delta(std::string_view new_text, Bytes data,
                                 std::string file_name = "doc.txt") {
    protocols::TransferDelta r;
    r.transfer_id = "d1";
    r.dest_share_id = "s1";
    r.dest_path = "inbox";
    r.file_name = std::move(file_name);
    r.new_file_size = new_text.size();
    r.new_checksum = b3(new_text);
    r.delta_size = data.size();
    r.data = std::move(data);
    return r;
  }

  std::string old_text_ = std::string(40000, 'a') + "middle" + std::string(40000, 'b');
  std::string new_text_ = std::string(40000, 'a') + "MIDDLE changed" + std::string(40000, 'b');
};

TEST_F(DeltaTest, RdiffDeltaRebuildsTheNewFile) {
  write_text(inbox() / "doc.txt", old_text_);
  auto answer = send(delta(new_text_, rdiff_delta(old_text_, new_text_)));
  ASSERT_TRUE(answer.success) << error_of(answer);
  EXPECT_EQ(read_text(inbox() / "doc.txt"), new_text_);
  EXPECT_EQ(b3(read_text(inbox() / "doc.txt")), b3(new_text_));
  EXPECT_EQ(files_under(inbox()).size(), 1u);

  // The same delta compressed.
  write_text(inbox() / "doc.txt", old_text_);
  auto zipped = delta(new_text_, {});
  const std::string raw = read_text(dir_ / "rdiff" / "delta");
  zipped.data = zstd_compress(raw);
  zipped.compressed = "zstd";
  ASSERT_TRUE(send(zipped).success);
  EXPECT_EQ(read_text(inbox() / "doc.txt"), new_text_);

  // A colon after the first letter of a longer word is part of the name, not a drive.
  write_text(inbox() / "ab:doc.txt", old_text_);
  auto colon = send(delta(new_text_, to_bytes(raw), "ab:doc.txt"));
  ASSERT_TRUE(colon.success) << error_of(colon);
  EXPECT_EQ(read_text(inbox() / "ab:doc.txt"), new_text_);
}

// A receiver with a key opens a sealed delta (sealed before it was compressed); a delta sealed
// for another key or altered on the way is refused and the old file stays.
TEST_F(DeltaTest, ASealedDeltaIsOpenedByAKeyedReceiver) {
  crypto::Key32 secret{};
  secret.fill(0x17);
  receiver_ = std::make_shared<TransferReceiver>(shares_, secret, pool_);
  receiver_->set_peer_gate(gate_);
  const std::string receiver_key = crypto::encode_base64(crypto::x25519_public_key(secret));
  crypto::Key32 other{};
  other.fill(0x29);
  const std::string other_key = crypto::encode_base64(crypto::x25519_public_key(other));
  const Bytes raw = rdiff_delta(old_text_, new_text_);
  auto sealed_delta = [&](const std::string& key, std::string id, bool zipped) {
    auto derived = crypto::derive_transfer_key(key, as_bytes(id));
    EXPECT_TRUE(derived);
    auto sealed = crypto::seal(derived->key, raw);
    EXPECT_TRUE(sealed);
    protocols::TransferDelta r = delta(new_text_, *sealed);
    r.transfer_id = std::move(id);
    r.delta_size = raw.size();
    r.sender_public_key = derived->ephemeral_public;
    if (zipped) {
      r.data = zstd_compress(
          std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
      r.compressed = "zstd";
    }
    return r;
  };

  for (const bool zipped : {false, true}) {
    write_text(inbox() / "doc.txt", old_text_);
    auto answer = send(sealed_delta(receiver_key, zipped ? "d-zip" : "d-plain", zipped));
    ASSERT_TRUE(answer.success) << error_of(answer);
    EXPECT_EQ(read_text(inbox() / "doc.txt"), new_text_);
  }

  write_text(inbox() / "doc.txt", old_text_);
  protocols::TransferDelta altered = sealed_delta(receiver_key, "d-altered", false);
  altered.data[altered.data.size() / 2] ^= 0x01;
  for (protocols::TransferDelta bad : {sealed_delta(other_key, "d-other", false), altered}) {
    auto answer = send(bad);
    EXPECT_FALSE(answer.success) << bad.transfer_id;
    EXPECT_TRUE(error_of(answer).starts_with("Decryption failed")) << error_of(answer);
    EXPECT_EQ(read_text(inbox() / "doc.txt"), old_text_);
  }
}

TEST_F(DeltaTest, RefusalsLeaveTheOldFile) {
  write_text(inbox() / "doc.txt", old_text_);
  const Bytes good = rdiff_delta(old_text_, new_text_);
  fs::create_directories(dir_ / "outside");
  write_text(dir_ / "outside" / "secret.txt", old_text_);
  fs::create_symlink(dir_ / "outside" / "secret.txt", inbox() / "link.txt");

  struct Case {
    const char* name;
    protocols::TransferDelta request;
    std::string error;
  };
  auto wrong_sum = delta(new_text_, good);
  wrong_sum.new_checksum = b3("x");
  auto unknown_share = delta(new_text_, good);
  unknown_share.dest_share_id = "nope";
  auto climbing = delta(new_text_, good);
  climbing.dest_path = "../";
  auto separator = delta(new_text_, good, "sub/doc.txt");
  // A name with a drive prefix is refused even where such a file exists.
  write_text(inbox() / "C:doc.txt", old_text_);
  auto drive = delta(new_text_, good, "C:doc.txt");
  auto missing = delta(new_text_, good, "missing.txt");
  auto through_link = delta(new_text_, good, "link.txt");
  auto not_zstd = delta(new_text_, good);
  not_zstd.compressed = "zstd";
  const std::vector<Case> cases = {
      {"checksum", wrong_sum, "Delta apply failed: Checksum mismatch after delta apply"},
      {"share", unknown_share, "Destination Share not found"},
      {"climbing path", climbing, "Invalid destination path: "},
      {"separator in name", separator, "Invalid destination path: "},
      {"drive in name", drive, "Invalid destination path: "},
      {"old file missing", missing, "Old file not found for delta apply"},
      {"old file is a link", through_link, "Old file not found for delta apply"},
      {"not zstd", not_zstd, "Delta decompression failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.request);
    EXPECT_FALSE(answer.success);
    EXPECT_TRUE(error_of(answer).starts_with(c.error)) << error_of(answer);
  }
  EXPECT_EQ(read_text(inbox() / "doc.txt"), old_text_);
  EXPECT_EQ(read_text(inbox() / "C:doc.txt"), old_text_);
  EXPECT_EQ(read_text(dir_ / "outside" / "secret.txt"), old_text_);
  for (const auto& p : files_under(inbox())) {
    EXPECT_FALSE(p.string().ends_with(".tarnbeck-tmp")) << p;
  }
}

TEST_F(DeltaTest, DeltaNeedsAnAdmittedPeer) {
  write_text(inbox() / "doc.txt", old_text_);
  auto answer = send(std::nullopt, delta(new_text_, rdiff_delta(old_text_, new_text_)));
  EXPECT_EQ(error_of(answer), "initiation refused: request path carried no peer identity");
  EXPECT_EQ(read_text(inbox() / "doc.txt"), old_text_);
}

// ------------------------------------------------------------------ a share made for an account

// A share served for the operator (uid 4242, group 4343) receives only where that account could
// have written: never into another account's folder (uid 65534), nor over its entry of a sticky
// folder; through the operator's group it may, and what it makes there is the operator's.
class AccountReceiveTest : public DeltaTest {
 protected:
  static constexpr uid_t kOperator = platform::kTestOperator;
  static constexpr gid_t kOperatorGroup = platform::kTestOperatorGroup;
  static constexpr uid_t kOther = platform::kTestOtherAccount;

  bool set_up() {
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(share_root_, fs::perms(0755));
    if (auto unavailable = platform::account_layout_unavailable_for_testing(op_, share_root_)) {
      skip_ = std::move(*unavailable);
      return false;
    }
    testkit::run_sync(register_share_task(
        shares_, p2p::LocalShare{"op", "Mine", fs::canonical(share_root_).string(), true, op_}));
    return true;
  }

  void make(const std::string& rel, bool dir, uid_t uid, gid_t gid, unsigned mode) {
    ASSERT_TRUE(platform::make_given_for_testing(share_root_ / rel, dir, old_text_, uid, gid, mode))
        << rel;
  }

  static uid_t owner_of(const fs::path& p) {
    std::optional<platform::AccessFacts> facts = platform::access_facts_of(p);
    return facts ? facts->owner : static_cast<uid_t>(-1);
  }

  const platform::AccountAccess op_{kOperator, {kOperatorGroup}};
  std::string skip_;
};

TEST_F(AccountReceiveTest, AReceiveWritesOnlyWhereTheOperatorCould) {
  if (!set_up()) GTEST_SKIP() << skip_;
  make("locked", true, kOther, kOther, 0755);
  make("locked/doc.txt", false, kOther, kOther, 0644);
  make("grp", true, kOther, kOperatorGroup, 0775);
  make("grp/doc.txt", false, kOther, kOther, 0644);
  make("sticky", true, 0, 0, 01777);
  make("sticky/doc.txt", false, kOther, kOther, 0644);
  const Bytes patch = rdiff_delta(old_text_, new_text_);
  const std::string refused = "Not writable by the operator's account";

  struct Case {
    const char* folder;  // below the share
    bool replaces;       // doc.txt there (another account's, where there is one) is replaced
    bool creates;        // a new file is made there
  };
  const Case cases[] = {
      {"locked", false, false}, {"locked/new", false, false},   {"sticky", false, true},
      {"grp", true, true},      {"grp/new/deeper", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = share_root_ / c.folder;
    const bool existed = fs::exists(folder / "doc.txt");
    const bool replaced = existed ? c.replaces : c.creates;
    // Whole in one request.
    auto small = with_data("w" + std::to_string(++n), new_text_, "doc.txt");
    small.dest_share_id = "op";
    small.dest_path = c.folder;
    auto answer = send(small);
    EXPECT_EQ(answer.success, replaced) << error_of(answer);
    if (!replaced) {
      // Refused when making the temporary file, or (a sticky folder) when renaming it over the
      // other account's file, which carries the system's word for it.
      const std::string e = error_of(answer);
      EXPECT_TRUE(e.find(refused) != std::string::npos ||
                  e == "Failed to finalize file: Permission denied")
          << e;
    }
    // In chunks, under a new name.
    auto chunked = initiate("c" + std::to_string(n), old_text_, 65536, "other.txt", c.folder);
    chunked.dest_share_id = "op";
    if (c.creates) {
      deliver_whole(chunked, old_text_);
      EXPECT_TRUE(read_text(folder / "other.txt") == old_text_);
      EXPECT_EQ(owner_of(folder / "other.txt"), kOperator);
    } else {
      auto refused_initiate = send(chunked);
      EXPECT_FALSE(refused_initiate.success);
      EXPECT_NE(error_of(refused_initiate).find(refused), std::string::npos)
          << error_of(refused_initiate);
      EXPECT_FALSE(fs::exists(folder / "other.txt"));
    }
    // A delta over another account's file there, where there is one.
    if (existed) {
      auto patched = delta(new_text_, patch);
      patched.transfer_id = "d" + std::to_string(n);
      patched.dest_share_id = "op";
      patched.dest_path = c.folder;
      ASSERT_TRUE(platform::give_file_for_testing(folder / "doc.txt", kOther, kOther, 0644));
      write_text(folder / "doc.txt", old_text_);
      auto applied = send(patched);
      EXPECT_EQ(applied.success, c.replaces) << error_of(applied);
      EXPECT_TRUE(read_text(folder / "doc.txt") == (c.replaces ? new_text_ : old_text_));
    }
    if (replaced) {
      EXPECT_EQ(owner_of(folder / "doc.txt"), kOperator);
    } else if (existed) {
      EXPECT_EQ(owner_of(folder / "doc.txt"), kOther);
      EXPECT_TRUE(read_text(folder / "doc.txt") == old_text_);
    }
  }
  // Folders a receive made are the operator's.
  EXPECT_EQ(owner_of(share_root_ / "grp" / "new"), kOperator);
  EXPECT_EQ(owner_of(share_root_ / "grp" / "new" / "deeper"), kOperator);
  EXPECT_FALSE(fs::exists(share_root_ / "locked" / "new"));
  // Nothing but the received files was left behind.
  for (const auto& p : files_under(share_root_)) {
    EXPECT_FALSE(p.filename().string().starts_with(".")) << p;
  }
  // The administrator's share keeps the agent's rights.
  auto admin = with_data("admin", new_text_, "doc.txt");
  admin.dest_path = "locked";
  ASSERT_TRUE(send(admin).success);
}

// A receive beneath a folder the operator cannot search gets one answer whatever is there: a
// delta finds no old file, a plain receive is refused alike for a file, a missing name or a link
// (out of the share or back into it).
TEST_F(AccountReceiveTest, AReceiveCannotTellWhatAFolderOfAnotherAccountHolds) {
  if (!set_up()) GTEST_SKIP() << skip_;
  make("theirs", true, kOther, kOther, 0700);
  make("theirs/doc.txt", false, kOther, kOther, 0666);
  make("open", true, kOperator, kOperator, 0755);
  write_text(share_root_ / "open" / "doc.txt", old_text_);
  // Links inside the other account's folder: out of the share, and back into it.
  fs::create_directory_symlink(dir_ / "outside", share_root_ / "theirs" / "out");
  fs::create_directory_symlink(share_root_ / "open", share_root_ / "theirs" / "in");
  write_text(dir_ / "outside" / "doc.txt", old_text_);
  const Bytes patch = rdiff_delta(old_text_, new_text_);
  struct Place {
    const char* folder;
    const char* name;
  };
  const Place places[] = {
      {"theirs", "doc.txt"},    {"theirs", "none.txt"},     {"theirs/out", "doc.txt"},
      {"theirs/in", "doc.txt"}, {"theirs/none", "doc.txt"},
  };
  int n = 0;
  for (const Place& p : places) {
    SCOPED_TRACE(std::string(p.folder) + "/" + p.name);
    auto patched = delta(new_text_, patch, p.name);
    patched.transfer_id = "d" + std::to_string(++n);
    patched.dest_share_id = "op";
    patched.dest_path = p.folder;
    EXPECT_EQ(error_of(send(patched)), "Old file not found for delta apply");
    // A plain receive there is refused alike.
    auto small = with_data("w" + std::to_string(n), new_text_, p.name);
    small.dest_share_id = "op";
    small.dest_path = p.folder;
    EXPECT_EQ(error_of(send(small)),
              "Invalid destination path: Not readable by the operator's account");
  }
  EXPECT_TRUE(read_text(share_root_ / "open" / "doc.txt") == old_text_);
  EXPECT_TRUE(read_text(dir_ / "outside" / "doc.txt") == old_text_);
  EXPECT_FALSE(fs::exists(share_root_ / "theirs" / "none.txt"));
  EXPECT_TRUE(read_text(share_root_ / "theirs" / "doc.txt") == old_text_);
}

// In a sticky folder another account's file under the name a receive would use for its
// temporary file is neither removed nor written.
TEST_F(AccountReceiveTest, AnotherAccountsEntryAtTheTemporaryNameStays) {
  if (!set_up()) GTEST_SKIP() << skip_;
  make("sticky", true, 0, 0, 01777);
  const fs::path planted = temp_paths_for(share_root_ / "sticky", "t1", "x.txt").temp;
  write_text(planted, "theirs");
  ASSERT_TRUE(platform::give_file_for_testing(planted, kOther, kOther, 0666));
  auto request = initiate("t1", old_text_, 65536, "x.txt", "sticky");
  request.dest_share_id = "op";
  EXPECT_FALSE(send(request).success);
  EXPECT_EQ(read_text(planted), "theirs");
  EXPECT_EQ(owner_of(planted), kOther);
  EXPECT_FALSE(fs::exists(share_root_ / "sticky" / "x.txt"));
}

}  // namespace
}  // namespace tarnbeck::transfer::testing
