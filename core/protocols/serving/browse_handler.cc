/*
 * Answers a browse request by running the operation its variant holds against the share map. Each
 * operation first goes through resolve_target, which yields either a finished error answer or the
 * canonical target to work on. List and stat compare the folder's signature with the client's
 * before building items, so an equal one ends them early; search walks the tree first and attaches
 * the signature last. Entries found by all three become FileItems through make_item.
 */
#include "core/protocols/serving/browse_handler.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/utf8.h"
#include "core/protocols/serving/lower_case.h"

namespace tarnbeck::protocols {
namespace fs = std::filesystem;
using platform::ConfinedDir;
using platform::EntryInfo;
using platform::EntryType;

namespace {

constexpr std::size_t kSearchDepthLimit = 10;

// A type that is neither link nor folder is reported as a file. Size stays unset for links and
// folders.
FileItem make_item(std::string name, const EntryInfo& info) {
  FileItem item;
  item.name = std::move(name);
  switch (info.type) {
    case EntryType::kSymlink:
      item.file_type = FileType::kSymlink;
      break;
    case EntryType::kDirectory:
      item.file_type = FileType::kFolder;
      break;
    default:
      item.file_type = FileType::kFile;
      break;
  }
  if (item.file_type == FileType::kFile) item.size = info.size;
  item.modified_at = format_modified_at(info.mtime_sec, info.mtime_nsec);
  return item;
}

// The signature, or none when it cannot be computed.
std::optional<std::string> signature_of(const fs::path& canonical,
                                        const FolderSignatureLimits& limits,
                                        std::shared_ptr<const platform::AccountAccess> reader) {
  auto sig = compute_folder_signature(canonical, limits, std::move(reader));
  if (!sig) return std::nullopt;
  return std::move(sig->signature);
}

// Shared first steps: the share, the joined path, and its canonical form within the share.
struct Target {
  ResolvedRequestPath resolved;
  fs::path canonical;
};
// The error answer is one of the alternatives, so callers must test for it and return it before
// taking the Target; std::get on the wrong alternative throws.
std::variant<BrowseResponse, Target> resolve_target(const ShareMap& shares, const std::string& id,
                                                    const std::string& path) {
  auto resolved = resolve_request_path(shares, id, path);
  if (!resolved) return browse_error_response(resolved.error().message);
  auto canonical = canonical_within(*resolved, resolved->joined, "Path not found");
  if (!canonical) return browse_error_response(canonical.error().message);
  return Target{std::move(*resolved), std::move(*canonical)};
}

// Folders first; then by lower-cased name, bytewise (a prefix first).
void sort_items(std::vector<FileItem>& items) {
  std::vector<std::pair<std::string, FileItem>> keyed;
  keyed.reserve(items.size());
  // std::move is only a cast here: the key is computed while the name is intact, since the pair's
  // constructor moves the item after both arguments are ready. One key per item also spares the
  // comparator repeated lower-casing.
  for (FileItem& item : items) keyed.emplace_back(unicode_lower(item.name), std::move(item));
  // Stable, so two files named "A" and "a" keep their listing order. Links are not kFolder and
  // sort among the files, even when they lead to a folder.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    bool a_folder = a.second.file_type == FileType::kFolder;
    bool b_folder = b.second.file_type == FileType::kFolder;
    if (a_folder != b_folder) return a_folder;
    return a.first < b.first;
  });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

BrowseResponse do_list(const BrowseList& req, const ShareMap& shares,
                       const FolderSignatureLimits& limits) {
  auto target_or = resolve_target(shares, req.share_id, req.path);
  if (auto* answer = std::get_if<BrowseResponse>(&target_or)) return std::move(*answer);
  Target& target = std::get<Target>(target_or);

  // Taken before the folder is read: a change landing between the two leaves the client with the
  // older signature, so its next request can still notice the change.
  std::optional<std::string> signature =
      signature_of(target.canonical, limits, target.resolved.reader);
  if (signature && req.last_signature && *req.last_signature == *signature) {
    BrowseResponse unchanged;
    unchanged.success = true;
    unchanged.signature = std::move(*signature);
    unchanged.signature_changed = false;
    return unchanged;
  }

  auto dir = open_confined_dir(target.resolved, target.canonical);
  if (!dir) return browse_error_response(read_dir_error_text(dir.error()));
  auto entries = dir->list();
  if (!entries) return browse_error_response(read_dir_error_text(entries.error()));
  std::vector<FileItem> items;
  items.reserve(entries->size());
  for (const platform::DirEntry& e : *entries)
    items.push_back(make_item(utf8_lossy(e.name), e.info));
  sort_items(items);

  // Widened to 64 bits before multiplying, since 32-bit page and limit could wrap. With 5 items,
  // page 2 and limit 2, start is 4 and end is min(5, 6) = 5, giving one item; page 3 starts at 6
  // and stays empty.
  std::uint64_t start = static_cast<std::uint64_t>(req.page) * req.limit;
  std::vector<FileItem> page;
  if (start < items.size()) {
    std::uint64_t end = std::min<std::uint64_t>(items.size(), start + req.limit);
    page.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  BrowseResponse answer;
  answer.success = true;
  // Counts the whole folder, not the page. Moving items out above leaves the vector's length
  // unchanged.
  answer.total_count = static_cast<std::uint32_t>(std::min<std::size_t>(items.size(), UINT32_MAX));
  answer.files = std::move(page);
  if (signature) {
    with_folder_signature(answer, std::move(*signature), req.last_signature);
  } else {
    // Without a signature nothing can be said to be unchanged.
    answer.signature = std::string();
    if (req.last_signature) answer.signature_changed = true;
  }
  return answer;
}

BrowseResponse do_stat(const BrowseStat& req, const ShareMap& shares,
                       const FolderSignatureLimits& limits) {
  auto target_or = resolve_target(shares, req.share_id, req.path);
  if (auto* answer = std::get_if<BrowseResponse>(&target_or)) return std::move(*answer);
  Target& target = std::get<Target>(target_or);

  // The canonical path holds no link, so the entry's own status is the status of whatever the
  // request path leads to, links followed.
  auto entry = open_confined_entry(target.resolved, target.canonical);
  if (!entry) return browse_error_response("Failed to get metadata: " + entry.error().message);
  auto info = confined_status(*entry);
  if (!info) return browse_error_response("Failed to get metadata: " + info.error().message);

  std::optional<std::string> signature;
  if (info->type == EntryType::kDirectory) {
    signature = signature_of(target.canonical, limits, target.resolved.reader);
    if (signature && req.last_signature && *req.last_signature == *signature) {
      BrowseResponse unchanged;
      unchanged.success = true;
      unchanged.signature = std::move(*signature);
      unchanged.signature_changed = false;
      return unchanged;
    }
  }
  // Taken from the path as requested, not the canonical one, so a link appears under its own name.
  // A path such as "inner/.." has no final name and becomes "/".
  std::string name = final_name_of(target.resolved.joined).value_or("/");
  BrowseResponse answer;
  answer.success = true;
  answer.file = make_item(utf8_lossy(name), *info);
  if (signature) with_folder_signature(answer, std::move(*signature), req.last_signature);
  return answer;
}

// One results vector serves the whole recursion, so limit bounds the total and not each folder.
// query is held by reference: it must already be lower-cased and must outlive the search.
struct Search {
  const std::string& query;
  std::uint32_t limit;
  std::vector<FileItem> results;

  // Depth-first pre-order below |dir|; |prefix| is the folder's path relative to the share
  // folder ("" for the share folder itself).
  void search_share_dir(const ConfinedDir& dir, const std::string& prefix, std::size_t depth) {
    // The searched folder is depth 0, so folders at depth 10 are read and those at depth 11 are
    // not, though their own names can still match. A limit of 0 returns at once.
    if (depth > kSearchDepthLimit || results.size() >= limit) return;
    auto entries = dir.list();
    // An unreadable folder is skipped and the search goes on elsewhere.
    if (!entries) return;
    for (const platform::DirEntry& e : *entries) {
      if (results.size() >= limit) return;
      std::string name = utf8_lossy(e.name);
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      // Tests the entry's own name, not its prefix; an empty query matches every entry.
      if (unicode_lower(name).find(query) != std::string::npos) {
        results.push_back(make_item(rel, e.info));
      }
      if (e.info.type == EntryType::kDirectory) {
        // Opened by the raw name, because the lossy text in rel may no longer name the entry.
        auto child = dir.open_dir(e.name);
        if (child) search_share_dir(*child, rel, depth + 1);
      }
    }
  }
};

// The joined path relative to the registered share folder, as the prefix of search names.
std::string search_prefix(const ResolvedRequestPath& resolved, const fs::path& share_folder) {
  // With share folder /srv/s and joined path /srv/s/d1 the prefix is "d1". The share folder itself
  // yields ".", which is dropped so that result names do not begin with "./".
  fs::path rel = resolved.joined.lexically_relative(share_folder);
  std::vector<std::string> parts = path_components(rel);
  if (parts.size() == 1 && parts[0] == ".") parts.clear();
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += utf8_lossy(p);
  }
  return out;
}

BrowseResponse do_search(const BrowseSearch& req, const ShareMap& shares,
                         const FolderSignatureLimits& limits) {
  auto target_or = resolve_target(shares, req.share_id, req.path);
  if (auto* answer = std::get_if<BrowseResponse>(&target_or)) return std::move(*answer);
  Target& target = std::get<Target>(target_or);

  std::string query = unicode_lower(req.query);
  Search search{query, req.limit, {}};
  auto dir = open_confined_dir(target.resolved, target.canonical);
  // A folder that cannot be opened leaves the results empty and the answer successful. The share
  // lookup inside needs no check, as resolve_target has already refused unknown ids.
  if (dir) {
    const fs::path share_folder(shares.find(req.share_id)->second.path);
    search.search_share_dir(*dir, search_prefix(target.resolved, share_folder), 0);
  }
  BrowseResponse answer;
  answer.success = true;
  answer.total_count = static_cast<std::uint32_t>(search.results.size());
  answer.files = std::move(search.results);
  if (auto signature = signature_of(target.canonical, limits, target.resolved.reader)) {
    with_folder_signature(answer, std::move(*signature), req.last_signature);
  }
  return answer;
}

}  // namespace

void with_folder_signature(BrowseResponse& response, std::string signature,
                           const std::optional<std::string>& last_signature) {
  // Compared first, because the next line moves signature away.
  if (last_signature) response.signature_changed = *last_signature != signature;
  response.signature = std::move(signature);
}

std::string read_dir_error_text(const Error& error) {
  // Error numbers have meaning only within their category, so a cause from another category counts
  // as 0 and matches neither EACCES nor EPERM; such a denial is recognised by Errc::kPermission
  // alone.
  int code = error.cause.category() == std::generic_category() ? error.cause.value() : 0;
  if (error.code == Errc::kPermission || code == EACCES || code == EPERM) {
    return "Failed to read directory: [code:share_permission_denied] TarnBeck cannot access this "
           "shared folder. Choose another folder in the endpoint app; on macOS, use "
           "/Users/Shared/TarnBeck. (" +
           error.message + ")";
  }
  return "Failed to read directory: " + error.message;
}

BrowseResponse handle_browse_request(const BrowseRequest& request, const ShareMap& shares,
                                     const FolderSignatureLimits& limits) {
  // The cast selects the variant base of BrowseRequest. A new alternative needs its own branch, or
  // the lambda would reach its end without returning a value.
  return std::visit(
      [&](const auto& op) -> BrowseResponse {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, BrowseList>) return do_list(op, shares, limits);
        if constexpr (std::is_same_v<T, BrowseStat>) return do_stat(op, shares, limits);
        if constexpr (std::is_same_v<T, BrowseSearch>) return do_search(op, shares, limits);
      },
      static_cast<const BrowseRequest::variant&>(request));
}

}  // namespace tarnbeck::protocols
