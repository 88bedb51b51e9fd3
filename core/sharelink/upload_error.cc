/*
 * Sorts failure texts into those worth another attempt and those that end the task, and turns the
 * concurrency setting and the part size into a bound on parts in flight. A text is lower-cased
 * once, tried against the prefix list and then searched for the phrases, so its wording alone
 * decides the retry flag unless a caller sets that flag outright. A concurrency setting that
 * cannot be used falls back to the default instead of failing.
 */
#include "core/sharelink/upload_error.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/base/unicode_text.h"

namespace tarnbeck::sharelink {
namespace {

// Entries must be lower case, since they are compared with lower-cased text, and they match only
// at its very start: a message led by a space or by other words misses them. "source file changed"
// also covers the longer entries that begin with it.
constexpr std::array<std::string_view, 26> kPermanentPrefixes = {
    "invalid multipart part size:",
    "invalid package path",
    "package dispatch summary mismatch:",
    "package exceeds the maximum",
    "package file count overflow",
    "package logical size overflow",
    "package path is not valid utf-8",
    "package portable structure exceeds",
    "package zip entry name",
    "package zip size overflow",
    "portable package",
    "not a directory:",
    "source file changed and is no longer a regular file",
    "source file changed into a symlink",
    "source file changed or escaped package root",
    "source file escaped package root",
    "source file has an invalid package-relative path",
    "source file path contains nul",
    "source package changed since multipart plan",
    "source safe-open permanent:",
    "file size changed",
    "zip size changed",
    "source file changed",
    "path not found",
    "manifest",
    "upload path is not a file",
};

// Lower case too, but found anywhere in the text, so "upload refused: QUOTA LIMIT reached" is
// permanent.
constexpr std::array<std::string_view, 8> kPermanentPhrases = {
    "no longer recognised", "cloud staging not found", "staging not found",
    "storage quota",        "quota exceeded",          "quota limit",
    "key mismatch",         "encryption key",
};

constexpr std::uint64_t kInFlightBytes = 268435456;  // 256 MiB

}  // namespace

bool is_permanent_share_link_error(std::string_view text) {
  const std::string lower = unicode_lower(text);
  const std::string_view l(lower);
  const bool prefix = std::any_of(kPermanentPrefixes.begin(), kPermanentPrefixes.end(),
                                  [&](std::string_view p) { return l.starts_with(p); });
  if (prefix) return true;
  return std::any_of(kPermanentPhrases.begin(), kPermanentPhrases.end(),
                     [&](std::string_view p) { return l.find(p) != std::string_view::npos; });
}

UploadError share_link_error(std::string text) {
  // Must come before the move below, which may leave the text empty.
  const bool permanent = is_permanent_share_link_error(text);
  return UploadError{std::move(text), !permanent};
}

UploadError retryable_error(std::string text) { return UploadError{std::move(text), true}; }
UploadError permanent_error(std::string text) { return UploadError{std::move(text), false}; }

std::uint64_t share_part_concurrency(const config::EnvLookup& env) {
  const std::optional<std::string> text = env("TARNBECK_SHARE_PART_CONCURRENCY");
  if (!text) return kDefaultPartConcurrency;
  std::string_view digits(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultPartConcurrency;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultPartConcurrency;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying: after 1844674407370955161 a digit 5 reaches the
    // largest 64-bit value and passes, while a 6 lowers the limit to 1844674407370955160 and
    // yields the default.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return kDefaultPartConcurrency;
    }
    value = value * 10 + d;
  }
  return value == 0 ? kDefaultPartConcurrency : value;
}

std::uint64_t cap_parts_in_flight(std::uint64_t concurrency, std::uint64_t part_size) {
  const std::uint64_t c = concurrency == 0 ? 1 : concurrency;
  const std::uint64_t p = part_size == 0 ? 1 : part_size;
  // Parts of 100 MiB give 268435456 / 104857600 = 2. A part above the limit gives 0, raised to 1
  // below so that the upload can still move.
  std::uint64_t m = p > kInFlightBytes ? 0 : kInFlightBytes / p;
  if (m == 0) m = 1;
  return std::min(m, c);
}

std::optional<std::string> invalid_part_size_error(std::uint64_t part_size) {
  if (part_size > 0) return std::nullopt;
  return std::string("Invalid multipart part size: must be greater than zero");
}

}  // namespace tarnbeck::sharelink
