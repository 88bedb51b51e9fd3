#include "apps/endpoint/agent/services/support_bundle.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <archive.h>
#include <archive_entry.h>
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/base/version.h"
#include "platform/positioned_file.h"

namespace tarnbeck::agent::services {

namespace fs = std::filesystem;

namespace {

// The cloud's endpoint tokens begin with these four characters.
constexpr std::string_view kEndpointTokenPrefix = "ept_";

struct RuleText {
  const char* pattern;
  const char* replacement;
};

// Applied in this order: a bearer credential is masked before its header is, so an
// "Authorization: Bearer x" line ends as "Authorization=<redacted> <redacted>".
constexpr RuleText kRules[] = {
    {"ept_[A-Za-z0-9]+", "ept_<redacted>"},
    {"eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+", "<jwt-redacted>"},
    {"(?i)bearer\\s+[A-Za-z0-9._-]+", "Bearer <redacted>"},
    // A session id is a whole credential on this machine: the cookie (here and in
    // the generic rule below), the header and the member that hand it out.
    {"(tarnbeck_sid\\w*)=[^;\\s\"]+", "${1}=<redacted>"},
    // Also a quoted JSON member ("password":"x", or \"password\":\"x\" inside an escaped
    // text), whose quoted value is masked whole, spaces and escaped quotes included. Inside an
    // escaped text the value runs from \" to the next \" that is not an escaped quote of the
    // value itself (\\\" is one, \\\\ an escaped backslash).
    {"(?i)(authorization|x-endpoint-token|token|api[_-]?key|"
     "secret(?:[_-]?access)?(?:[_-]?key)?|private[_-]?key|signing[_-]?key|passphrase|password|"
     "passwd|pwd|enrollment[_-]?code|device[_-]?code|cookie|session[_-]?id)(?:\\\\?\")?\\s*"
     "[=:]\\s*"
     R"((?:"(?:[^"\\]|\\.)*"|\\"(?:[^"\\]|\\\\\\\\|\\\\\\"|\\\\?[^"\\])*\\"|\S+))",
     "${1}=<redacted>"},
    {"X-Amz-(Signature|Credential|Security-Token)=[^&\\s]+", "X-Amz-${1}=<redacted>"},
    {"postgres(ql)?://[^@\\s]+@", "postgres://<redacted>@"},
    // Sealing keys in JSON members or key=value text, quoted or not.
    {"(?i)(encryption_?key)\"?\\s*[=:]\\s*(\"[^\"]*\"|[^\\s,}\"]+)", "${1}=<redacted>"},
};

struct CompiledRule {
  pcre2_code* code = nullptr;
  std::string replacement;
};

class RuleSet {
 public:
  RuleSet() {
    static_assert(std::string_view(kRules[0].pattern).starts_with(kEndpointTokenPrefix));
    for (const RuleText& rule : kRules) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // Byte mode: the patterns are ASCII, and a multi-byte character is a run of non-space
      // bytes to \S just as it is one non-space character, so UTF mode would only cost time.
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern),
                                       PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
      EP_CHECK(code != nullptr);
      (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves without JIT
      rules_.push_back(CompiledRule{code, rule.replacement});
    }
  }
  ~RuleSet() {
    for (auto& rule : rules_) pcre2_code_free(rule.code);
  }
  const std::vector<CompiledRule>& rules() const { return rules_; }

 private:
  std::vector<CompiledRule> rules_;
};

const RuleSet& redaction_rules() {
  static const RuleSet rules;  // built by exactly one thread; the others wait
  return rules;
}

// The text with every match of |rule| replaced, or none when the engine gives up on it: a long
// quoted value exhausts the compiled matcher's small stack after a few thousand characters, and
// the interpreter's match limit after some millions.
std::optional<std::string> try_substitute(const CompiledRule& rule, std::string_view text) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(rule.code, nullptr), &pcre2_match_data_free);
  if (!match) return std::nullopt;
  std::string out(text.size() + text.size() / 8 + 64, '\0');
  std::uint32_t engine = 0;  // the compiled matcher first, then the interpreter
  for (;;) {
    PCRE2_SIZE out_len = out.size();
    const int rc = pcre2_substitute(
        rule.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | engine, match.get(), nullptr,
        reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()), rule.replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(out_len);
      continue;
    }
    if (rc < 0 && engine == 0) {
      engine = PCRE2_NO_JIT;
      continue;
    }
    if (rc < 0) return std::nullopt;
    out.resize(out_len);
    return out;
  }
}

// Applies |rule| to the whole text; when the engine gives up on it, line by line, and a line it
// cannot scan either is withheld whole: a secret it may hold must not reach the bundle.
std::string substitute_all(const CompiledRule& rule, const std::string& text) {
  if (std::optional<std::string> out = try_substitute(rule, text)) return std::move(*out);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string::npos ? text.size() : lf;
    const std::string_view line(text.data() + start, end - start);
    if (std::optional<std::string> redacted = try_substitute(rule, line)) {
      out += *redacted;
    } else {
      out += kWithheldLine;
    }
    if (lf == std::string::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

std::string drop_private_key_lines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (last && line.empty() && !first) break;  // the final line feed ends the last line
    if (line.find("PRIVATE KEY") == std::string_view::npos) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

// The entry name of a log file: "logs/" and its file name, "logs/log" without a usable one.
std::string log_entry_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "logs/log";
  return "logs/" + name;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Reads the last |budget| bytes of |path|. None when the file should be skipped: silently when
// it is gone, else with a warning that carries the system's reason.
std::optional<std::pair<std::string, bool>> read_tail(const fs::path& path, std::uint64_t budget) {
  using platform::PositionedFile;
  auto skip = [&](const Error& e) -> std::optional<std::pair<std::string, bool>> {
    EP_LOG_WARN(kSupportLogsTarget, "[SupportLogs] skip {}: {}", path.string(), e.message);
    return std::nullopt;
  };
  Result<PositionedFile> in = PositionedFile::open(path, PositionedFile::Mode::kReadOnly);
  if (!in) {
    if (in.error().cause == std::errc::no_such_file_or_directory) return std::nullopt;
    return skip(in.error());
  }
  Result<std::uint64_t> size = in->size();
  if (!size) return skip(size.error());
  const bool truncated = *size > budget;
  std::uint64_t offset = truncated ? *size - budget : 0;
  std::string bytes;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    Result<std::size_t> n = in->read_at(
        offset, std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    if (!n) return skip(n.error());
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
    offset += *n;
  }
  return std::make_pair(std::move(bytes), truncated);
}

la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::string redact_log_text(std::string_view text) {
  std::string out(text);
  for (const CompiledRule& rule : redaction_rules().rules()) out = substitute_all(rule, out);
  if (out.find("PRIVATE KEY") != std::string::npos) out = drop_private_key_lines(out);
  return out;
}

std::string support_bundle_meta(std::string_view endpoint_id, std::uint64_t collected_at_unix) {
  nlohmann::json meta = nlohmann::json::object();  // keys come out in byte order
  meta["agent_build"] = std::string(build_id());
  meta["agent_version"] = std::string(agent_version());
  meta["arch"] = "x86_64";
  meta["collected_at_unix"] = collected_at_unix;
  meta["endpoint_id"] = std::string(endpoint_id);
  meta["os"] = "linux";
  meta["schema"] = 1;
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<BundleEntry> collect_bundle_entries(std::string_view endpoint_id,
                                                const fs::path& log_anchor,
                                                const SupportBundleOptions& options) {
  std::vector<BundleEntry> entries;
  entries.push_back({"meta.json", support_bundle_meta(endpoint_id, unix_now())});
  std::vector<fs::path> candidates;
  if (log_anchor.has_parent_path()) {
    const fs::path dir = log_anchor.parent_path();
    candidates.push_back(dir / "supervisor.log");
    candidates.push_back(dir / "tarnbeck.log");
  }
  for (const auto& p : options.fixed_logs) candidates.push_back(p);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::erase_if(candidates, [](const fs::path& p) {
    std::error_code ec;
    return !fs::is_regular_file(p, ec);
  });
  std::uint64_t budget = options.max_log_text_bytes;
  for (const fs::path& path : candidates) {
    if (budget == 0) break;
    auto read = read_tail(path, budget);
    if (!read) continue;
    std::string text = utf8_lossy(read->first);
    if (read->second) {
      const std::size_t lf = text.find('\n');
      if (lf != std::string::npos) text = std::string(kTruncatedMarker) + text.substr(lf + 1);
    }
    text = redact_log_text(text);
    budget -= std::min<std::uint64_t>(budget, text.size());
    entries.push_back({log_entry_name(path), std::move(text)});
  }
  return entries;
}

Result<std::string> write_tar_gz(const std::vector<BundleEntry>& entries) {
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   &archive_write_free);
  if (!a) return Error(Errc::kInternal, "archive_write_new failed");
  auto fail = [&](std::string_view what) {
    const char* text = archive_error_string(a.get());
    return Error(Errc::kInternal, std::string(what) + ": " + (text ? text : "unknown error"));
  };
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK) return fail("tar format");
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) return fail("gzip filter");
  if (archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6") != ARCHIVE_OK) {
    return fail("gzip level");
  }
  if (archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK) {
    return fail("gzip timestamp");
  }
  // No padding of the archive beyond its end marker.
  if (archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) return fail("blocking");
  if (archive_write_open2(a.get(), &out, nullptr, &append_to_string, nullptr, nullptr) !=
      ARCHIVE_OK) {
    return fail("open");
  }
  for (const BundleEntry& e : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.contents.size()));
    archive_entry_set_mtime(entry.get(), 0, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return fail("entry header");
    if (!e.contents.empty() && archive_write_data(a.get(), e.contents.data(), e.contents.size()) !=
                                   static_cast<la_ssize_t>(e.contents.size())) {
      return fail("entry data");
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("close");
  return out;
}

Result<std::string> collect_support_bundle(std::string_view endpoint_id, const fs::path& log_anchor,
                                           const SupportBundleOptions& options) {
  std::vector<BundleEntry> entries = collect_bundle_entries(endpoint_id, log_anchor, options);
  Result<std::string> bundle = write_tar_gz(entries);
  if (!bundle) return bundle;
  if (bundle->size() > options.max_bundle_bytes) {
    return Error(Errc::kInvalidInput, "bundle " + std::to_string(bundle->size()) + " exceeds cap " +
                                          std::to_string(options.max_bundle_bytes));
  }
  return bundle;
}

}  // namespace tarnbeck::agent::services
