// Tests of the agent pipe's pieces: records, endpoint rules, and the request handlers' parts of
// browsing, the status and pipe-requested transfers. The server over a real socket is tested in
// pipe_server_test.cc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <fstream>

#include "apps/endpoint/agent/pipe/epk_approval.h"
#include "apps/endpoint/agent/pipe/pipe_endpoint.h"
#include "apps/endpoint/agent/pipe/pipe_handlers.h"
#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "apps/endpoint/agent/pipe/pipe_transfer.h"
#include "apps/endpoint/agent/pipe/source_paths.h"
#include "apps/endpoint/agent/pipe/status_snapshot.h"
#include "core/config/config_store.h"
#include "core/crypto/endpoint_keys.h"
#include "platform/failing_listing_for_testing.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::pipe {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------- records

TEST(PipeRecords, ReadsRequestsByTheirRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // for refusals
  };
  // The chunk_size of 4294967296 is 2^32, one more than 32 bits hold, and -1 lies below the range;
  // null counts as not given. Unknown keys are passed over, but a repeated known one is refused.
  // epk_accept without a fingerprint reads well here, because its refusal is the handler's
  // business.
  const Case cases[] = {
      {R"({"type":"ping","extra":[1,2]})", true, ""},
      {R"({"x":1,"type":"get_status"})", true, ""},
      {R"({})", false, "missing field `type`"},
      {R"({"type":"nope"})", false, "unknown variant `nope`"},
      {R"({"type":"browse","share_name":"s"})", true, ""},
      {R"({"type":"transfer","source_path":"a","dest_uri":"b:c/","chunk_size":4294967296})", false,
       ""},
      {R"({"type":"transfer","source_path":"a","dest_uri":"b:c/","chunk_size":-1})", false, ""},
      {R"({"type":"transfer","source_path":"a","dest_uri":"b:c/","chunk_size":null})", true, ""},
      {R"({"type":"epk_accept"})", true, ""},
      {R"({"type":"set_endpoint_pairing","pairing":{"endpoint_token":"t"}})", false,
       "missing field `endpoint_id`"},
      {R"({"type":"checksum","share_name":"s","share_name":"t","path":"p"})", false,
       "duplicate field `share_name`"},
  };
  for (const Case& c : cases) {
    Result<DaemonRequest> r = deserialize_daemon_request(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The message may only be read from a refused result. A case with an empty error_part accepts
    // whatever text comes, since every string contains the empty one.
    if (!c.ok && !r.has_value()) {
      EXPECT_THAT(r.error().message, HasSubstr(c.error_part));
    }
  }
  Result<DaemonRequest> browse =
      deserialize_daemon_request(R"({"type":"browse","share_name":"s"})");
  ASSERT_TRUE(browse);
  // An omitted sub_path becomes the empty string, while an omitted endpoint_name stays absent: the
  // two optional fields have different defaults.
  EXPECT_EQ(std::get<BrowseReq>(*browse).sub_path, "");
  EXPECT_FALSE(std::get<BrowseReq>(*browse).endpoint_name);
  // The type stands last here, so a reader cannot rely on meeting it before the fields that depend
  // on it.
  Result<DaemonRequest> t = deserialize_daemon_request(
      R"({"source_path":"a","dest_uri":"b:c/","chunk_size":null,"type":"folder_transfer"})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(std::get<FolderTransferReq>(*t).chunk_size);
}

TEST(PipeRecords, WritesAnswersCompactWithTypeFirst) {
  EXPECT_EQ(serialize_daemon_response(PongResp{}), R"({"type":"pong"})");
  // Two kinds of "nothing" are written differently: a transfer_id that is not known is left out,
  // while a speed that is not a number is written as null.
  EXPECT_EQ(serialize_daemon_response(ProgressResp{std::nullopt, 3, 10, 5, 9, std::nan("")}),
            R"({"type":"progress","completed_chunks":3,"total_chunks":10,)"
            R"("bytes_transferred":5,"total_bytes":9,"speed":null})");
  EXPECT_EQ(serialize_daemon_response(CompletedResp{std::string("t"), 1.5, 7}),
            R"({"type":"completed","transfer_id":"t","elapsed_secs":1.5,"bytes_transferred":7})");
  // The folder has no size key at all, whereas the empty file has a size of 0. A client can tell
  // "no size" from "no bytes" by this.
  DaemonBrowseResponse entries =
      BrowseEntriesResp{{BrowseEntry{"d", true, std::nullopt}, BrowseEntry{"e", false, 0}}};
  EXPECT_EQ(serialize_daemon_browse_response(entries),
            R"({"type":"entries","entries":[{"name":"d","isDir":true},)"
            R"({"name":"e","isDir":false,"size":0}]})");
}

// ---------------------------------------------------------------- endpoint rules

TEST(PipeEndpoint, PipeNameOverrides) {
  const std::string def(kDefaultPipeName);
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // The prefix "tarnbeck-" has 9 characters, and 9 + 119 makes 128, the longest name taken. The
  // case with one more x has 129 and falls back to the default.
  const std::string n128 = "tarnbeck-" + std::string(119, 'x');
  // Blanks around the value are trimmed and the pipe prefix may be given or left out. Everything
  // else has to fit exactly: a capital letter, a dot, an inner blank, a non-ASCII letter or a
  // missing hyphen gives the default name, without an error.
  const Case cases[] = {
      {std::nullopt, def},
      {"  tarnbeck-dev_1 ", R"(\\.\pipe\tarnbeck-dev_1)"},
      {R"(\\.\pipe\tarnbeck-dev_1)", R"(\\.\pipe\tarnbeck-dev_1)"},
      {"tarnbeck-", R"(\\.\pipe\tarnbeck-)"},
      {n128, std::string(kPipePrefix) + n128},
      {n128 + "x", def},
      {"Tarnbeck-dev", def},
      {"tarnbeck-a.b", def},
      {"tarnbeck-a b", def},
      {"tarnbeck-\xc3\xa9", def},
      {R"(\\.\pipe\)", def},
      {"tarnbeck", def},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // The variable is put in only when the case has a value, so the first case tests a variable
    // that is not set and not one that is empty.
    if (c.value) vars[kPipeNameEnv] = *c.value;
    EXPECT_EQ(daemon_pipe_name(config::env_from_map(vars)), c.expected)
        << (c.value ? *c.value : "(unset)");
  }
}

TEST(PipeEndpoint, SocketPathFollowsModeAndRuntimeDir) {
  auto env = config::env_from_map({{"XDG_RUNTIME_DIR", "/run/user/7"}});
  // The privacy check is passed in as a function, so both of its outcomes can be tested without
  // any folder on disk.
  auto is_private = [](const std::filesystem::path&) { return true; };
  auto shared = [](const std::filesystem::path&) { return false; };
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, false, env, "/cfg", is_private),
            "/run/user/7/tarnbeck/tarnbeck-agent.sock");
  // With the flag set the path is fixed under /run, although the environment names a runtime
  // folder.
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, true, env, "/cfg", is_private),
            "/run/tarnbeck/tarnbeck-agent.sock");
  // In the configuration folder the socket lies directly, without the "tarnbeck" folder that is
  // added below a runtime folder.
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, false, config::env_from_map({}), "/cfg", is_private),
            "/cfg/tarnbeck-agent.sock");
  // A runtime folder that is not the user's alone: the configuration folder.
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, false, env, "/cfg", shared),
            "/cfg/tarnbeck-agent.sock");
  // The privacy check has no influence when the flag is set: the result is the same as with a
  // private folder.
  EXPECT_EQ(pipe_socket_path(kDefaultPipeName, true, env, "/cfg", shared),
            "/run/tarnbeck/tarnbeck-agent.sock");
}

TEST(PipeEndpoint, OperatorUidAndAdmission) {
  // No value at all is fine and means that there is no operator. An empty string, the first case
  // below, is an error instead.
  EXPECT_EQ(*parse_operator_uid(std::nullopt), std::nullopt);
  EXPECT_EQ(*parse_operator_uid(std::string("1000")), std::optional<platform::Uid>(1000));
  // 4294967295 is 2^32 - 1 and would fit into 32 bits, but as a uid it is -1, which chown takes as
  // "leave the owner alone", so it cannot name an operator. The last value does not fit at all.
  // Signs, blanks and trailing letters are not skipped.
  for (const char* bad : {"", " 1000", "10a", "-1", "4294967295", "99999999999"}) {
    Result<std::optional<platform::Uid>> r = parse_operator_uid(std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid operator uid");
  }
  // Own user, root and the operator; nobody else.
  EXPECT_TRUE(client_admitted(1000, 1000, std::nullopt));
  // The client's uid comes first, then the agent's own, then the operator's: root is let in
  // although the agent runs as 1000.
  EXPECT_TRUE(client_admitted(0, 1000, std::nullopt));
  EXPECT_TRUE(client_admitted(1001, 0, std::optional<platform::Uid>(1001)));
  // A configured operator opens the pipe to that one uid; the neighbouring 1002 stays outside.
  EXPECT_FALSE(client_admitted(1002, 0, std::optional<platform::Uid>(1001)));
  EXPECT_FALSE(client_admitted(1002, 1000, std::nullopt));
}

// ---------------------------------------------------------------- handler pieces

TEST(PipeBrowse, FoldersFirstThenLowerCasedNames) {
  testkit::TempDir dir;
  std::filesystem::create_directory(dir / "Z");
  // Each stream is a temporary, closed at the end of its statement, so the contents are on disk
  // before the folder is listed.
  for (const char* f : {"b.txt", "a.txt", "A"}) std::ofstream(dir / f) << "x";
  std::ofstream(dir / "empty");
  Result<std::vector<BrowseEntry>> entries = list_browse_entries(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const BrowseEntry& e : *entries) names.push_back(e.name);
  // "Z" comes first because it is a folder, although it would sort last by name. Lower-cased, "A"
  // is "a", a prefix of "a.txt", and therefore stands before it.
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "A", "a.txt", "b.txt", "empty"}));
  EXPECT_FALSE((*entries)[0].size);
  // The size is present and zero for the empty file; only the folder above has none.
  EXPECT_EQ((*entries)[4].size, std::optional<std::uint64_t>(0));
  Result<std::vector<BrowseEntry>> file = list_browse_entries(dir / "a.txt");
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().message, StartsWith("Cannot read directory: "));
  // The byte ff is never valid in UTF-8 and becomes U+FFFD, the bytes ef bf bd. The literals are
  // split because the b after \xff would otherwise be read as a further hexadecimal digit.
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
}

// A folder whose listing fails part way is answered with the failure, never with the entries
// read before it as if they were all.
TEST(PipeBrowse, AListingThatFailsPartWayIsAnError) {
  testkit::TempDir dir;
  for (const char* f : {"a", "b", "c", "d", "e"}) std::ofstream(dir / f) << "x";
  platform::FailingListingForTesting failing(dir.path(), 4);
  Result<std::vector<BrowseEntry>> entries = list_browse_entries(dir.path());
  // One recorded failure proves that the planted fault was really hit, so the error below does not
  // come from some other cause.
  EXPECT_EQ(failing.failures(), 1u);
  // The streamed text is evaluated only if the assertion fails, which is the case in which entries
  // holds a list whose size can be read.
  ASSERT_FALSE(entries) << entries->size() << " entries";
  EXPECT_EQ(entries.error().message, "Cannot read directory: Input/output error");
}

TEST(PipeStatus, UpdateFiles) {
  testkit::TempDir dir;
  // A missing file is not an error, simply no notice. The same goes for the next file, which has a
  // lastBuild but no notice in it.
  EXPECT_FALSE(load_update_notice(dir / "update-notice.json"));
  std::ofstream(dir / "update-notice.json") << R"({"lastBuild":"abc"})";
  EXPECT_FALSE(load_update_notice(dir / "update-notice.json"));
  std::ofstream(dir / "update-notice.json")
      << R"({"lastBuild":"b","notice":{"fromBuild":"a","toBuild":"b","appliedAt":"t"}})";
  // lastBuild is read but does not become part of the result, which holds only the three values of
  // the notice.
  EXPECT_EQ(*load_update_notice(dir / "update-notice.json"), (web::RecentUpdate{"a", "b", "t"}));
  std::ofstream(dir / "pending-update.json") << R"({"build":"x","downloadedAt":"d"})";
  EXPECT_EQ(*read_pending_update(dir / "pending-update.json"),
            (web::PendingAgentUpdate{"x", "d", std::nullopt}));
  // The reading rules: null is absent, other keys are passed over; a value of the wrong type, a
  // repeated key, a missing required key or anything but an object makes the whole file
  // unreadable.
  struct Case {
    const char* notice;
    const char* pending;
    bool readable;
  };
  // Each row pairs one text for each of the two files under a common verdict, so both texts of a
  // row must break a rule, or neither. In the third row the repeated key makes the file unreadable
  // even though the first notice was complete.
  const Case cases[] = {
      {R"({"lastBuild":null,"notice":{"fromBuild":"a","toBuild":"b","appliedAt":"t","x":1}})",
       R"({"build":"x","downloadedAt":"d","maxWaitUntil":null,"y":[]})", true},
      {R"({"lastBuild":7,"notice":{"fromBuild":"a","toBuild":"b","appliedAt":"t"}})",
       R"({"build":"x","downloadedAt":"d","maxWaitUntil":5})", false},
      {R"({"notice":{"fromBuild":"a","toBuild":"b","appliedAt":"t"},"notice":null})",
       R"({"build":"x","downloadedAt":"d","build":"y"})", false},
      {R"({"notice":{"fromBuild":"a","toBuild":"b"}})", R"({"build":"x"})", false},
      // Objects only: the codec's array form of the same records is no such file.
      {R"(["b",["a","b","t"]])", R"(["x","d",null])", false},
      {R"({"lastBuild":"b","notice":["a","b","t"]})", R"(["x","d"])", false},
  };
  for (const Case& c : cases) {
    // Opening the stream cuts the file to nothing first, so no bytes of a longer text from the row
    // before remain.
    std::ofstream(dir / "update-notice.json") << c.notice;
    std::ofstream(dir / "pending-update.json") << c.pending;
    EXPECT_EQ(load_update_notice(dir / "update-notice.json").has_value(), c.readable) << c.notice;
    EXPECT_EQ(read_pending_update(dir / "pending-update.json").has_value(), c.readable)
        << c.pending;
  }
}

TEST(PipeTransfer, ProgressFigures) {
  const std::uint64_t mib = 1 << 20;
  // Without a report the bytes are counted in chunks and capped by the total: 3 * 32 MiB is 96
  // MiB, more than the 50 MiB of the file, so the result is 50 MiB or 52,428,800. Over 2 seconds
  // that makes 26,214,400 a second.
  auto [bytes, speed] = pipe_progress_figures(3, 32 * mib, 50 * mib, 2.0, std::nullopt);
  EXPECT_EQ(bytes, 52'428'800u);
  EXPECT_DOUBLE_EQ(speed, 52'428'800.0 / 2);
  // No time has passed yet, and the speed is given as 0 instead of the infinity a division would
  // yield.
  EXPECT_EQ(pipe_progress_figures(3, 32 * mib, 50 * mib, 0, std::nullopt).second, 0.0);
  // A report takes the place of the chunk count: its 10 bytes are used and not the 1 * 4 of the
  // first two arguments.
  transfer::KvBody e;
  e.bytes_transferred = 10;
  e.speed = -0.0;
  // Negative zero counts as a reported speed of zero. It is not mistaken for an unusable value,
  // which would give 10 / 2 = 5 instead.
  EXPECT_EQ(pipe_progress_figures(1, 4, 100, 2.0, e), std::make_pair(std::uint64_t{10}, 0.0));
  e.speed = std::nan("");
  // NaN is unusable, so the speed is worked out from the bytes and the time: 10 / 2 = 5.
  EXPECT_EQ(pipe_progress_figures(1, 4, 100, 2.0, e), std::make_pair(std::uint64_t{10}, 5.0));
  e.speed = -3;
  e.bytes_transferred = 500;
  // A negative speed is dropped too. The reported 500 bytes are first capped at the total of 100,
  // and the speed follows from the capped figure: 100 / 2 = 50.
  EXPECT_EQ(pipe_progress_figures(1, 4, 100, 2.0, e), std::make_pair(std::uint64_t{100}, 50.0));
}

TEST(PipeTransfer, SourceResolutionAndConfinement) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "photos" / "2024");
  std::filesystem::create_directories(dir / "other");
  std::ofstream(dir / "photos" / "2024" / "a.jpg") << "x";
  std::ofstream(dir / "other" / "b") << "x";
  // The name begins with that of the shared folder, which catches a check that compares path texts
  // and not path components.
  std::filesystem::create_directories(dir / "photosX");
  std::vector<p2p::LocalShare> shares{{"s1", "photos", (dir / "photos").string()}};

  // A leading colon means "share name, then path inside it". The name is matched without regard to
  // case: "Photos" finds the share "photos".
  Result<std::filesystem::path> a = resolve_source_path(shares, ":Photos/2024/a.jpg");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(std::filesystem::equivalent(*a, dir / "photos" / "2024" / "a.jpg"));
  EXPECT_TRUE(resolve_source_path(shares, ":photos"));
  EXPECT_EQ(resolve_source_path(shares, ":/a.jpg").error().message,
            "Missing share name in source ':/a.jpg'");
  EXPECT_EQ(resolve_source_path(shares, ":music/a").error().message,
            "Share 'music' not found on this endpoint");
  // The file other/b does exist, so the refusal is about stepping out of the share and not about a
  // missing file.
  EXPECT_THAT(resolve_source_path(shares, ":photos/../other/b").error().message,
              StartsWith("Invalid path in share 'photos': "));
  // A source without a leading colon is a local path and is handed back as it was given.
  EXPECT_EQ(*resolve_source_path(shares, "/abs/path"), "/abs/path");
  // A source holding NUL names no file: the system would read it only up to the NUL, which names
  // a file of the share. Without the NUL the same file resolves.
  const std::string a_jpg = (dir / "photos" / "2024" / "a.jpg").string();
  // Every literal with a NUL is built with its length, because a string made from a plain C string
  // would end at the NUL. For example :photos/2024/a.jpg has 18 characters, and the NUL with .pdf
  // adds 5, which makes 23.
  const struct {
    std::string source;
    std::string refused;  // empty: resolved to the file
  } nul_cases[] = {
      {a_jpg + std::string("\0.pdf", 5), "Source not found: " + a_jpg + std::string("\0.pdf", 5)},
      {(dir / "photos").string() + std::string("\0/x", 3),
       "Source not found: " + (dir / "photos").string() + std::string("\0/x", 3)},
      {std::string(":photos/2024/a.jpg\0.pdf", 23), "Invalid path in share 'photos': "},
      {a_jpg, ""},
  };
  for (const auto& c : nul_cases) {
    SCOPED_TRACE(c.source);
    Result<std::filesystem::path> resolved = resolve_source_path(shares, c.source);
    if (c.refused.empty()) {
      ASSERT_TRUE(resolved) << resolved.error().to_string();
      EXPECT_TRUE(std::filesystem::equivalent(*resolved, a_jpg));
    } else {
      ASSERT_FALSE(resolved) << resolved->native();
      EXPECT_THAT(resolved.error().message, StartsWith(c.refused));
    }
  }

  EXPECT_TRUE(authorized_share_for_path(shares, dir / "photos" / "2024" / "a.jpg"));
  EXPECT_FALSE(authorized_share_for_path(shares, dir / "other" / "b"));
  EXPECT_FALSE(authorized_share_for_path(shares, dir / "photosX"));  // a prefix is not a parent
  // A path that does not exist lies in no share: the answer is a plain "no", without an exception.
  EXPECT_FALSE(authorized_share_for_path(shares, dir / "missing"));
  // A link inside the share that leads out of it is judged by where it leads.
  std::filesystem::create_symlink(dir / "other", dir / "photos" / "out");
  // As text the path begins with the share's folder, but it leads to other/b, which is outside.
  EXPECT_FALSE(authorized_share_for_path(shares, dir / "photos" / "out" / "b"));
}

TEST(PipeTransfer, ItemNameComesFromThePathTheRequestNamed) {
  struct Case {
    const char* named;
    const char* sent;  // canonical path that is opened
    const char* kind;
    std::optional<std::string> name;
  };
  // Slashes and "." steps at the end are dropped: "/s/album//./" gives "album". A path that ends
  // in ".." or is just "." has no name of its own and takes that of the opened path:
  // "/s/a/b/../.." opens "/s" and gives "s". A name that is not UTF-8 yields none, whichever of
  // the two paths it would come from.
  const Case cases[] = {
      {"/x/y/file.txt", "/x/y/file.txt", "file", "file.txt"},
      {"/s/docs/alias.txt", "/s/docs/real.txt", "file", "alias.txt"},  // a link: its own name
      {"/srv/photos-link", "/data/photos", "folder", "photos-link"},   // a share root via a link
      {"/s/album/", "/s/real-album", "folder", "album"},
      {"/s/album/.", "/s/real-album", "folder", "album"},
      {"/s/album//./", "/s/real-album", "folder", "album"},
      {"album", "/s/album", "folder", "album"},  // relative, as a local client may give it
      {"/s/album/..", "/s", "folder", "s"},      // ends in a parent step: the opened folder
      {"/s/a/b/../..", "/s", "folder", "s"},
      {".", "/home/me", "folder", "me"},
      {"/", "/", "folder", "folder"},  // a root has no name of its own
      {"/s/..", "/", "folder", "folder"},
      {"/x/\xff", "/x/\xff", "file", std::nullopt},
      {"/x/\xff", "/x/plain.txt", "file", std::nullopt},  // the name that would travel is judged
      {"/x/..", "/\xff", "folder", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named) + " -> " + c.sent);
    // The paths of the table are not created by the test: the name follows from the two path texts
    // and the kind.
    EXPECT_EQ(source_item_name(c.named, c.sent, c.kind), c.name);
  }
}

// A link inside a share, or a share registered through a link, sends what it leads to. A local
// path names the item by its own final component; a path through a share name resolves to
// where it leads before anything else sees it, so the item takes that name.
TEST(PipeTransfer, ALinkTravelsUnderTheNameTheResolvedPathGivesIt) {
  testkit::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "photos" / "real-album");
  std::ofstream(dir / "photos" / "real.txt") << "x";
  std::ofstream(dir / "photos" / "real-album" / "p.jpg") << "y";
  // A relative target is looked up from the folder the link lies in, so "real.txt" means the file
  // next to the link.
  fs::create_symlink("real.txt", dir / "photos" / "alias.txt");
  fs::create_directory_symlink("real-album", dir / "photos" / "album");
  fs::create_directory_symlink(dir / "photos", dir / "photos-link");
  // Both shares lead to the same folder, the second one through a link, so the table can show that
  // it is named after the folder and not after the link.
  const std::vector<p2p::LocalShare> shares{{"s1", "photos", (dir / "photos").string()},
                                            {"s2", "linked", (dir / "photos-link").string()}};
  struct Case {
    std::string source;
    fs::path opened;
    std::string name;
  };
  // The temporary directory may itself lie behind a link, so the expected paths are built on its
  // canonical form, as that is what checked->path holds.
  const fs::path real = fs::canonical(dir / "photos");
  const std::string local = (dir / "photos").string();
  const Case cases[] = {
      {local + "/alias.txt", real / "real.txt", "alias.txt"},
      {local + "/album", real / "real-album", "album"},
      {local + "/album/", real / "real-album", "album"},
      {local + "/album/.", real / "real-album", "album"},
      {(dir / "photos-link").string(), real, "photos-link"},
      {(dir / "photos-link").string() + "/alias.txt", real / "real.txt", "alias.txt"},
      {local + "/album/..", real, "photos"},
      {":photos/alias.txt", real / "real.txt", "real.txt"},
      {":photos/album/", real / "real-album", "real-album"},
      {":linked", real, "photos"},
      {":photos", real, "photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The same three steps as for a real request: resolve the source, check the result against the
    // shares, then choose the name. Each step works on what the one before returned.
    Result<fs::path> resolved = resolve_source_path(shares, c.source);
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    Result<CheckedSource> checked = check_source_in_shares(shares, *resolved);
    ASSERT_TRUE(checked) << checked.error().to_string();
    EXPECT_EQ(checked->path, c.opened);
    // This field decides the name. For a local path it still ends in "alias.txt"; for
    // ":photos/alias.txt" the first step has already replaced it by the path ending in "real.txt",
    // so the link's name is no longer known.
    EXPECT_EQ(checked->named, *resolved);
    EXPECT_EQ(
        source_item_name(checked->named, checked->path, checked->is_folder ? "folder" : "file"),
        c.name);
  }
}

// A FIFO, socket or device inside a share is refused for what it is; a source outside every
// share is refused for where it lies.
TEST(PipeTransfer, SourceRefusalsNameTheirCause) {
  testkit::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "share");
  fs::create_directories(dir / "other");
  std::ofstream(dir / "share" / "a.txt") << "x";
  std::ofstream(dir / "other" / "b.txt") << "x";
  ASSERT_EQ(std::system(("mkfifo '" + (dir / "share" / "fifo").string() + "'").c_str()), 0);
  asio::io_context io;
  asio::local::stream_protocol::acceptor sock(io);
  sock.open();
  // Binding alone creates the socket file, and nothing needs to listen on it for this test.
  sock.bind(asio::local::stream_protocol::endpoint((dir / "share" / "sock").string()));
  // Making a device node usually needs root. The result is kept because it decides both whether
  // the case is added and whether the test ends as skipped.
  const bool device =
      std::system(
          ("mknod '" + (dir / "share" / "null").string() + "' c 1 3 2>/dev/null").c_str()) == 0;
  // A link is judged by what it leads to, so this one has to be refused just like the FIFO itself.
  fs::create_symlink("fifo", dir / "share" / "to-fifo");
  const std::vector<p2p::LocalShare> shares{{"s1", "share", (dir / "share").string()}};

  struct Case {
    std::string source;
    std::string text;
  };
  // The refusals quote the source the way the client wrote it, with the share name or as a full
  // path, and not the resolved path. The last source is an ordinary file, so the only thing left
  // to refuse is its place.
  std::vector<Case> cases = {
      {":share/fifo", "Source ':share/fifo' is not a regular file or folder"},
      {":share/sock", "Source ':share/sock' is not a regular file or folder"},
      {":share/to-fifo", "Source ':share/to-fifo' is not a regular file or folder"},
      {(dir / "share" / "fifo").string(),
       "Source '" + (dir / "share" / "fifo").string() + "' is not a regular file or folder"},
      {(dir / "other" / "b.txt").string(),
       "Source must be inside an authorized share: " + (dir / "other" / "b.txt").string()},
  };
  if (device) {
    cases.push_back({":share/null", "Source ':share/null' is not a regular file or folder"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Result<fs::path> resolved = resolve_source_path(shares, c.source);
    // Resolving has to succeed even for special files: it only finds the path, and the refusal
    // belongs to the check that follows.
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    Result<CheckedSource> checked = check_source_in_shares(shares, *resolved);
    ASSERT_FALSE(checked);
    EXPECT_EQ(source_check_refusal(checked.error(), c.source), c.text);
  }
  // A plain file and the share itself pass.
  EXPECT_TRUE(check_source_in_shares(shares, dir / "share" / "a.txt"));
  // The share's own folder counts as lying inside the share, so a whole share can be sent.
  EXPECT_TRUE(check_source_in_shares(shares, dir / "share"));
  // The skip comes last, when all other checks have run; it only marks that the device case was
  // left out.
  if (!device) GTEST_SKIP() << "no device node could be made here (needs root)";
}

TEST(PipeEpk, ApprovalRefusalsLeaveTheConfigUnchanged) {
  const std::string key = crypto::ed25519_public_key_text(crypto::generate_endpoint_keys());
  const std::string fp = *crypto::key_fingerprint(key);
  const WallTime now = std::chrono::system_clock::now();
  config::EndpointConfig base;
  // The base is a state that could be approved: a real key with its own fingerprint. Each case
  // then spoils a single thing, so the text it gets can be traced to that one cause.
  base.epk_pending_key = key;
  base.epk_pending_fingerprint = fp;
  struct Case {
    std::function<void(config::EndpointConfig&)> setup;
    const char* expected;
    const char* text;
  };
  // In the fourth case the expected fingerprint equals the stored one, so the comparison with the
  // client's value passes and the refusal comes from working the fingerprint out from the key. In
  // the last case the stored state is sound and only the client's value differs.
  const Case cases[] = {
      {[](auto& c) { c.epk_pending_key.reset(); }, fp.c_str(), "No pending key to approve"},
      {[](auto& c) { c.epk_pending_fingerprint.reset(); }, fp.c_str(),
       "Pending key is missing its fingerprint"},
      {[](auto& c) { c.epk_pending_key = "not base64!"; }, fp.c_str(), "Pending key is invalid"},
      {[](auto& c) { c.epk_pending_fingerprint = "AAAAAAAAAAAAAAAA"; }, "AAAAAAAAAAAAAAAA",
       "Pending key fingerprint does not match its public key"},
      {[](auto&) {}, "other", "Pending key changed; refresh and review the new fingerprint"},
  };
  for (const Case& c : cases) {
    config::EndpointConfig cfg = base;
    c.setup(cfg);
    // The copy is taken after the setup, so the comparison at the end sees only what
    // approve_pending_key itself changed.
    const config::EndpointConfig before = cfg;
    Result<ApprovedKey> r = approve_pending_key(cfg, c.expected, now);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(cfg, before);
  }
}

}  // namespace
}  // namespace tarnbeck::agent::pipe
