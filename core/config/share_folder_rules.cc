/*
 * Decides which folders may be shared by comparing path components with system folders, the
 * agent's own folders and, in machine mode, rules built from the local accounts and the
 * configuration. agent_folders and machine_folder_rules_for, or its session variant, gather the
 * inputs; folder_standing turns them into a standing, and share_folder_refusal into a message or
 * none. Both expect a canonical path, because the matching compares names and follows no links.
 * Both go through machine_closed, whose order of tests settles which rule wins.
 */
#include "core/config/share_folder_rules.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

#include "core/base/utf8.h"
#include "core/config/config_store.h"
#include "core/config/env.h"
#include "core/config/locations.h"
#include "platform/folder_access.h"

namespace tarnbeck::config {

namespace fs = std::filesystem;

// Compares whole components, so /etc/ssh is within /etc but /etcetera is not. A folder is within
// itself, and an empty outer path holds every folder.
bool folder_is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // The path /srv/ iterates as "/", "srv" and an empty part; without this stop the empty part
    // would be compared with "a" of /srv/a and the match would fail.
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

namespace {

constexpr std::array<std::string_view, 7> kSystemFolders = {"/etc",  "/proc", "/sys", "/dev",
                                                            "/boot", "/run",  "/root"};

fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so a folder not yet
  // created still gets a comparable path.
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool is_whole_file_system(const fs::path& folder) {
  // True for "/" but not for an empty or relative path, which has no root directory.
  return folder.has_root_directory() && folder.relative_path().empty();
}

bool is_system_folder(const fs::path& folder) {
  for (std::string_view system : kSystemFolders) {
    if (folder_is_within(folder, fs::path(system))) return true;
  }
  return false;
}

std::string_view holder_text(AgentFolder::Kind kind) {
  switch (kind) {
    case AgentFolder::Kind::kConfiguration:
      return "the agent's configuration directory";
    case AgentFolder::Kind::kState:
      return "the agent's state directory";
    case AgentFolder::Kind::kSlots:
      return "the agent's program slots";
  }
  return "the agent's folders";
}

// Relative on purpose: joining an absolute path to system_root would discard the root.
constexpr std::array<std::string_view, 6> kPrivateStateFolders = {
    "var/backups", "var/cache", "var/lib", "var/log", "var/mail", "var/spool"};

constexpr uid_t kFirstPersonUid = 1000;
constexpr uid_t kNobodyUid = 65534;
// Whose rights a session has when no operator is recorded: an account that owns nothing and is
// in no group, so only what every account may read.
constexpr uid_t kNoAccount = static_cast<uid_t>(-1);

bool within_any(const fs::path& folder, const std::vector<fs::path>& outers) {
  for (const fs::path& o : outers) {
    if (folder_is_within(folder, o)) return true;
  }
  return false;
}

// Some folder of |inners| lies strictly inside |folder|.
bool holds_any(const fs::path& folder, const std::vector<fs::path>& inners) {
  for (const fs::path& i : inners) {
    // folder_is_within also accepts equal paths, so equality has to be excluded first.
    if (i != folder && folder_is_within(i, folder)) return true;
  }
  return false;
}

// A name beginning with "." below one of |homes|.
bool hidden_in_home(const fs::path& folder, const std::vector<fs::path>& homes) {
  for (const fs::path& home : homes) {
    if (folder == home || !folder_is_within(folder, home)) continue;
    // Only parts below the home count: with home /home/ann, /home/ann/.ssh/keys is hidden because
    // of ".ssh", while a dot name above the home has no effect.
    for (const fs::path& part : folder.lexically_relative(home)) {
      if (part.native().starts_with('.') && part != "." && part != "..") return true;
    }
  }
  return false;
}

enum class MachineClosed { kNo, kOtherHome, kHidden, kPrivateState, kUnreadable };

// The order matters: a configured folder, with everything below it, is exempt from the
// private-state and readability tests, but not from the two home tests above them. With
// /var/lib/app configured, /var/lib/app/data passes while /var/lib/other stays closed.
MachineClosed machine_closed(const fs::path& folder, const MachineFolderRules& m) {
  if (!m.active) return MachineClosed::kNo;
  if (within_any(folder, m.other_homes)) return MachineClosed::kOtherHome;
  if (hidden_in_home(folder, m.homes)) return MachineClosed::kHidden;
  // What the administrator's configuration names keeps the rights it gives.
  if (within_any(folder, m.configured)) return MachineClosed::kNo;
  if (within_any(folder, m.private_state)) return MachineClosed::kPrivateState;
  if (m.for_session && !platform::may_list_folder(m.operator_account, folder)) {
    return MachineClosed::kUnreadable;
  }
  return MachineClosed::kNo;
}

// The whole text must be a number in range: "1000" gives 1000, while "1000x", "-1" and an empty
// text give none, which callers treat as no owner.
std::optional<uid_t> decimal_uid(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  uid_t value = 0;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

MachineFolderRules machine_folder_rules(const std::vector<platform::LocalAccount>& accounts,
                                        std::optional<uid_t> owner, const fs::path& system_root,
                                        const std::vector<fs::path>& configured) {
  MachineFolderRules out;
  out.active = true;
  for (const platform::LocalAccount& a : accounts) {
    if (a.uid < kFirstPersonUid || a.uid == kNobodyUid) continue;
    // A home at "/" would put every folder inside somebody's home. The test is repeated after
    // canonical() because a link may also lead there; homes that do not exist are dropped.
    if (!a.home.is_absolute() || is_whole_file_system(a.home.lexically_normal())) continue;
    std::error_code ec;
    const fs::path home = fs::canonical(a.home, ec);
    if (ec || is_whole_file_system(home) || !fs::is_directory(home, ec)) continue;
    out.homes.push_back(home);
    // Without an owner this comparison is true for each uid, so all collected homes count as other
    // people's.
    if (a.uid != owner) out.other_homes.push_back(home);
  }
  for (std::string_view folder : kPrivateStateFolders) {
    out.private_state.push_back(canonical_or_normal(system_root / folder));
  }
  for (const fs::path& c : configured) out.configured.push_back(configured_folder(c));
  out.operator_account =
      owner ? platform::account_access_of(*owner) : platform::AccountAccess{kNoAccount, {}};
  return out;
}

fs::path configured_folder(const fs::path& local_path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(local_path, ec);
  // Made absolute so that it can match canonical paths; "." and ".." are removed by text alone,
  // without following links.
  return (ec ? local_path : absolute).lexically_normal();
}

MachineFolderRules machine_folder_rules_for(const fs::path& config_path) {
  if (!is_machine_mode()) return {};
  const std::optional<std::string> root_text = env_text(process_env(), "TARNBECK_MACHINE_ROOT");
  const fs::path root = root_text && !root_text->empty() ? fs::path(*root_text) : fs::path("/");
  std::optional<fs::path> passwd;
  // A passwd path is named only when the root is not the real "/"; otherwise local_accounts gets
  // none.
  if (!is_whole_file_system(canonical_or_normal(root))) passwd = root / "etc" / "passwd";
  std::optional<uid_t> owner;
  std::vector<fs::path> configured;
  // If the configuration cannot be loaded, the rules are at their strictest: no owner, so no home
  // is exempt, and no configured folders.
  if (auto cfg = load_config(config_path)) {
    owner = decimal_uid(cfg->local_operator_sid);
    for (const AuthorizedShare& share : cfg->authorized_shares) {
      // A share made in a session must not count as configured, or it would lift the private-state
      // and readability tests from its own folder.
      if (!share.local_path.empty() && !share.made_in_session) {
        configured.emplace_back(share.local_path);
      }
    }
  }
  return machine_folder_rules(platform::local_accounts(passwd), owner, root, configured);
}

MachineFolderRules session_folder_rules_for(const fs::path& config_path) {
  MachineFolderRules rules = machine_folder_rules_for(config_path);
  // Turns on the readability test in machine_closed, and only when the machine rules apply at all.
  rules.for_session = rules.active;
  return rules;
}

std::vector<AgentFolder> agent_folders(const fs::path& config_path, const fs::path& slots_dir) {
  std::vector<AgentFolder> out;
  fs::path config_dir = config_path.parent_path();
  // A bare file name has an empty parent; "." makes absolute() yield the working directory.
  if (config_dir.empty()) config_dir = ".";
  out.push_back({AgentFolder::Kind::kConfiguration, canonical_or_normal(fs::absolute(config_dir))});
  out.push_back({AgentFolder::Kind::kState, canonical_or_normal(machine_config_dir())});
  if (!slots_dir.empty()) {
    out.push_back({AgentFolder::Kind::kSlots, canonical_or_normal(fs::absolute(slots_dir))});
  }
  return out;
}

// Closed tests run before holder tests, so a folder that meets both is closed: with the agent's
// configuration in /etc/agent, /etc is kClosed, not kHolder.
FolderStanding folder_standing(const fs::path& canonical, const std::vector<AgentFolder>& agent,
                               const MachineFolderRules& machine) {
  if (is_system_folder(canonical)) return FolderStanding::kClosed;
  for (const AgentFolder& a : agent) {
    if (folder_is_within(canonical, a.path)) return FolderStanding::kClosed;
  }
  if (machine_closed(canonical, machine) != MachineClosed::kNo) return FolderStanding::kClosed;
  if (is_whole_file_system(canonical)) return FolderStanding::kHolder;
  for (const AgentFolder& a : agent) {
    if (folder_is_within(a.path, canonical)) return FolderStanding::kHolder;
  }
  // For example, /home is a holder when it contains another user's home, and /var because it
  // contains var/lib under the root "/".
  if (machine.active &&
      (holds_any(canonical, machine.other_homes) || holds_any(canonical, machine.private_state))) {
    return FolderStanding::kHolder;
  }
  return FolderStanding::kOpen;
}

// Applies the same tests as folder_standing, so it returns none just where that gives kOpen; a
// rule changed in one has to change in the other. The order differs only to pick the message.
std::optional<std::string> share_folder_refusal(const fs::path& canonical,
                                                const std::vector<AgentFolder>& agent,
                                                const MachineFolderRules& machine) {
  const std::string text = utf8_lossy(canonical.native());
  if (is_whole_file_system(canonical)) {
    return fmt::format("Share path {} is the whole file system", text);
  }
  if (is_system_folder(canonical)) return fmt::format("Share path {} is a system folder", text);
  for (const AgentFolder& a : agent) {
    if (folder_is_within(canonical, a.path)) {
      return fmt::format("Share path {} is one of the agent's own folders", text);
    }
  }
  switch (machine_closed(canonical, machine)) {
    case MachineClosed::kOtherHome:
      return fmt::format("Share path {} is another user's home folder", text);
    case MachineClosed::kHidden:
      return fmt::format("Share path {} is a hidden folder in a home folder", text);
    case MachineClosed::kPrivateState:
      return fmt::format("Share path {} is the system's private state", text);
    case MachineClosed::kUnreadable:
      return fmt::format("Share path {} is not readable by the operator's account", text);
    case MachineClosed::kNo:
      break;
  }
  // The first match in list order names the holder: a folder containing both the configuration and
  // state directories is reported for the configuration, which agent_folders lists first.
  for (const AgentFolder& a : agent) {
    if (folder_is_within(a.path, canonical)) {
      return fmt::format("Share path {} contains {}", text, holder_text(a.kind));
    }
  }
  if (machine.active && holds_any(canonical, machine.other_homes)) {
    return fmt::format("Share path {} contains another user's home folder", text);
  }
  if (machine.active && holds_any(canonical, machine.private_state)) {
    return fmt::format("Share path {} contains the system's private state", text);
  }
  return std::nullopt;
}

}  // namespace tarnbeck::config
