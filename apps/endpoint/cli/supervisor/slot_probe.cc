#include "apps/endpoint/cli/supervisor/slot_probe.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "apps/endpoint/cli/supervisor/supervisor_lock.h"
#include "apps/endpoint/cli/supervisor/supervisor_records.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/codec/json_text.h"
#include "core/config/env.h"
#include "core/updater/agent_manifest.h"
#include "core/updater/rejected.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using updater::Slot;

namespace {

constexpr auto kBlockingProbeLimit = std::chrono::seconds(15);
constexpr auto kSmokeProbeLimit = std::chrono::seconds(5);
constexpr int kSlotProbeCrashLimit = 3;

std::string_view slot_debug_name(Slot slot) { return slot == Slot::kA ? "SlotA" : "SlotB"; }

std::string escaped_quoted(std::string_view text) {
  std::string out;
  codec::append_debug_string(out, text);
  return out;
}

struct BlockingOutput {
  std::string text;
  bool success = false;
};

Result<BlockingOutput> run_blocking_probe(const fs::path& program, std::string_view argument) {
  auto run = platform::run_captured(program, {std::string(argument)}, kBlockingProbeLimit);
  if (!run) {
    if (run.error().code == Errc::kTimeout) {
      return Error(Errc::kTimeout, fmt::format("timed out waiting for {}", argument));
    }
    return Error(run.error().code, fmt::format("spawn failed: {}", run.error().to_string()));
  }
  BlockingOutput out;
  out.success = run->exit_code == 0;
  // Output that is not valid UTF-8 reads as empty text.
  out.text = is_valid_utf8(run->out) ? std::move(run->out) : std::string();
  return out;
}

bool regular_file_at_slot_probe(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

Result<platform::CapturedOutput> run_probe_command(const fs::path& program,
                                                   std::string_view argument, milliseconds limit) {
  auto run = platform::run_captured(program, {std::string(argument)}, limit);
  if (run) return run;
  if (run.error().code == Errc::kTimeout) {
    return Error(Errc::kTimeout,
                 fmt::format("{} timed out after {}s", argument,
                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  return Error(run.error().code, fmt::format("{} spawn failed", argument));
}

std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view line = text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> line_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

Result<std::string> probe_reported_build(const fs::path& program) {
  if (auto id = run_blocking_probe(program, "--build-id"); id && id->success) {
    if (auto line = first_line(id->text)) {
      auto words = line_words(*line);
      if (words.size() == 1) return std::string(words.front());
    }
  }
  auto version = run_blocking_probe(program, "--version");
  if (!version) return std::move(version).error();
  auto line = first_line(version->text);
  if (!line) return Error(Errc::kProtocol, "empty --version output");
  auto words = line_words(*line);
  if (words.size() >= 2) return std::string(words[1]);
  return Error(Errc::kProtocol,
               fmt::format("unexpected --version format: {}", escaped_quoted(version->text)));
}

Result<std::string> verify_slot(const fs::path& root, Slot slot) {
  const fs::path program = updater::slot_binary_path(root, slot);
  const auto name = slot_debug_name(slot);
  if (!regular_file_at_slot_probe(program)) {
    return Error(Errc::kNotFound,
                 fmt::format("slot {} has no binary at {}", name, program.string()));
  }
  auto recorded = updater::read_slot_build(root, slot);
  if (!recorded) return Error(Errc::kNotFound, fmt::format("slot {} has no .build marker", name));
  auto reported = probe_reported_build(program);
  if (!reported) {
    return Error(Errc::kCorrupt, fmt::format("slot {} binary won't report version: {}", name,
                                             reported.error().message));
  }
  if (*reported != *recorded) {
    return Error(Errc::kCorrupt, fmt::format("slot {} metadata lies: .build={}, binary reports {}",
                                             name, *recorded, *reported));
  }
  return *recorded;
}

Result<void> smoke_test_staged_slot(const fs::path& root, Slot slot, std::string_view build) {
  const fs::path program = updater::slot_binary_path(root, slot);
  if (!regular_file_at_slot_probe(program)) {
    return Error(Errc::kNotFound, fmt::format("binary not found: {}", program.string()));
  }
  if (auto id = run_probe_command(program, "--build-id", kSmokeProbeLimit);
      id && id->exit_code == 0) {
    const std::string text = utf8_lossy(id->out);
    const std::string_view trimmed = config::trim_white_space(text);
    if (trimmed != build) {
      return Error(Errc::kCorrupt,
                   fmt::format("--build-id reported {}, expected {}", trimmed, build));
    }
  }
  auto version = run_probe_command(program, "--version", kSmokeProbeLimit);
  if (!version) return std::move(version).error();
  if (version->exit_code != 0) {
    return Error(Errc::kCorrupt, fmt::format("--version exited with {}: stderr={}",
                                             version->exit_code, utf8_lossy(version->err)));
  }
  const std::string text = utf8_lossy(version->out);
  if (text.find(build) == std::string::npos) {
    return Error(Errc::kCorrupt,
                 fmt::format("--version output {} doesn't contain expected build {}",
                             config::trim_white_space(text), build));
  }
  return ok();
}

void apply_staged_build(const fs::path& root, const fs::path& state_dir, Slot slot,
                        std::string_view build) {
  const std::string current =
      updater::read_slot_build(root, updater::read_active_slot(root)).value_or("unknown");
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Activating agent build {} ({}), replacing {}", build,
              updater::slot_text(slot), current);
  if (auto test = smoke_test_staged_slot(root, slot, build); !test) {
    EP_LOG_ERROR(kSupervisorLog,
                 "[supervisor] Smoke test failed for slot {} build {} ({}); NOT activating. "
                 "Marking rejected and continuing with current slot.",
                 updater::slot_text(slot), build, test.error().message);
    (void)updater::mark_build_rejected(root, slot, updater::RejectReason::kIntegrityFail);
    return;
  }
  if (auto activated = updater::activate_slot(root, slot); !activated) {
    EP_LOG_ERROR(kSupervisorLog, "[supervisor] Failed to activate slot: {}",
                 activated.error().to_string());
    return;
  }
  std::error_code ec;
  fs::remove(pending_update_path(state_dir), ec);
  EP_LOG_INFO(kSupervisorLog,
              "[supervisor] Update applied: {} \u2192 {} (slot {}). Restarting daemon onto new "
              "build.",
              current, build, updater::slot_text(slot));
}

bool rollback_after_crashes(const fs::path& root) {
  const Slot current = updater::read_active_slot(root);
  const Slot other = updater::other_slot(current);
  if (!updater::slot_has_binary(root, other)) {
    EP_LOG_ERROR(kSupervisorLog,
                 "[supervisor] {} consecutive fast crashes but no rollback slot available",
                 kSlotProbeCrashLimit);
    return false;
  }
  const std::string current_build = updater::read_slot_build(root, current).value_or("unknown");
  auto other_build = verify_slot(root, other);
  if (!other_build) {
    EP_LOG_ERROR(kSupervisorLog,
                 "[supervisor] {} consecutive fast crashes but rollback slot {} failed "
                 "integrity: {}",
                 kSlotProbeCrashLimit, updater::slot_text(other), other_build.error().message);
    return false;
  }
  if (*other_build == current_build) {
    EP_LOG_WARN(kSupervisorLog,
                "[supervisor] {} consecutive fast crashes but rollback slot {} has the same "
                "build {}; checking manifest instead.",
                kSlotProbeCrashLimit, updater::slot_text(other), *other_build);
    return false;
  }
  EP_LOG_WARN(kSupervisorLog, "[supervisor] Rolling back: {} ({}) \u2192 {} ({})",
              updater::slot_text(current), current_build, updater::slot_text(other), *other_build);
  if (auto activated = updater::activate_slot(root, other); !activated) {
    EP_LOG_ERROR(kSupervisorLog, "[supervisor] Rollback failed: {}", activated.error().to_string());
    return false;
  }
  (void)updater::mark_build_rejected(root, current, updater::RejectReason::kFastCrash);
  EP_LOG_INFO(kSupervisorLog, "[supervisor] Rollback complete. Restarting with previous build.");
  return true;
}

bool download_recovery_build(const AgentSlots& slots) {
  auto manifest = fetch_agent_manifest(slots);
  if (!manifest) return false;
  const std::string current =
      updater::read_slot_build(slots.root, updater::read_active_slot(slots.root)).value_or("");
  if (manifest->build == current) return false;
  auto build = updater::select_agent_build(*manifest, updater::agent_platform_keys());
  if (!build) return false;
  EP_LOG_INFO(kSupervisorLog,
              "[supervisor] No rollback target; cloud has build {} (current {}) \u2014 "
              "downloading recovery build.",
              manifest->build, current);
  const TextSink err = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  if (auto r = download_agent_to_slot(manifest->build, slots, *build, std::nullopt, false, err);
      !r) {
    EP_LOG_ERROR(kSupervisorLog, "[supervisor] Recovery download failed: {}",
                 r.error().to_string());
    return false;
  }
  return true;
}

}  // namespace tarnbeck::cli
