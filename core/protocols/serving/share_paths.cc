/*
 * Takes a request from share id and raw path to an opened directory or entry, with refusals as
 * errors on the way. resolve_request_path yields the canonical root and the joined path;
 * canonical_within turns that path, or one built from it, into a checked canonical target; the
 * open_confined functions then walk from the root to that target. Containment checks and walks
 * both rest on path_components, so they agree on where one name ends and the next begins. Nothing
 * is kept between calls.
 */
#include "core/protocols/serving/share_paths.h"

#include <utility>

namespace tarnbeck::protocols {
namespace fs = std::filesystem;

Error refusal(std::string text) { return Error(Errc::kInvalidInput, std::move(text)); }

// Iterating "/a//b/./c/" gives "/", "a", "b", ".", "c" and a final empty part for the trailing
// slash; the empty part and the inner "." are dropped. "./a" keeps its ".".
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  bool first = true;
  for (const fs::path& part : path) {
    const std::string& s = part.native();
    bool leading = first;
    first = false;
    if (s.empty()) continue;
    if (s == "." && !leading) continue;
    out.push_back(s);
  }
  return out;
}

namespace {

fs::path from_components(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

}  // namespace

// Works on the text alone: "/a/.." gives "/a", not the parent on disk. A lone name such as "a"
// gives an empty path, which is distinct from none.
std::optional<fs::path> parent_path_of(const fs::path& path) {
  std::vector<std::string> parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  return from_components(parts, parts.size() - 1);
}

std::optional<std::string> final_name_of(const fs::path& path) {
  std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  // "." can be last only when it is the whole path, since path_components drops it elsewhere.
  if (last == "/" || last == ".." || last == ".") return std::nullopt;
  return last;
}

bool climbs_above_start(std::string_view relative) {
  long depth = 0;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    // The last part needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would never end.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Returns at the first step outside, because later names could hide it: "../a" ends at depth
      // 0 again. For "a/b/../../../c" the depth runs 1, 2, 1, 0, -1.
      if (--depth < 0) return true;
    } else {
      ++depth;
    }
  }
  return false;
}

// Compares names without resolving them, so "/srv/share/../x" would count as inside "/srv/share";
// that is why both paths must be canonical. An empty |root| has no components and would contain
// every path.
bool is_within_share(const fs::path& path, const fs::path& root) {
  std::vector<std::string> p = path_components(path);
  std::vector<std::string> r = path_components(root);
  // Also keeps p[i] in range in the loop below.
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

Result<ResolvedRequestPath> resolve_request_path(const ShareMap& shares, std::string_view share_id,
                                                 std::string_view request_path) {
  auto it = shares.find(share_id);
  if (it == shares.end()) return refusal("Share not found");
  if (Result<void> same = p2p::still_its_folder(it->second); !same) {
    return refusal(same.error().message);
  }
  // Joining an absolute path with operator/ replaces the left side, so a leading "/" left in place
  // would discard the share folder: "/etc" would become the whole path.
  std::string_view rest = request_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  fs::path folder(it->second.path);
  fs::path joined = rest.empty() ? folder : folder / fs::path(std::string(rest));
  // A share whose folder is gone answers so for every request, whatever its path.
  auto root = platform::canonical_path(folder);
  if (!root) return refusal("Invalid share path: " + root.error().message);
  if (climbs_above_start(rest)) return refusal("Path traversal not allowed");
  std::shared_ptr<const platform::AccountAccess> reader;
  if (it->second.reader) {
    // A copy owned by the result, so it does not point into |shares|.
    reader = std::make_shared<const platform::AccountAccess>(*it->second.reader);
  }
  return ResolvedRequestPath{std::move(*root), std::move(joined), std::move(reader), folder};
}

Result<fs::path> canonical_within(const fs::path& path, const fs::path& root,
                                  std::string_view missing_text) {
  auto canonical = platform::canonical_path(path);
  // Failure to resolve is reported before the bounds are looked at, so "../nope" answers
  // |missing_text| while an existing file outside answers as traversal.
  if (!canonical) return refusal(std::string(missing_text));
  if (!is_within_share(*canonical, root)) return refusal("Path traversal not allowed");
  return std::move(*canonical);
}

Result<fs::path> canonical_within(const ResolvedRequestPath& resolved, const fs::path& path,
                                  std::string_view missing_text) {
  if (resolved.reader) {
    const std::vector<std::string> parts = path_components(path);
    // Counted from the registered folder, not the canonical root: with a link in the registered
    // path the two can differ in length. |path| must begin with the registered folder, since its
    // components are skipped by number alone.
    const std::size_t start = path_components(resolved.registered).size();
    std::string rest;
    // Keeps ".." as a step: registered "/srv/s" and path "/srv/s/a/../b" give "a/../b/", so the
    // walk is judged through "a" too. The folder itself gives an empty rest.
    for (std::size_t i = start; i < parts.size(); ++i) rest += parts[i] + "/";
    // Has to come before canonicalisation, whose traversal refusal would otherwise reveal a link
    // out of the share inside a folder the reader cannot search.
    if (!platform::may_walk_through(*resolved.reader, resolved.root, rest)) {
      return refusal(std::string(missing_text));
    }
  }
  EP_ASSIGN_OR_RETURN(fs::path canonical, canonical_within(path, resolved.root, missing_text));
  // What the account could not reach answers as what is not there, so no name inside a folder
  // it could not search can be probed, and nothing its listings leave out shows up here.
  if (resolved.reader && !platform::may_read_entry(*resolved.reader, canonical)) {
    return refusal(std::string(missing_text));
  }
  return canonical;
}

Result<ConfinedEntry> open_confined_entry(const fs::path& root, const fs::path& target,
                                          std::shared_ptr<const platform::AccountAccess> reader) {
  std::vector<std::string> r = path_components(root);
  std::vector<std::string> t = path_components(target);
  // The size comparison and the loop below rely on this: |t| starts with all of |r|.
  if (!is_within_share(target, root)) return refusal("Path traversal not allowed");
  EP_ASSIGN_OR_RETURN(platform::ConfinedDir root_dir, platform::ConfinedDir::open(root));
  root_dir.read_as(std::move(reader));
  // Equal length within the root means the target is the root; the empty name is what is_root()
  // tests.
  if (t.size() == r.size()) return ConfinedEntry{std::move(root_dir), std::string()};
  fs::path between;
  // Stops one short of the end: root "/srv/s" and target "/srv/s/a/b/c" give "a/b" to open and "c"
  // as the name. A direct child leaves |between| empty.
  for (std::size_t i = r.size(); i + 1 < t.size(); ++i) between /= t[i];
  EP_ASSIGN_OR_RETURN(platform::ConfinedDir parent, root_dir.open_dir(between));
  return ConfinedEntry{std::move(parent), t.back()};
}

Result<platform::ConfinedDir> open_confined_dir(
    const fs::path& root, const fs::path& target,
    std::shared_ptr<const platform::AccountAccess> reader) {
  if (!is_within_share(target, root)) return refusal("Path traversal not allowed");
  std::vector<std::string> r = path_components(root);
  std::vector<std::string> t = path_components(target);
  EP_ASSIGN_OR_RETURN(platform::ConfinedDir root_dir, platform::ConfinedDir::open(root));
  root_dir.read_as(std::move(reader));
  fs::path below;
  // Unlike open_confined_entry, includes the last component, because the target itself is opened;
  // for the root, |below| stays empty.
  for (std::size_t i = r.size(); i < t.size(); ++i) below /= t[i];
  return root_dir.open_dir(below);
}

Result<ConfinedEntry> open_confined_entry(const ResolvedRequestPath& resolved,
                                          const fs::path& target) {
  return open_confined_entry(resolved.root, target, resolved.reader);
}

Result<platform::ConfinedDir> open_confined_dir(const ResolvedRequestPath& resolved,
                                                const fs::path& target) {
  return open_confined_dir(resolved.root, target, resolved.reader);
}

Result<platform::EntryInfo> confined_status(const ConfinedEntry& entry) {
  // The root has no name to look up in a parent, so its own directory handle is asked.
  if (entry.is_root()) return entry.dir.status();
  return entry.dir.entry_status(entry.name);
}

}  // namespace tarnbeck::protocols
