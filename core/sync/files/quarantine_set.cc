/*
 * Keeps one ordered list of held-back paths plus two lookup sets: one stops a path being listed
 * twice, the other holds the directories that cover what lies below them. Coverage is worked out
 * when asked, so entries listed before their directory was held back stay in the list and are
 * filtered out only in the report and the count.
 */
#include "core/sync/files/quarantine_set.h"

#include <algorithm>

namespace tarnbeck::sync {

bool QuarantineSet::quarantine_path(std::string_view path, std::string_view code,
                                    std::string_view detail) {
  // The first listing wins: a repeat leaves the earlier code and detail in place.
  if (!listed_.emplace(path).second) return false;
  entries_.push_back(
      protocols::QuarantinedPath{std::string(path), std::string(code), std::string(detail)});
  return true;
}

void QuarantineSet::quarantine_unless_covered(std::string_view path, std::string_view code,
                                              std::string_view detail) {
  if (!is_quarantined(path)) quarantine_path(path, code, detail);
}

void QuarantineSet::quarantine_subtree(std::string_view path, std::string_view code,
                                       std::string_view detail) {
  if (is_quarantined(path)) return;
  // A path already listed singly appends nothing here, so it does not become a subtree and the
  // paths below it stay uncovered.
  if (quarantine_path(path, code, detail)) subtrees_.emplace(path);
}

bool QuarantineSet::is_quarantined(std::string_view path) const {
  if (subtrees_.empty()) return false;
  return subtrees_.contains(path) || has_quarantined_ancestor(subtrees_, path);
}

std::vector<protocols::QuarantinedPath> QuarantineSet::take_quarantined() const {
  std::vector<protocols::QuarantinedPath> out = entries_;
  retain_uncovered(out, subtrees_);
  return out;
}

std::size_t QuarantineSet::quarantined_root_count() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const protocols::QuarantinedPath& e) {
        // The same test retain_uncovered uses, so the count equals the size of the reported list
        // without copying it.
        return !has_quarantined_ancestor(subtrees_, e.path);
      }));
}

bool has_quarantined_ancestor(const std::set<std::string, std::less<>>& subtrees,
                              std::string_view path) {
  if (subtrees.empty()) return false;
  // Tests each prefix that ends before a slash: for "a/b/c" these are "a" and "a/b". The full path
  // is never tested, so a held-back directory does not cover itself.
  for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    if (subtrees.contains(path.substr(0, i))) return true;
  }
  return false;
}

void retain_uncovered(std::vector<protocols::QuarantinedPath>& entries,
                      const std::set<std::string, std::less<>>& subtrees) {
  std::erase_if(entries, [&](const protocols::QuarantinedPath& e) {
    return has_quarantined_ancestor(subtrees, e.path);
  });
}

void retain_listed(std::vector<std::string>& texts, const std::set<std::string, std::less<>>& set) {
  std::erase_if(texts, [&](const std::string& t) { return !set.contains(t); });
}

}  // namespace tarnbeck::sync
