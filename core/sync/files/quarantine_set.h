// OVERVIEW: the quarantine set: the paths a folder-sync plan holds back in this run (a conflict
// that cannot be settled, a case collision, a failed backup), each listed once, and the
// directories held back together with everything below them.
//
// Paths are relative sync paths and ancestry is textual: the ancestors of "a/b/c" are "a" and
// "a/b"; "ab" is not below "a". Built during one planning pass, then discarded. Not
// thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocols/folder_sync_manifest.h"

namespace tarnbeck::sync {

class QuarantineSet {
 public:
  // Lists |path| with |code| and |detail| unless it is listed already; true when it appended.
  bool quarantine_path(std::string_view path, std::string_view code, std::string_view detail);
  // Lists |path| unless it, or one of its ancestors, is held back as a subtree.
  void quarantine_unless_covered(std::string_view path, std::string_view code,
                                 std::string_view detail);
  // Holds |path| back with everything below it: unless already covered, lists it and, when
  // that appended an entry, records it as a subtree.
  void quarantine_subtree(std::string_view path, std::string_view code, std::string_view detail);
  // True when |path| or one of its ancestors is held back as a subtree.
  bool is_quarantined(std::string_view path) const;

  const std::vector<protocols::QuarantinedPath>& entries() const { return entries_; }
  const std::set<std::string, std::less<>>& subtrees() const { return subtrees_; }
  // The entries with those below a held-back directory removed (the directory's own entry
  // stays), in order: what a finished plan reports.
  std::vector<protocols::QuarantinedPath> take_quarantined() const;
  // How many entries take_quarantined() keeps (the held-back roots and single paths).
  std::size_t quarantined_root_count() const;

 private:
  std::vector<protocols::QuarantinedPath> entries_;
  std::set<std::string, std::less<>> listed_;
  std::set<std::string, std::less<>> subtrees_;
};

// True when a proper ancestor of |path| (not |path| itself) is in |subtrees|.
bool has_quarantined_ancestor(const std::set<std::string, std::less<>>& subtrees,
                              std::string_view path);

// Removes every entry that has_quarantined_ancestor finds covered, keeping the order.
void retain_uncovered(std::vector<protocols::QuarantinedPath>& entries,
                      const std::set<std::string, std::less<>>& subtrees);

// Keeps, in order, the texts that |set| holds.
void retain_listed(std::vector<std::string>& texts, const std::set<std::string, std::less<>>& set);

}  // namespace tarnbeck::sync
