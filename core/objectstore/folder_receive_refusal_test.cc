// r2_receive_folder against manifests that reach outside the destination: entry paths that
// leave it or sit beside the folder, links planted in it, a share reached through a link, and
// more entries than a folder may hold; on the stand-in's store and on s3rver.
#include "core/objectstore/folder_receive.h"
#include "core/objectstore/folder_receive_test_support.h"

namespace tarnbeck::objectstore::folder_test {
namespace {

// Entry paths that leave the destination refuse the manifest before anything is fetched or
// written, on the streaming, the materialised and the legacy way.
TEST_P(ObjectStoreFolderOverStoresTest, EntryPathsOutsideTheDestinationRefuseTheManifest) {
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"../x", "Illegal component in bundle entry path: ../x"},
      {"/etc/x", "Bundle entry path must be relative: /etc/x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* way : {"streaming", "materialised", "legacy"}) {
      SCOPED_TRACE(std::string(c.path) + " " + way);
      reset_cloud();
      const std::string tid = "t-path-" + std::to_string(n++);
      record(tid);
      if (std::string_view(way) == "legacy") {
        const std::string x = "x";
        nlohmann::json manifest = {{"version", 1},
                                   {"chunkSize", 65536},
                                   {"files",
                                    {{{"path", c.path},
                                      {"size", 1},
                                      {"checksum", b3(x)},
                                      {"startChunk", 0},
                                      {"endChunk", 1}}}},
                                   {"totalChunks", 1},
                                   {"totalSize", 1}};
        put_object("transfers/" + tid + "/chunk-0", x);
        publish_legacy(tid, manifest);
      } else {
        Bundle b;
        b.entries = {{"Photos/ok", 3}, {c.path, 1}};
        b.content = "abcx";
        const fs::path src = src_dir_ / (tid + ".src");
        write(src, b.content);
        b.segments = {{src, 0, 4}};
        Send s;
        if (std::string_view(way) == "materialised") s.padding = "pp";
        send_bundle(tid, b, s);
      }
      const fs::path share = dest_dir_ / tid / "share";
      fs::create_directories(share);
      auto ctx = context();
      EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kFailed);
      EXPECT_EQ(failure_report(tid).value("errorMessage", ""), c.error);
      EXPECT_EQ(failure_report(tid).value("failurePhase", ""), "r2_receive_folder");
      EXPECT_TRUE(chunks_asked(tid).empty());
      EXPECT_TRUE(snapshot(dest_dir_ / tid).empty());
      EXPECT_TRUE(fs::is_empty(share));
      EXPECT_FALSE(fs::exists("/etc/x"));
    }
  }
}

// A bundle's entries all lie inside its own folder: one that names a sibling of the folder (or
// the share's other folders) refuses the manifest before anything is fetched or written, and
// the sibling keeps its content.
TEST_P(ObjectStoreFolderOverStoresTest, EntriesBesideTheFolderRefuseTheManifest) {
  const char* outside[] = {"other.txt", "Photosx/a", "Other/Photos/a"};
  int n = 0;
  for (const char* path : outside) {
    for (const char* way : {"streaming", "materialised"}) {
      SCOPED_TRACE(std::string(path) + " " + way);
      reset_cloud();
      const std::string tid = "t-beside-" + std::to_string(n++);
      record(tid);
      Bundle b;
      b.entries = {{"Photos/ok", 3}, {path, 1}};
      b.content = "abcx";
      const fs::path src = src_dir_ / (tid + ".src");
      write(src, b.content);
      b.segments = {{src, 0, 4}};
      Send s;
      if (std::string_view(way) == "materialised") s.padding = "pp";
      send_bundle(tid, b, s);
      const fs::path share = dest_dir_ / tid / "share";
      write(share / path, "sibling");
      auto ctx = context();
      EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kFailed);
      EXPECT_EQ(failure_report(tid).value("errorMessage", ""),
                std::string("Bundle entry ") + path + " lies outside the folder Photos");
      EXPECT_TRUE(chunks_asked(tid).empty());
      EXPECT_EQ(read(share / path), "sibling");
      EXPECT_FALSE(fs::exists(share / "Photos"));
    }
  }
}

// A link planted inside the destination cannot carry a file out of it, on any way in.
TEST_P(ObjectStoreFolderOverStoresTest, LinksPlantedInTheDestinationAreNotFollowed) {
  int n = 0;
  for (const char* way : {"streaming", "materialised", "legacy"}) {
    SCOPED_TRACE(way);
    reset_cloud();
    const std::string tid = "t-link-" + std::to_string(n++);
    record(tid);
    const fs::path share = dest_dir_ / tid / "share";
    const fs::path outside = dest_dir_ / tid / "outside";
    fs::create_directories(outside);
    fs::create_directories(share / "Photos");
    fs::create_directory_symlink(outside, share / "Photos" / "sub");
    const fs::path source = src_dir_ / tid / "Photos";
    write(source / "a", "aaa");
    write(source / "sub" / "x", "xx");
    if (std::string_view(way) == "legacy") {
      publish_legacy(tid, send_legacy(tid, source, 65536, 0));
    } else {
      Send s;
      if (std::string_view(way) == "materialised") s.padding = "pp";
      send_bundle(tid, bundle_of(source, "Photos"), s);
    }
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, share / "Photos"), FileReceiveOutcome::kFailed);
    const std::string error = failure_report(tid).value("errorMessage", "");
    EXPECT_EQ(error.rfind("Failed to create dir " + (share / "Photos" / "sub").string() + ": ", 0),
              0u)
        << error;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(share / "Photos" / "a"));
  }
}

// Links on the way to the destination are the user's own choice and are followed.
TEST_P(ObjectStoreFolderOverStoresTest, ShareReachedThroughALinkReceives) {
  const fs::path source = src_dir_ / "Photos";
  make_tree(source, 12, 4);
  const Bundle b = bundle_of(source, "Photos");
  int n = 0;
  for (const char* way : {"streaming", "materialised", "legacy"}) {
    SCOPED_TRACE(way);
    reset_cloud();
    const std::string tid = "t-via-" + std::to_string(n++);
    record(tid);
    if (std::string_view(way) == "legacy") {
      publish_legacy(tid, send_legacy(tid, source, 65536, 1024));
    } else {
      Send s;
      if (std::string_view(way) == "materialised") s.padding = "pp";
      send_bundle(tid, b, s);
    }
    const fs::path real = dest_dir_ / tid / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, dest_dir_ / tid / "via");
    auto ctx = context();
    EXPECT_EQ(receive(ctx, tid, dest_dir_ / tid / "via" / "Photos"),
              FileReceiveOutcome::kCompleted);
    EXPECT_TRUE(same_tree(source, real / "Photos"));
  }
}

TEST_P(ObjectStoreFolderOverStoresTest, TooManyEntriesAreRefusedBeforeAnyChunkRequest) {
  const std::string tid = "t-many";
  record(tid);
  std::vector<BundleEntry> entries;
  for (int i = 0; i < 10001; ++i) entries.push_back({fmt::format("Photos/f{}", i), 0});
  Bundle b;
  b.entries = entries;
  send_bundle(tid, b, {});
  const auto before = requests().size();
  auto ctx = context();
  EXPECT_EQ(receive(ctx, tid, dest_dir_ / "Photos"), FileReceiveOutcome::kFailed);
  EXPECT_EQ(failure_report(tid).value("errorMessage", ""),
            "Bundle manifest declares 10001 files, over the maximum 10000");
  EXPECT_TRUE(chunks_asked(tid, before).empty());
  EXPECT_TRUE(fs::is_empty(dest_dir_.path()));

  // The manifest's encryption block is opened first: a receiver that cannot open it says so,
  // whatever else the manifest holds.
  const std::string sealed_tid = "t-many-sealed";
  record(sealed_tid);
  const fs::path one = src_dir_ / "one.bin";
  write(one, "hello");
  Bundle sealed;
  sealed.entries = entries;
  sealed.entries[0].size = 5;
  sealed.segments.push_back({one, 0, 5});
  sealed.content = "hello";
  send_bundle(sealed_tid, sealed, {.sealed = true});
  const auto sealed_before = requests().size();
  auto keyless = context();
  keyless.x25519_secret.reset();
  EXPECT_EQ(receive(keyless, sealed_tid, dest_dir_ / "Photos"), FileReceiveOutcome::kFailed);
  EXPECT_EQ(failure_report(sealed_tid).value("errorMessage", ""),
            "encrypted transfer but this endpoint has no X25519 static secret");
  EXPECT_TRUE(chunks_asked(sealed_tid, sealed_before).empty());
  EXPECT_TRUE(fs::is_empty(dest_dir_.path()));
}

}  // namespace
}  // namespace tarnbeck::objectstore::folder_test
