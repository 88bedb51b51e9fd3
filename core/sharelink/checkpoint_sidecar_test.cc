/*
 * Runs the sidecar functions and the index preparation built on them against a real checkpoint
 * directory. Each test opens a fresh checkpoint through the shared fixture, publishes or prepares
 * bytes, then often changes files in the checkpoint directory behind the handle's back and calls
 * again. Expected errors are compared as whole UploadError values, so a text returned with the
 * wrong kind (permanent or retryable) has its own constructor here. Cases that damage or expose a
 * checkpoint build their own fixture, because neither state can be undone through the handle.
 */
#include "core/sharelink/checkpoint_sidecar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/sharelink/checkpoint_exposure.h"
#include "core/sharelink/package_index_upload.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sharelink {
namespace {
namespace fs = std::filesystem;

std::string slurp_checkpoint_sidecar(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes straight to the path, past the checkpoint's own publishing, which lets a test damage a
// file or plant one that does not exist yet. Binary mode keeps the bytes as given.
void write_checkpoint_sidecar(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

Bytes bytes_of_checkpoint_sidecar(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The quotes belong to the etag value itself, so the JSON check further down expects them escaped.
// The stored size 4096 differs from the plaintext size 4000 used below, which would show the two
// being swapped.
const cloud::ShareLinkArchiveIdentity kIdentity{"\"etag-1\"", 4096};

// Members are destroyed in reverse order, so the checkpoint handle is released before the
// temporary directory.
struct CheckpointSidecarFixture {
  testkit::TempDir tmp;
  CheckpointHandle cp;
  CheckpointSidecarFixture() {
    // 4000 bytes in parts of 1024 give 3 full parts and a rest of 928, so 4 parts. No key is
    // passed, so the geometry is unencrypted.
    auto g = package_geometry("stg", 1024, 4000, 2, std::nullopt);
    auto opened = PackageCheckpoint::open_package_checkpoint(tmp.path(), *g);
    EXPECT_TRUE(opened);
    cp = *opened;
  }
  fs::path sidecar() const { return cp->dir() / "sidecar"; }
};

TEST(CheckpointSidecarTest, PublishOnceThenReuseAndRefuseOtherBytes) {
  CheckpointSidecarFixture f;
  auto none = load_checkpoint_sidecar(*f.cp);
  ASSERT_TRUE(none);
  // The outer value is success and the inner optional is empty: a sidecar that was never published
  // is not an error.
  EXPECT_FALSE(*none);
  auto first =
      publish_checkpoint_sidecar(*f.cp, kIdentity, bytes_of_checkpoint_sidecar("index bytes"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body, bytes_of_checkpoint_sidecar("index bytes"));
  EXPECT_EQ(first->metadata.stored_size, 11u);
  EXPECT_EQ(first->metadata.package_id, f.cp->package_id());
  EXPECT_EQ(f.cp->metadata().archive_identity, kIdentity);  // bound on the way
  // Masking with all permission bits and comparing for equality also proves that group and others
  // have none.
  EXPECT_EQ(fs::status(f.sidecar()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The time of the first write is kept to show that publishing equal content leaves the file
  // untouched instead of rewriting it.
  const auto written = fs::last_write_time(f.sidecar() / "body.bin");

  auto again =
      publish_checkpoint_sidecar(*f.cp, kIdentity, bytes_of_checkpoint_sidecar("index bytes"));
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::last_write_time(f.sidecar() / "body.bin"), written);

  // "other bytes" is 11 bytes long, like "index bytes", so the refusal cannot rest on the size.
  auto other =
      publish_checkpoint_sidecar(*f.cp, kIdentity, bytes_of_checkpoint_sidecar("other bytes"));
  EXPECT_EQ(other.error(), permanent_error("Package sidecar identity mismatch"));
  EXPECT_EQ(slurp_checkpoint_sidecar(f.sidecar() / "body.bin"), "index bytes");
  // Here the bytes are equal and only the etag differs. The first publish bound kIdentity to the
  // checkpoint, and the expected text is the one bind_archive_identity gives for a second,
  // different identity.
  auto foreign = publish_checkpoint_sidecar(*f.cp, {"etag-2", 4096},
                                            bytes_of_checkpoint_sidecar("index bytes"));
  EXPECT_EQ(foreign.error(), permanent_error("Package archive identity mismatch"));

  // Nothing of the temporary directories stays behind.
  for (const auto& e : fs::directory_iterator(f.cp->dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// 67'108'864 is 64 * 1024 * 1024, the last accepted size; one byte more is refused, as is zero.
// Each size needs its own checkpoint, since one that holds a sidecar refuses other content.
TEST(CheckpointSidecarTest, StoredSizeBounds) {
  const struct {
    std::size_t size;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {67'108'864, true}, {67'108'865, false}};
  for (const auto& c : cases) {
    CheckpointSidecarFixture f;
    auto published = publish_checkpoint_sidecar(*f.cp, kIdentity, Bytes(c.size, 0x5a));
    EXPECT_EQ(published.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(published.error(), permanent_error(std::string(kStoredIndexSizeText)));
      EXPECT_FALSE(fs::exists(f.sidecar()));
    }
  }
}

// Each case publishes a sidecar, then damages it and loads it again.
TEST(CheckpointSidecarTest, DamagedSidecarIsRefused) {
  // A file that cannot be read is retryable, while content that was read and does not fit is
  // permanent. "index byte" has 10 bytes against the recorded 11; "index bytez" has the right 11,
  // so only the digest can tell it apart.
  const struct {
    const char* name;
    void (*damage)(const fs::path& sidecar);
    UploadError error;
  } cases[] = {
      {"empty body", [](const fs::path& s) { write_checkpoint_sidecar(s / "body.bin", ""); },
       permanent_error("Package checkpoint sidecar exceeds 64 MiB")},
      {"shorter body",
       [](const fs::path& s) { write_checkpoint_sidecar(s / "body.bin", "index byte"); },
       permanent_error("Package sidecar identity mismatch")},
      {"one byte changed",
       [](const fs::path& s) { write_checkpoint_sidecar(s / "body.bin", "index bytez"); },
       permanent_error("Package sidecar identity mismatch")},
      {"body missing", [](const fs::path& s) { fs::remove(s / "body.bin"); },
       retryable_error("Failed to read package sidecar body")},
      {"metadata missing", [](const fs::path& s) { fs::remove(s / "metadata.json"); },
       retryable_error("Failed to read package sidecar metadata")},
      {"metadata corrupt",
       [](const fs::path& s) {
         // Valid JSON with a single field: the missing fields alone must make it corrupt.
         write_checkpoint_sidecar(s / "metadata.json", "{\"schemaVersion\":1}");
       },
       permanent_error("Package checkpoint sidecar metadata is corrupt")},
      {"metadata too large",
       [](const fs::path& s) {
         // One byte over 65536. Spaces would not parse either, so the expected text shows that the
         // size is judged before the content.
         write_checkpoint_sidecar(s / "metadata.json", std::string(65537, ' '));
       },
       permanent_error("Package checkpoint sidecar metadata exceeds 64 KiB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointSidecarFixture f;
    ASSERT_TRUE(
        publish_checkpoint_sidecar(*f.cp, kIdentity, bytes_of_checkpoint_sidecar("index bytes")));
    c.damage(f.sidecar());
    // Same handle as the publish: the load has to go back to the files, not to anything
    // remembered.
    auto loaded = load_checkpoint_sidecar(*f.cp);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST(CheckpointSidecarTest, NoNewBytesOnceTheUploadMayHaveStarted) {
  const UploadError exposed = permanent_error(std::string(kSidecarExposedText));
  {
    CheckpointSidecarFixture f;
    ASSERT_TRUE(ensure_sidecar_unexposed(*f.cp));
    ASSERT_TRUE(f.cp->mark_sidecar_put_started());
    EXPECT_EQ(ensure_sidecar_unexposed(*f.cp).error(), exposed);
    EXPECT_EQ(
        publish_checkpoint_sidecar(*f.cp, kIdentity, bytes_of_checkpoint_sidecar("x")).error(),
        exposed);
    // The refusal comes before anything is put in place under the sidecar name.
    EXPECT_FALSE(fs::exists(f.sidecar()));
  }
  {
    // The marker alone (metadata flag lost) is enough.
    CheckpointSidecarFixture f;
    write_checkpoint_sidecar(f.cp->dir() / "sidecar_put_started", kSidecarMarker);
    EXPECT_EQ(ensure_sidecar_unexposed(*f.cp).error(), exposed);
  }
  {
    // Unreadable checkpoint metadata cannot rule it out.
    CheckpointSidecarFixture f;
    // The handle still holds good metadata in memory with the flag unset, so this refusal depends
    // on reading the file again.
    write_checkpoint_sidecar(f.cp->dir() / "metadata.json", "garbage");
    EXPECT_EQ(ensure_sidecar_unexposed(*f.cp).error(), exposed);
  }
}

TEST(PackageIndexPrepareTest, BuildsOnceAndReusesTheStoredBytes) {
  CheckpointSidecarFixture f;
  std::vector<PackageIndexEntryV1> entries = {{"a.txt", false, 35, 5, 0x1234}, {"d", true}};
  auto first = prepare_package_index(*f.cp, kIdentity, entries, 4000, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  const std::string text(first->body.begin(), first->body.end());
  EXPECT_NE(text.find("\"packageId\":\"" + f.cp->package_id() + "\""), std::string::npos);
  EXPECT_NE(text.find(R"("archive":{"etag":"\"etag-1\"","plaintextSize":4000,"storedSize":4096,)"
                      R"("encrypted":false})"),
            std::string::npos);

  // A later run ignores its (different) entries and sends what is stored.
  auto second = prepare_package_index(*f.cp, kIdentity, {}, 4000, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, first->body);
  // Reusing stored bytes does not skip the identity check, even though the entries are ignored.
  EXPECT_EQ(prepare_package_index(*f.cp, {"etag-2", 4096}, {}, 4000, std::nullopt).error(),
            permanent_error("Package archive identity mismatch"));

  // Sidecar gone after the upload may have started: nothing is rebuilt.
  ASSERT_TRUE(f.cp->mark_sidecar_put_started());
  fs::remove_all(f.sidecar());
  EXPECT_EQ(prepare_package_index(*f.cp, kIdentity, entries, 4000, std::nullopt).error(),
            permanent_error(std::string(kSidecarExposedText)));
  EXPECT_FALSE(fs::exists(f.sidecar()));
}

TEST(PackageIndexPrepareTest, KeyedIndexIsSealed) {
  CheckpointSidecarFixture f;
  crypto::Key32 key{};
  key.fill(9);
  auto sealed = prepare_package_index(*f.cp, kIdentity, {{"d", true}}, 4000, key);
  ASSERT_TRUE(sealed) << sealed.error().message;
  ASSERT_GT(sealed->body.size(), 28u);
  const Bytes head(sealed->body.begin(), sealed->body.begin() + 12);
  // The sealed body starts with twelve fixed bytes: a big-endian 1 in four bytes, then eight
  // zeros.
  EXPECT_EQ(head, (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::string text(sealed->body.begin(), sealed->body.end());
  // The unkeyed index in the test above contains this field name in plain text; a sealed one must
  // not.
  EXPECT_EQ(text.find("packageId"), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::sharelink
