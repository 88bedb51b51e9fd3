/*
 * Turns the source text of a transfer request into a checked file or folder and, for a folder,
 * into a list of files tied to it. The text first becomes a path, which is made canonical and
 * matched against the share roots; what it names is then opened component by component from the
 * matching root, so the result rests on open handles and file identities rather than on a path
 * alone. Listing and pinning a folder work from the handle kept by that check, so the check has to
 * come first. The remaining helpers word refusals and choose the item's name.
 */
#include "apps/endpoint/agent/pipe/source_paths.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "core/base/ascii.h"
#include "core/config/env.h"
#include "core/transfer/receiver/io/share_path.h"
#include "core/transfer/sender/send_folder.h"

namespace tarnbeck::agent::pipe {

// Accepts two forms: ":docs/a/b.txt" splits into share "docs" and inner path "a/b.txt", while text
// without a leading colon is returned as it stands. That second form has been matched against no
// share yet; check_source_in_shares does that.
Result<std::filesystem::path> resolve_source_path(const std::vector<p2p::LocalShare>& shares,
                                                  std::string_view source) {
  if (!source.starts_with(':')) {
    // The system would read the path only up to a NUL and so reach the file named before it.
    if (source.find('\0') != std::string_view::npos) {
      return Error(Errc::kNotFound, "Source not found: " + std::string(source));
    }
    return std::filesystem::path(source);
  }
  std::string_view rest = source.substr(1);
  const size_t slash = rest.find('/');
  // Without a slash, substr(0, npos) takes the whole rest, so ":docs" gives share "docs" and an
  // empty inner path.
  std::string_view share_name = rest.substr(0, slash);
  std::string_view inner =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (share_name.empty()) {
    return Error(Errc::kInvalidInput, "Missing share name in source ':" + std::string(rest) + "'");
  }
  // Share names match without regard to ASCII case, and the first match in list order wins.
  auto share = std::ranges::find_if(
      shares, [&](const p2p::LocalShare& s) { return ascii_iequals(s.name, share_name); });
  if (share == shares.end()) {
    return Error(Errc::kNotFound,
                 "Share '" + std::string(share_name) + "' not found on this endpoint");
  }
  if (Result<void> same = p2p::still_its_folder(*share); !same) {
    return Error(Errc::kInvalidInput, "Invalid path in share '" + std::string(share_name) +
                                          "': " + same.error().message);
  }
  Result<std::filesystem::path> joined = transfer::resolve_share_path(share->path, inner);
  if (!joined) {
    return Error(Errc::kInvalidInput, "Invalid path in share '" + std::string(share_name) +
                                          "': " + joined.error().message);
  }
  return std::move(*joined);
}

namespace {

// The share root (canonical) that holds |source|, and |source| relative to it.
struct PlaceInShare {
  std::filesystem::path root;
  // Empty when the source is the share root itself.
  std::filesystem::path rel;
  std::shared_ptr<const platform::AccountAccess> reader;  // the share's; null: the agent's rights
};

Result<PlaceInShare> place_in_share(const std::vector<p2p::LocalShare>& shares,
                                    const std::filesystem::path& source) {
  std::error_code ec;
  // Links and ".." are resolved before the comparison, so a link inside a share that points
  // outside it is judged by its target. canonical also needs the path to exist, so a missing
  // source fails here.
  const std::filesystem::path canonical = std::filesystem::canonical(source, ec);
  if (ec) return Error(Errc::kIo, ec.message(), ec);
  for (const p2p::LocalShare& share : shares) {
    if (!p2p::still_its_folder(share)) continue;  // it now leads elsewhere
    std::error_code sec;
    std::filesystem::path root = std::filesystem::canonical(share.path, sec);
    if (sec) continue;
    // Compares whole components, not characters: root /srv/a does not hold /srv/ab, as a string
    // prefix test would say. For /srv/a/x/y the root is used up and s stands at "x", which makes
    // rel "x/y".
    auto [r, s] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
    if (r != root.end()) continue;
    std::filesystem::path rel;
    for (; s != canonical.end(); ++s) {
      if (!s->empty()) rel /= *s;  // a trailing separator leaves an empty last component
    }
    // A share served for the operator's account sends only what that account could read.
    if (share.reader && !platform::may_read_entry(*share.reader, canonical)) {
      return Error(Errc::kPermission,
                   "Source " + canonical.string() + " is not readable by the operator's account",
                   std::make_error_code(std::errc::permission_denied));
    }
    return PlaceInShare{std::move(root), std::move(rel), p2p::reader_of(share)};
  }
  return Error(Errc::kPermission, "no registered share contains " + canonical.string());
}

}  // namespace

Result<void> authorized_share_for_path(const std::vector<p2p::LocalShare>& shares,
                                       const std::filesystem::path& source) {
  Result<PlaceInShare> place = place_in_share(shares, source);
  if (!place) return std::move(place).error();
  return ok();
}

namespace {

// Opens |rel| (relative, canonical, inside the share) beneath the share's canonical |root|, on
// behalf of |reader| when there is one (platform::ConfinedDir::read_as).
Result<CheckedSource> open_beneath(const std::filesystem::path& root,
                                   const std::filesystem::path& rel,
                                   std::shared_ptr<const platform::AccountAccess> reader) {
  // The context added by wrap is a signal as well as a message: source_check_refusal shows a
  // specific text only for errors that lack it.
  auto failed = [&](Error e) {
    return std::move(e).wrap("open " + (root / rel).string() + " beneath its share");
  };
  Result<platform::ConfinedDir> share = platform::ConfinedDir::open(root);
  if (!share) return failed(std::move(share).error());
  share->read_as(std::move(reader));
  CheckedSource out;
  out.path = rel.empty() ? root : root / rel;
  // The share root has no parent inside the share to look it up from, so the handle already open
  // on it becomes the result.
  if (rel.empty()) {
    out.is_folder = true;
    out.folder = std::make_shared<platform::ConfinedDir>(std::move(*share));
    return out;
  }
  // For an entry directly in the share, the parent path is empty, so open_dir must take an empty
  // path as the directory itself.
  Result<platform::ConfinedDir> parent = share->open_dir(rel.parent_path());
  if (!parent) return failed(std::move(parent).error());
  const std::string name = rel.filename().native();
  Result<platform::EntryInfo> info = parent->entry_status(name);
  if (!info) return failed(std::move(info).error());
  if (info->type == platform::EntryType::kDirectory) {
    Result<platform::ConfinedDir> dir = parent->open_dir(name);
    if (!dir) return failed(std::move(dir).error());
    out.is_folder = true;
    out.folder = std::make_shared<platform::ConfinedDir>(std::move(*dir));
    return out;
  }
  if (info->type != platform::EntryType::kRegular) {
    // Returned without failed(), because source_check_refusal recognises this case by its missing
    // context.
    return Error(Errc::kInvalidInput, out.path.string() + " is not a regular file or folder");
  }
  Result<platform::ConfinedFile> file = parent->open_file(name);
  if (!file) return failed(std::move(file).error());
  // Identity, size and time are read from the open file, not by name, so they all describe one
  // file even if the name is given to another meanwhile.
  Result<platform::FileIdentity> identity = file->identity();
  if (!identity) return failed(std::move(identity).error());
  Result<platform::EntryInfo> status = file->status();
  if (!status) return failed(std::move(status).error());
  out.identity = *identity;
  out.size = status->size;
  out.mtime_sec = status->mtime_sec;
  return out;
}

}  // namespace

Result<CheckedSource> check_source_in_shares(const std::vector<p2p::LocalShare>& shares,
                                             const std::filesystem::path& source) {
  Result<PlaceInShare> place = place_in_share(shares, source);
  if (!place) return std::move(place).error();
  Result<CheckedSource> checked = open_beneath(place->root, place->rel, std::move(place->reader));
  // Keeps the path as it was asked for beside the canonical one, since the two can end in
  // different names when a link was followed.
  if (checked) checked->named = source;
  return checked;
}

std::string source_check_refusal(const Error& refusal, std::string_view source_as_sent) {
  // Only open_beneath's own refusals come without context; the rest are wrapped in it.
  if (refusal.context.empty() && refusal.code == Errc::kInvalidInput) {
    return "Source '" + std::string(source_as_sent) + "' is not a regular file or folder";
  }
  if (refusal.context.empty() && refusal.code == Errc::kPermission &&
      refusal.cause == std::errc::permission_denied) {
    return refusal.message;
  }
  // Everything else ends here, including a source that could not be made canonical and a failed
  // open beneath the share, so the client sees one text for all of them.
  return "Source must be inside an authorized share: " + std::string(source_as_sent);
}

// Records in each entry the identity of the file found beneath the checked folder. It stops at the
// first failure, leaving the entries before it already pinned, so the list is usable only on
// success.
Result<void> pin_folder_files(const CheckedSource& folder,
                              std::vector<transfer::SourceFile>& files) {
  if (!folder.folder) return Error(Errc::kInvalidInput, folder.path.string() + " is not a folder");
  // Files come sorted by bundle path, so most share the parent of the one before.
  std::filesystem::path open_parent;
  std::optional<platform::ConfinedDir> parent;
  for (transfer::SourceFile& f : files) {
    // This works on the text alone: for folder /s/a, the file /s/b/x gives "../b/x" and is refused
    // by its first component.
    const std::filesystem::path rel = f.source_path.lexically_relative(folder.path);
    if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) {
      return Error(Errc::kPermission,
                   f.source_path.string() + " lies outside " + folder.path.string());
    }
    // Files a/1, a/2 and b/1 open two parents, not three. The order affects only the cost, not the
    // result. The !parent test is needed for a first file at the top level, whose empty parent
    // path equals the initial open_parent.
    if (!parent || rel.parent_path() != open_parent) {
      parent.reset();
      Result<platform::ConfinedDir> dir = folder.folder->open_dir(rel.parent_path());
      if (!dir) {
        return Error(dir.error().code, f.source_path.string() + ": " + dir.error().message,
                     dir.error().cause);
      }
      parent.emplace(std::move(*dir));
      open_parent = rel.parent_path();
    }
    Result<platform::ConfinedFile> file = parent->open_file(rel.filename().native());
    // A failed open is carried over as a failed identity, so the one check below reports both.
    Result<platform::FileIdentity> identity =
        file ? file->identity() : Result<platform::FileIdentity>(std::move(file).error());
    if (!identity) {
      return Error(identity.error().code, f.source_path.string() + ": " + identity.error().message,
                   identity.error().cause);
    }
    // A file pinned by the listing must still be that file.
    if (f.pinned && *f.pinned != *identity) {
      return Error(Errc::kPermission, f.source_path.string() + ": Not the file that was listed");
    }
    f.pinned = *identity;
  }
  return ok();
}

// Lists by path first and pins by handle afterwards; one file that cannot be pinned fails the
// whole listing instead of being left out.
Result<std::vector<transfer::SourceFile>> list_checked_folder(const CheckedSource& folder,
                                                              std::string_view bundle,
                                                              std::uint64_t max_files) {
  if (!folder.folder) return Error(Errc::kInvalidInput, folder.path.string() + " is not a folder");
  // The walk must start in the very folder that was checked, and reach only what its reader
  // could read.
  std::optional<platform::FileIdentity> identity;
  if (Result<platform::EntryInfo> info = folder.folder->status(); info) {
    identity = platform::FileIdentity{info->device, info->inode};
  }
  Result<std::vector<transfer::SourceFile>> files =
      transfer::send_folder(folder.path, bundle, max_files, identity, folder.folder->reader());
  if (!files) return files;
  // The listing went by path; each file is pinned beneath the folder that was checked.
  if (Result<void> pinned = pin_folder_files(folder, *files); !pinned) {
    return std::move(pinned).error();
  }
  return files;
}

namespace {

// The last component of |path| that names an entry ("dir/" and "dir/." name "dir"); empty when
// the path ends in a root or a parent step.
std::filesystem::path plain_final_component(const std::filesystem::path& path) {
  std::filesystem::path last;
  // relative_path drops the root, so "/" yields nothing. "a/../b" gives "b", but "a/b/.." ends in
  // a parent step, whose real name the text cannot tell.
  for (const std::filesystem::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  return last == ".." ? std::filesystem::path() : last;
}

}  // namespace

// Prefers the name the user typed. For "." that is empty, so a canonical path /srv/docs supplies
// "docs"; if both are empty, kind stands in.
std::optional<std::string> source_item_name(const std::filesystem::path& named,
                                            const std::filesystem::path& sent,
                                            std::string_view kind) {
  std::filesystem::path name = plain_final_component(named);
  if (name.empty()) name = plain_final_component(sent);
  if (name.empty()) return std::string(kind);
  // No value means that a name exists but is not valid UTF-8, which callers must keep apart from a
  // missing name.
  if (!config::is_valid_utf8(name.native())) return std::nullopt;
  return name.native();
}

}  // namespace tarnbeck::agent::pipe
