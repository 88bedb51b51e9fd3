/*
 * Translates between local paths and the remote form <endpoint>:<share>/<path>. parse_remote_path
 * takes the remote form apart; the functions that take a config file build it from this machine's
 * endpoint_name and shares. For a local path they read the configuration, resolve the path through
 * symbolic links, let best_share pick the covering folder and append what relative_part leaves
 * over. Nothing is kept between calls, so each one sees the file as it is then.
 */
#include "apps/endpoint/cli/config/remote_paths.h"

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/config/env.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) { return config::trim_white_space(s); }

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// True when |target| equals |folder| or lies below it, by whole components.
bool lies_under(const fs::path& target, const fs::path& folder) {
  // Comparing components rather than characters keeps "/srv/docs2" out of "/srv/docs". A target
  // that ends before the folder does lies above it and is refused.
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
    if (f->empty()) continue;  // a trailing separator
    if (t == target.end() || *t != *f) return false;
  }
  return true;
}

// A share folder that cannot be resolved, for instance because it does not exist, is compared as
// it is written in the configuration.
fs::path canonical_or_text(const std::string& local_path) {
  std::error_code ec;
  fs::path c = fs::canonical(local_path, ec);
  return ec ? fs::path(local_path) : c;
}

// The configuration as text: a file that is not UTF-8 counts as one that could not be read.
Result<std::string> read_text(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return std::move(text).error();
  if (!is_valid_utf8(*text)) return Error(Errc::kCorrupt, "not valid UTF-8");
  return std::move(*text);
}

// |share| points into the ConfigFragment given to best_share, so that fragment must outlive the
// match.
struct Match {
  const ShareFragment* share = nullptr;
  fs::path folder;
};

std::optional<Match> best_share(const ConfigFragment& config, const fs::path& target) {
  std::optional<Match> best;
  for (const auto& share : config.authorized_shares) {
    fs::path folder = canonical_or_text(share.local_path);
    if (!lies_under(target, folder)) continue;
    // The deepest folder wins: with shares at /srv and /srv/docs, the target /srv/docs/a belongs
    // to the second. The strict comparison lets the earlier share in the file win when two name
    // the same folder.
    if (!best || folder.native().size() > best->folder.native().size()) {
      best = Match{&share, folder};
    }
  }
  return best;
}

// |target| with |folder| taken off its front, as text (bytes of a name that are not UTF-8 become
// U+FFFD: the remote form goes into JSON requests); "/" appended when |typed| ends in "/".
std::string relative_part(const fs::path& target, const fs::path& folder, std::string_view typed) {
  std::string rel;
  const std::string t = target.native();
  std::string f = folder.native();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // Cutting by length is right only because best_share has already found |folder| at the front of
  // |target|. For /srv/docs/a.txt and /srv/docs, 9 of 15 characters go, leaving "/a.txt", and the
  // next step drops the slash. For the folder "/" no slash is left to drop.
  if (t.size() > f.size()) rel = utf8_lossy(std::string_view(t).substr(f.size()));
  if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (!typed.empty() && typed.back() == '/' && (rel.empty() || rel.back() != '/')) rel += "/";
  return rel;
}

}  // namespace

// "box:docs/a/b/" gives endpoint "box", share "docs" and path "a/b". The first colon splits, so
// later colons stay in the share or path.
Result<RemotePath> parse_remote_path(std::string_view r) {
  const auto expected = [&] {
    return Error(Errc::kInvalidInput,
                 fmt::format("Expected <endpoint>:<share>/<path>, got '{}'", r));
  };
  const auto colon = r.find(':');
  // At least two characters must stand before the colon, so a drive letter as in "C:/x" is not
  // taken for an endpoint, nor is the short form ":share".
  if (colon == std::string_view::npos || colon < 2) return expected();
  const std::string_view endpoint = trim(r.substr(0, colon));
  const std::string_view rest = trim(r.substr(colon + 1));
  if (endpoint.empty() || rest.empty()) return expected();
  const auto slash = rest.find('/');
  if (slash == 0) return Error(Errc::kInvalidInput, fmt::format("Missing share name in '{}'", r));
  // Starts with the whole rest as the share, which is already the answer when there is no slash:
  // "box:docs" has an empty path.
  RemotePath out{std::string(endpoint), std::string(rest), ""};
  if (slash != std::string_view::npos) {
    out.share = std::string(rest.substr(0, slash));
    out.path = std::string(trim_slashes(trim(rest.substr(slash + 1))));
  }
  return out;
}

// Looks only at where the colon is, by the same rule as parse_remote_path. A text such as "box:"
// passes here and is still refused there.
bool is_remote_spec(std::string_view spec) {
  const auto colon = spec.find(':');
  return colon != std::string_view::npos && colon >= 2;
}

// The prefix has 11 characters, so the bare prefix matches too. Such a text also passes
// is_remote_spec, its colon being at index 8; a caller that treats the two differently has to ask
// this first.
bool is_retired_uri(std::string_view spec) {
  return spec.size() > 10 && spec.starts_with("endpoint://");
}

// Resolves a path whose last parts need not exist yet, such as a download target. The deepest
// ancestor that resolves is made canonical and the missing names are put back: if /link leads to
// /srv/docs, then /link/new/a.txt becomes /srv/docs/new/a.txt.
fs::path canonicalize_lenient(const fs::path& q) {
  std::error_code ec;
  if (fs::path c = fs::canonical(q, ec); !ec) return c;
  std::vector<fs::path> names;
  fs::path current = q;
  // "new/" names the folder "new": trailing separators are no name of their own.
  while (current.has_relative_path() && current.filename().empty()) {
    current = current.parent_path();
  }
  for (;;) {
    fs::path name = current.filename();
    // A "." or ".." among the unresolved names cannot be carried over as a plain name, so the path
    // comes back as it was given.
    if (name.empty() || name == "." || name == "..") return q;
    fs::path parent = current.parent_path();
    // Ends the climb at the root, whose parent is itself, or at the front of a relative path.
    if (parent.empty() || parent == current) return q;
    names.push_back(std::move(name));
    fs::path c = fs::canonical(parent, ec);
    if (!ec) {
      // The names were gathered from the end of the path, so they go back in reverse.
      for (auto it = names.rbegin(); it != names.rend(); ++it) c /= *it;
      return c;
    }
    current = std::move(parent);
  }
}

// The checks run from the most basic setup step to the path itself, so the message names the first
// thing the user has to put right. Any failure to read the file, whatever its cause, is reported
// as a missing config.
Result<std::string> resolve_local_destination(std::string_view p, const fs::path& config_file) {
  auto text = read_text(config_file);
  if (!text) {
    return Error(Errc::kNotFound,
                 fmt::format("Local path '{}' is not a remote URI and this machine has no config "
                             "at {} to resolve it against. Either run `tarnbeck pair` so this "
                             "machine becomes an endpoint, or use the <name>:<share>/<path> form.",
                             p, config_file.string()));
  }
  auto config = read_config_fragment(*text, true);
  if (!config) {
    return Error(Errc::kCorrupt, "Config parse error: " + config.error().message);
  }
  if (!config->endpoint_name) {
    return Error(Errc::kInvalidInput,
                 "This machine isn't registered as an endpoint (no endpoint_name in "
                 "config.toml). Run `tarnbeck pair` first, or target the destination as "
                 "<name>:<share>/<path>.");
  }
  if (config->authorized_shares.empty()) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Local path '{}' is not covered by any share, and this machine has "
                             "none configured. Create a share covering this path first (e.g. via "
                             "the agent UI) or target <other-endpoint>:<share>/<path> instead.",
                             p));
  }
  // The share folders are compared in canonical form, so the target has to be resolved too;
  // otherwise a path typed through a symbolic link would match no share.
  const fs::path target = canonicalize_lenient(fs::path(std::string(p)));
  auto match = best_share(*config, target);
  if (!match) {
    std::string lines;
    for (const auto& share : config->authorized_shares) {
      if (!lines.empty()) lines += "\n";
      lines += fmt::format("  {} \xE2\x86\x92 {}", share.name, share.local_path);
    }
    return Error(Errc::kInvalidInput,
                 fmt::format("Local path '{}' is not under any share configured on this "
                             "machine.\nConfigured shares:\n{}\nEither use a path under one of "
                             "those shares, or target <other-endpoint>:<share>/<path>.",
                             p, lines));
  }
  return fmt::format("{}:{}/{}", *config->endpoint_name, match->share->name,
                     relative_part(target, match->folder, p));
}

Result<std::string> resolve_local_share_ref(std::string_view reference,
                                            const fs::path& config_file) {
  // Any text without a leading colon is returned unchanged, before the configuration is opened, so
  // it works on an unpaired machine as well.
  if (reference.empty() || reference.front() != ':') return std::string(reference);
  const std::string_view rest = reference.substr(1);
  const auto refused = [&] {
    return Error(Errc::kInvalidInput,
                 fmt::format("':{}' refers to a share on this endpoint, but this machine isn't "
                             "registered as an endpoint (no endpoint_name in config). Run "
                             "`tarnbeck pair`, or use the <name>:<share>/<path> form.",
                             rest));
  };
  auto text = read_text(config_file);
  if (!text) return refused();
  // Only the name is read: a damaged share list does not hide it.
  auto config = read_config_fragment(*text, false);
  if (!config || !config->endpoint_name) return refused();
  // Only the name is put in front: with endpoint_name "box", ":docs/a" becomes "box:docs/a".
  // Whether the share exists is not checked here.
  return fmt::format("{}:{}", *config->endpoint_name, rest);
}

// The same lookup as resolve_local_destination for callers that can do without an answer: an
// unreadable or damaged configuration, a missing name and an uncovered path all give none, with no
// reason.
std::optional<std::string> share_ref_for_local_path(std::string_view path,
                                                    const fs::path& config_file) {
  auto text = read_text(config_file);
  if (!text) return std::nullopt;
  auto config = read_config_fragment(*text, true);
  if (!config || !config->endpoint_name || config->authorized_shares.empty()) return std::nullopt;
  const fs::path target = canonicalize_lenient(fs::path(std::string(path)));
  auto match = best_share(*config, target);
  if (!match) return std::nullopt;
  return fmt::format("{}:{}/{}", *config->endpoint_name, match->share->name,
                     relative_part(target, match->folder, path));
}

}  // namespace tarnbeck::cli
