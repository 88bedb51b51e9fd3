/*
 * Pins down which folders may be shared, by the standing and the exact refusal text of the listed
 * paths. The first tests ask about fixed paths or a small temporary tree, with machine mode left
 * off. The later ones build a machine root in a temporary folder, turn its password file into
 * rules and ask both questions under them. The last one also gives folders to other accounts, so
 * it needs root and is skipped without it. No state passes between tests: one that needs folders
 * on disk builds its own.
 */
#include "core/config/share_folder_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "platform/machine_facts.h"
#include "testing/temp_dir.h"

namespace tarnbeck::config {
namespace {
namespace fs = std::filesystem;

using Kind = AgentFolder::Kind;

// Chosen so that the ancestors matter too: "/home/ann", "/var/lib" and "/opt/tb" each hold one of
// these, which makes them and their parents holders rather than open folders.
const std::vector<AgentFolder> kAgent = {
    {Kind::kConfiguration, "/home/ann/.config/tarnbeck"},
    {Kind::kState, "/var/lib/tarnbeck"},
    {Kind::kSlots, "/opt/tb/bin"},
};

TEST(ShareFolderRules, EachFolderGetsItsStandingAndRefusal) {
  // The refusal is compared whole, so a change of wording in the rules has to be made here as
  // well.
  struct Case {
    const char* folder;
    FolderStanding standing;
    const char* refusal;  // nullptr: may be shared
  };
  const Case cases[] = {
      {"/", FolderStanding::kHolder, "Share path / is the whole file system"},
      {"/etc", FolderStanding::kClosed, "Share path /etc is a system folder"},
      {"/etc/ssl/private", FolderStanding::kClosed,
       "Share path /etc/ssl/private is a system folder"},
      {"/proc/self", FolderStanding::kClosed, "Share path /proc/self is a system folder"},
      {"/sys", FolderStanding::kClosed, "Share path /sys is a system folder"},
      {"/dev/shm", FolderStanding::kClosed, "Share path /dev/shm is a system folder"},
      {"/boot", FolderStanding::kClosed, "Share path /boot is a system folder"},
      {"/run/user/1000", FolderStanding::kClosed, "Share path /run/user/1000 is a system folder"},
      {"/root", FolderStanding::kClosed, "Share path /root is a system folder"},
      {"/root/Public", FolderStanding::kClosed, "Share path /root/Public is a system folder"},
      {"/var/lib/tarnbeck", FolderStanding::kClosed,
       "Share path /var/lib/tarnbeck is one of the agent's own folders"},
      {"/var/lib/tarnbeck/sync", FolderStanding::kClosed,
       "Share path /var/lib/tarnbeck/sync is one of the agent's own folders"},
      {"/home/ann/.config/tarnbeck", FolderStanding::kClosed,
       "Share path /home/ann/.config/tarnbeck is one of the agent's own folders"},
      {"/opt/tb/bin/slot-a", FolderStanding::kClosed,
       "Share path /opt/tb/bin/slot-a is one of the agent's own folders"},
      {"/var", FolderStanding::kHolder, "Share path /var contains the agent's state directory"},
      {"/var/lib", FolderStanding::kHolder,
       "Share path /var/lib contains the agent's state directory"},
      {"/home/ann", FolderStanding::kHolder,
       "Share path /home/ann contains the agent's configuration directory"},
      {"/home", FolderStanding::kHolder,
       "Share path /home contains the agent's configuration directory"},
      {"/opt/tb", FolderStanding::kHolder, "Share path /opt/tb contains the agent's program slots"},
      // Whole components: look-alike names are ordinary folders.
      {"/etcetera", FolderStanding::kOpen, nullptr},
      {"/rooted", FolderStanding::kOpen, nullptr},
      {"/var/lib/tarnbeck-data", FolderStanding::kOpen, nullptr},
      {"/home/ann/.config/tarnbeckx", FolderStanding::kOpen, nullptr},
      {"/home/ann/Documents", FolderStanding::kOpen, nullptr},
      {"/var/www", FolderStanding::kOpen, nullptr},
      {"/srv/tarnbeck/TarnBeck", FolderStanding::kOpen, nullptr},
  };
  // Standing and refusal come from two functions. Asking both about the same folder keeps them in
  // step: an open folder has no refusal, a holder or a closed one has its text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The machine rules are left at their inactive default, which is why a hidden folder in a
    // home, "/home/ann/.config/tarnbeckx", counts as open in this table.
    EXPECT_EQ(folder_standing(c.folder, kAgent), c.standing);
    const std::optional<std::string> refusal = share_folder_refusal(c.folder, kAgent);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
    }
  }
}

TEST(ShareFolderRules, AgentFoldersAreCanonicalAndTheSlotsAreOptional) {
  testkit::TempDir dir;
  fs::create_directories(dir / "real" / "cfg");
  fs::create_symlink(dir / "real", dir / "link");
  // The configuration is named through the link, and "config.toml" itself is never created: its
  // parent folder is what gets canonicalised.
  const std::vector<AgentFolder> folders = agent_folders(dir / "link" / "cfg" / "config.toml", {});
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].kind, Kind::kConfiguration);
  EXPECT_EQ(folders[0].path, fs::canonical(dir / "real" / "cfg"));
  // The kind alone is checked, because the path of the state folder depends on the machine the
  // test runs on.
  EXPECT_EQ(folders[1].kind, Kind::kState);
  // The folder the link leads to is refused, whichever spelling the agent was given.
  EXPECT_EQ(folder_standing(fs::canonical(dir / "real"), folders), FolderStanding::kHolder);
  const std::vector<AgentFolder> with_slots =
      agent_folders(dir / "link" / "cfg" / "config.toml", dir / "bin");
  ASSERT_EQ(with_slots.size(), 3u);
  EXPECT_EQ(with_slots[2].kind, Kind::kSlots);
  // "bin" does not exist, yet its existing parent is resolved: the expected path is the canonical
  // temporary folder with "bin" added, not an error and not an empty path.
  EXPECT_EQ(with_slots[2].path, fs::canonical(dir.path()) / "bin");
}

// A machine's root with people's homes, a service account and the system's private state, as
// the password file and the folders of a real machine would have them.
class MachineRoot {
 public:
  // The rules compare canonical paths. If the temporary folder were itself reached through a link,
  // paths built from the unresolved spelling would not match the resolved ones.
  MachineRoot() : root_(fs::canonical(dir_.path())) {
    // Just some of the folders the tests ask about are made here. Without a session, standing
    // follows from the path, so cases such as "var/spool/cron" need no folder on disk.
    for (const char* folder : {"home/ann/.ssh", "home/ann/Documents", "home/bob/Documents",
                               "srv/daemon", "var/lib/postgresql", "var/lib/shared", "var/www"}) {
      fs::create_directories(root_ / folder);
    }
    fs::create_directories(root_ / "etc");
    // The stream is a temporary, closed and flushed at the end of this statement, so rules() reads
    // a complete file. The last two entries are traps: "odd" has "/" as its home and "nobody" the
    // machine root. Counted as people's homes, either would close every folder in the tables below
    // to Ann.
    std::ofstream(root_ / "etc" / "passwd")
        << "root:x:0:0:root:/root:/bin/bash\n"
        << "daemon:x:998:998::" << (root_ / "srv" / "daemon").native() << ":/usr/sbin/nologin\n"
        << "ann:x:1000:1000:Ann:" << (root_ / "home" / "ann").native() << ":/bin/bash\n"
        << "bob:x:1001:1001:Bob:" << (root_ / "home" / "bob").native() << ":/bin/bash\n"
        << "odd:x:1002:1002::/:/bin/sh\n"
        << "nobody:x:65534:65534:nobody:" << root_.native() << ":/usr/sbin/nologin\n";
  }
  const fs::path& root() const { return root_; }
  // Parses the password file again on each call. "var/lib/shared" is the one folder configured by
  // the administrator, and so the one exception within the private state.
  MachineFolderRules rules(std::optional<uid_t> owner) const {
    return machine_folder_rules(platform::local_accounts(root_ / "etc" / "passwd"), owner, root_,
                                {root_ / "var" / "lib" / "shared"});
  }

 private:
  // Must stay declared before root_: members are initialised in this order, and root_ is computed
  // from the path of dir_.
  testkit::TempDir dir_;
  fs::path root_;
};

// Runs one table under Ann's rules (uid 1000), then asks again without an owner and with an agent
// folder inside the configured share.
TEST(ShareFolderRules, MachineModeClosesOtherHomesHiddenFoldersAndPrivateState) {
  MachineRoot machine;
  const fs::path& r = machine.root();
  const MachineFolderRules rules = machine.rules(1000);
  // Endings of the refusal. The loop puts "Share path " and the folder before them, since the
  // temporary root is not known until the test runs.
  const std::string other = " is another user's home folder";
  const std::string hidden = " is a hidden folder in a home folder";
  const std::string state = " is the system's private state";
  struct Case {
    fs::path folder;
    FolderStanding standing;
    std::string refusal;  // empty: may be shared
  };
  // Some rows fix which reason wins: "home/bob/.ssh" is both hidden and Bob's, and is refused as
  // another user's home. Others fix how far a rule reaches: ".git" closes "objects" below it
  // although "work" is an ordinary name, and "var/library" stays open because "library" is a
  // different component from "lib".
  const Case cases[] = {
      {r / "home/bob", FolderStanding::kClosed, other},
      {r / "home/bob/Documents", FolderStanding::kClosed, other},
      {r / "home/bob/.ssh", FolderStanding::kClosed, other},
      {r / "home/ann", FolderStanding::kOpen, ""},
      {r / "home/ann/Documents", FolderStanding::kOpen, ""},
      {r / "home/ann/.ssh", FolderStanding::kClosed, hidden},
      {r / "home/ann/work/.git/objects", FolderStanding::kClosed, hidden},
      {r / "home", FolderStanding::kHolder, " contains another user's home folder"},
      {r / "var/lib", FolderStanding::kClosed, state},
      {r / "var/lib/postgresql", FolderStanding::kClosed, state},
      {r / "var/backups", FolderStanding::kClosed, state},
      {r / "var/spool/cron", FolderStanding::kClosed, state},
      {r / "var/log", FolderStanding::kClosed, state},
      {r / "var/cache", FolderStanding::kClosed, state},
      {r / "var/mail", FolderStanding::kClosed, state},
      // The administrator's own share of private state, and what lies inside it.
      {r / "var/lib/shared", FolderStanding::kOpen, ""},
      {r / "var/lib/shared/reports", FolderStanding::kOpen, ""},
      {r / "var", FolderStanding::kHolder, " contains the system's private state"},
      {r / "var/www", FolderStanding::kOpen, ""},
      {r / "var/library", FolderStanding::kOpen, ""},
      // A service account's home and "nobody"'s are no person's home.
      {r / "srv/daemon", FolderStanding::kOpen, ""},
      {r / "srv/daemon/.cache", FolderStanding::kOpen, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.native());
    // The agent list is empty, so whatever is closed or a holder here is so by the machine rules
    // alone.
    EXPECT_EQ(folder_standing(c.folder, {}, rules), c.standing);
    const std::optional<std::string> refusal = share_folder_refusal(c.folder, {}, rules);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, "Share path " + c.folder.native() + c.refusal);
    }
    // Outside machine mode none of it is closed.
    EXPECT_EQ(share_folder_refusal(c.folder, {}), std::nullopt);
  }
  // Without a known owner every person's home is another user's.
  EXPECT_EQ(share_folder_refusal(r / "home/ann/Documents", {}, machine.rules(std::nullopt)),
            "Share path " + (r / "home/ann/Documents").native() + other);
  // The agent's own folders keep their refusal.
  const std::vector<AgentFolder> agent = {{Kind::kState, r / "var/lib/shared/tarnbeck"}};
  // The configured share would open this folder, as it does "var/lib/shared/reports". The agent's
  // claim has to win over the administrator's exception.
  EXPECT_EQ(share_folder_refusal(r / "var/lib/shared/tarnbeck", agent, rules),
            "Share path " + (r / "var/lib/shared/tarnbeck").native() +
                " is one of the agent's own folders");
}

TEST(ShareFolderRules, AdministratorsFoldersAreTakenAsWrittenNotWhereLinksLead) {
  MachineRoot machine;
  const fs::path& r = machine.root();
  // The administrator shared a folder of Ann's home; Ann made it a link to private state, and
  // a second one to Bob's home.
  fs::create_directories(r / "var/backups");
  // The target comes first and the link second. The fixture makes no "Public" or "Via", so both
  // names are free for links.
  fs::create_directory_symlink(r / "var/backups", r / "home/ann/Public");
  fs::create_directory_symlink(r / "var/lib/shared", r / "home/ann/Via");
  // This list replaces the fixture's, so "var/lib/shared" is no longer configured by its own name,
  // just reachable through "Via". The three spellings are a link, a path with ".." and a trailing
  // separator, and a relative path.
  const MachineFolderRules rules =
      machine_folder_rules(platform::local_accounts(r / "etc" / "passwd"), 1000, r,
                           {r / "home/ann/Public", r / "home/ann/Documents/../Via/", "rel"});
  // "Documents/.." cancels out by text alone and the links stay unresolved. The trailing separator
  // is kept, and matters here: two paths that differ in it do not compare equal.
  EXPECT_EQ(rules.configured, (std::vector<fs::path>{r / "home/ann/Public", r / "home/ann/Via/",
                                                     fs::current_path() / "rel"}));
  // Follows the link to "var/backups", the way a caller canonicalises a folder before asking about
  // it.
  const fs::path backups = fs::canonical(r / "home/ann/Public");
  EXPECT_EQ(share_folder_refusal(backups, {}, rules),
            "Share path " + backups.native() + " is the system's private state");
  EXPECT_EQ(folder_standing(backups, {}, rules), FolderStanding::kClosed);
  // A configured path that leads through a link grants nothing where the link leads.
  EXPECT_EQ(folder_standing(r / "var/lib/shared", {}, rules), FolderStanding::kClosed);
  // Purely textual: "." is dropped and "b/.." cancels, leaving "/a/c", with no need for any of
  // these folders to exist.
  EXPECT_EQ(configured_folder("/a/./b/../c"), fs::path("/a/c"));
}

TEST(ShareFolderRules, SessionsReachOnlyWhatTheOperatorCouldList) {
  // Changing a folder's owner to another uid takes root's rights.
  if (platform::effective_uid() != 0) {
    GTEST_SKIP() << "needs root to hand folders to other accounts";
  }
  MachineRoot machine;
  const fs::path& r = machine.root();
  constexpr uid_t kAnn = 4242;
  // The mode is set after the folder is made, so the umask of the test run cannot narrow it.
  // ASSERT_TRUE returns from the lambda, not from the test.
  auto folder = [&](const char* rel, uid_t owner, mode_t mode) {
    fs::create_directories(r / rel);
    ASSERT_TRUE(platform::change_owner(r / rel, owner, owner));
    fs::permissions(r / rel, static_cast<fs::perms>(mode));
  };
  // Every folder on the way to the one asked about must let the operator through, so a private
  // root would close the whole table.
  fs::permissions(r, static_cast<fs::perms>(0755));
  folder("tmp", 0, 01777);
  folder("tmp/krb5cc_65534", 65534, 0700);
  // Readable by everyone in its own right, but its parent is 0700 and belongs to another uid. It
  // shows that the way to a folder counts, not just its last mode; "mnt/ann" repeats this with a
  // folder Ann owns.
  folder("tmp/krb5cc_65534/inner", 65534, 0755);
  folder("tmp/open", 65534, 0755);
  folder("mnt", 0, 0700);
  folder("mnt/ann", kAnn, 0755);
  folder("media/ann", kAnn, 0700);
  // 0711 lets others pass through but not list, and listing is what a session needs.
  folder("srv/app", 0, 0711);
  folder("home/ann", kAnn, 0700);
  folder("home/ann/Documents", kAnn, 0700);
  // Root's alone, so Ann's rights would not reach it; it can be open solely because it is
  // configured.
  folder("var/lib/shared", 0, 0700);
  folder("var/lib/shared/reports", 0, 0700);
  MachineFolderRules rules = machine.rules(1000);
  // Replaces the account looked up for uid 1000 by a fixed uid and group, so the result does not
  // hang on the groups that uid has on the test machine. The homes were sorted out with owner 1000
  // already, which keeps "home/ann" open.
  rules.operator_account = platform::AccountAccess{kAnn, {kAnn}};
  rules.for_session = true;
  const std::string unreadable = " is not readable by the operator's account";
  struct Case {
    const char* folder;
    FolderStanding standing;
    std::string refusal;  // empty: may be shared
  };
  const Case cases[] = {
      {"tmp", FolderStanding::kOpen, ""},
      {"tmp/open", FolderStanding::kOpen, ""},
      {"tmp/krb5cc_65534", FolderStanding::kClosed, unreadable},
      {"tmp/krb5cc_65534/inner", FolderStanding::kClosed, unreadable},
      {"mnt/ann", FolderStanding::kClosed, unreadable},
      {"media/ann", FolderStanding::kOpen, ""},
      {"srv/app", FolderStanding::kClosed, unreadable},
      {"home/ann/Documents", FolderStanding::kOpen, ""},
      {"tmp/missing", FolderStanding::kClosed, unreadable},
      // The administrator's share keeps root's rights, inside it too.
      {"var/lib/shared", FolderStanding::kOpen, ""},
      {"var/lib/shared/reports", FolderStanding::kOpen, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path at = r / c.folder;
    EXPECT_EQ(folder_standing(at, {}, rules), c.standing);
    const std::optional<std::string> refusal = share_folder_refusal(at, {}, rules);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, "Share path " + at.native() + c.refusal);
    }
    // The administrator's and the agent's own roads keep root's rights.
    MachineFolderRules agent_road = rules;
    // Same rules and folders with the session limit off: "mnt/ann" and "srv/app" turn from closed
    // to shareable, so the limit alone had closed them.
    agent_road.for_session = false;
    // The view makes this a comparison of text; two plain char pointers would be compared by
    // address.
    if (std::string_view(c.folder) != "tmp/missing") {
      EXPECT_EQ(share_folder_refusal(at, {}, agent_road), std::nullopt);
    }
  }
  // With no operator recorded a session gets what every account may read.
  MachineFolderRules nobody = machine.rules(std::nullopt);
  // Both folders below lie outside the homes, since without an owner all homes are closed anyway.
  // "tmp/open" is 0755 and readable by others; "media/ann" is 0700 and gives them nothing.
  nobody.for_session = true;
  EXPECT_EQ(folder_standing(r / "tmp/open", {}, nobody), FolderStanding::kOpen);
  EXPECT_EQ(folder_standing(r / "media/ann", {}, nobody), FolderStanding::kClosed);
}

}  // namespace
}  // namespace tarnbeck::config
