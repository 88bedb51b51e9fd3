#include "core/tasks/transfer_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnbeck::tasks {
namespace {

struct CategoryCase {
  std::string error;
  std::string category;
};

TEST(ClassifyTransferError, FirstMatchingRuleDecides) {
  const CategoryCase cases[] = {
      {"Invalid token for endpoint", "auth"},
      {"Forbidden (403): share is read-only", "permission"},
      {"user not authorized", "auth"},  // "auth" (rule 3) before anything later
      {"Connection timed out", "timeout"},
      {"R2 upload: too large", "cloud_storage"},
      {"upstream bars3x failed", "cloud_storage"},
      {"", "unknown"},
      {"something odd", "unknown"},
      {"BINDING_INVALID: endpoint no longer recognized", "binding_invalid"},
      {"[code:epk_task_auth_required] EPK_TASK_AUTH_REQUIRED: x", "endpoint_lock"},
      {"Storage QUOTA exceeded", "quota"},
      {"Source Share not found", "path"},
      {"hash mismatch at chunk 3", "checksum"},
      {"peer is offline", "endpoint_offline"},
      {"Peer rejected the offer", "peer_rejected"},
      {"Too many files in one transfer (10001+). Select at most 10000 files.", "transfer_limit"},
      {"Broken pipe", "network"},
      {"TCP reset", "network"},
      // Full Unicode lower-casing: the Kelvin sign (U+212A) lowers to an ASCII "k".
      {"NETWOR\u212A DOWN", "network"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_transfer_error(c.error), c.category) << c.error;
  }
}

struct TerminalCase {
  std::string error;
  bool terminal;
};

TEST(IsTerminalTransferError, MarkersChainTokensAndExceptions) {
  const TerminalCase cases[] = {
      {"", false},
      {"Transfer not found; disk full", false},              // step 1 wins
      {"receiver rejected data-channel: disk full", false},  // step 1 wins
      {"[disk_full] No space", true},
      {"copy failed: no space left on device", true},
      {"no space left on devices", false},  // token followed by a letter
      {"file not found: c:\\x", true},
      {"upload failed: disk full (os error 112)", true},
      {"profile not found", false},
      {"nothing to transferred", false},
      {"Nothing to transfer: the folder contains no files", true},
      {"Nothing to transfer: the selection contains no files", true},
      {"Non-UTF-8 folder name cannot be sent safely in a bundle manifest: /x", true},
      {"read failed - permission denied", true},
      {"x; quota exceeded.", true},
      {"Disk Full", true},  // whole text, any case
      {"disk full soon", false},
      {"PERMISSION DENIED (os error 13)", true},
      {"Refusing to send unencrypted — receiver has no encryption key", true},
      {"invalid chunk index 9", true},
      {"name is not valid on the destination filesystem", true},
      {"Invalid destination path: path escapes the share", true},
      {"connection reset by peer", false},
      {"no transfer progress for 30m - last error: timeout", false},
      // Only the first occurrence of ": " and the token is examined.
      {"a: b: disk full", true},
      {"a: disk fullness: disk full", false},
      // The receiver's refusals of a destination that only a change there can cure.
      {"Failed to create directory: Not a directory", true},
      {"chunk 0: Failed to create directory: File exists", true},
      {"Failed to create file: File name too long", true},
      {"Failed to create directory: Invalid argument", true},
      {"Failed to create directory: Too many levels of symbolic links", true},
      {"Failed to create directory: Not writable by the operator's account", true},
      // A folder that may come back (a volume not mounted yet) and other reasons stay
      // recoverable, as does the same word outside such a refusal.
      {"Failed to create directory: No such file or directory", false},
      {"Failed to create directory: Resource temporarily unavailable", false},
      {"Failed to create file: Too many open files", false},
      {"send failed: not a directory listing yet", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_terminal_transfer_error(c.error), c.terminal) << c.error;
  }
}

// The details every failure report carries: the category and recoverability read off the text,
// the attempts capped at 1000, the error cut to 512 bytes, the agent's version and platform.
TEST(TransferFailureDetails, ClassifiesCapsAndShortens) {
  struct Case {
    std::string name;
    std::string error;
    std::optional<std::uint32_t> attempts;
    std::optional<std::uint32_t> want_attempts;
    std::string want_last_error;
    std::string want_category;
    bool want_recoverable;
  };
  const std::vector<Case> cases = {
      {"long text, many attempts", std::string(600, 'x'), 5000, 1000, std::string(512, 'x') + "...",
       "unknown", true},
      {"at the cap", "connection reset by peer", 1000, 1000, "connection reset by peer", "network",
       true},
      {"below the cap", "copy failed: disk full", 3, 3, "copy failed: disk full", "unknown", false},
      {"no count", "Connection timed out", std::nullopt, std::nullopt, "Connection timed out",
       "timeout", true},
  };
  for (const auto& c : cases) {
    const cloud::TransferFailureDetails d =
        transfer_failure_details(c.error, "send_items", "sender", "r2", c.attempts);
    EXPECT_EQ(d.failure_phase, "send_items") << c.name;
    EXPECT_EQ(d.side, "sender") << c.name;
    EXPECT_EQ(d.transport, "r2") << c.name;
    EXPECT_EQ(d.attempts, c.want_attempts) << c.name;
    EXPECT_EQ(d.last_error, c.want_last_error) << c.name;
    EXPECT_EQ(d.root_cause_category, c.want_category) << c.name;
    EXPECT_EQ(d.recoverable, c.want_recoverable) << c.name;
    EXPECT_FALSE(d.last_progress_at.has_value()) << c.name;
    EXPECT_EQ(d.platform, "linux") << c.name;
    ASSERT_TRUE(d.agent_version.has_value()) << c.name;
    EXPECT_EQ(std::count(d.agent_version->begin(), d.agent_version->end(), '.'), 3) << c.name;
  }
}

}  // namespace
}  // namespace tarnbeck::tasks
