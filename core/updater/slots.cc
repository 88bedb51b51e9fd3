#include "core/updater/slots.h"

#include <cstdio>
#include <system_error>

#include "core/base/log.h"
#include "core/base/version.h"
#include "core/config/env.h"
#include "core/config/utc_time.h"
#include "core/updater/rejected.h"
#include "platform/machine_facts.h"

namespace tarnbeck::updater {

namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "tarnbeck_agent::updater";
constexpr char kStateFile[] = "update-state.json";
constexpr char kActiveFile[] = "active";
constexpr char kBuildFile[] = ".build";
constexpr char kRejectedFile[] = "rejected";
constexpr char kSlotsProgramName[] = "tarnbeck-agent";

// A trimmed, non-empty text file's content; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_marker(const fs::path& path) {
  Result<std::string> text = platform::read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view trimmed = config::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> write_text(const fs::path& path, std::string_view text) {
  return platform::write_file_atomically(path, text, 0644);
}

// The writers below take the lock themselves; the *_locked forms expect the caller to hold it.
Result<void> save_locked(const fs::path& root, const UpdateState& state) {
  if (Result<void> r = write_text(root / kStateFile, update_state_text(state)); !r) return r;
  EP_LOG_DEBUG(kTarget, "[Updater] State saved: {}", status_debug_name(state.state));
  return ok();
}

Result<void> write_active_locked(const fs::path& root, Slot slot) {
  if (Result<void> r = write_text(root / kActiveFile, slot_text(slot)); !r) return r;
  EP_LOG_INFO(kTarget, "[Updater] Active slot set to: {}", slot_text(slot));
  return ok();
}

Result<void> write_rejected_locked(const fs::path& root, std::string_view build) {
  if (Result<void> r = write_text(root / kRejectedFile, build); !r) return r;
  EP_LOG_WARN(kTarget, "[Updater] Build {} marked as rejected (will not auto-install)", build);
  return ok();
}

Result<void> io_error(const std::error_code& ec, const fs::path& path) {
  return Error(Errc::kIo, path.string() + ": " + ec.message(), ec);
}

Result<void> ensure_slot_dirs_unlocked(const fs::path& root) {
  for (Slot slot : {Slot::kA, Slot::kB}) {
    std::error_code ec;
    fs::create_directories(slot_dir(root, slot), ec);
    if (ec) return io_error(ec, slot_dir(root, slot));
  }
  return ok();
}

// |path| lies inside |root|, compared component by component.
bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string_view slot_text(Slot slot) { return slot == Slot::kB ? "slot-b" : "slot-a"; }

std::string_view status_debug_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::kIdle:
      return "Idle";
    case UpdateStatus::kChecking:
      return "Checking";
    case UpdateStatus::kDownloading:
      return "Downloading";
    case UpdateStatus::kDownloaded:
      return "Downloaded";
    case UpdateStatus::kActivating:
      return "Activating";
    case UpdateStatus::kRolledBack:
      return "RolledBack";
  }
  return "Idle";
}

std::string_view status_text(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::kIdle:
      return "idle";
    case UpdateStatus::kChecking:
      return "checking";
    case UpdateStatus::kDownloading:
      return "downloading";
    case UpdateStatus::kDownloaded:
      return "downloaded";
    case UpdateStatus::kActivating:
      return "activating";
    case UpdateStatus::kRolledBack:
      return "rolled_back";
  }
  return "idle";
}

Slot other_slot(Slot slot) { return slot == Slot::kA ? Slot::kB : Slot::kA; }

UpdateState default_update_state() {
  UpdateState s;
  s.current_build = std::string(build_id());
  return s;
}

Result<fs::path> update_slots_dir(const config::LocationContext& ctx) {
  if (std::optional<std::string> dir = config::env_text(ctx.env, "TARNBECK_CONFIG_DIR")) {
    return fs::path(*dir) / "bin";
  }
  if (config::is_machine_mode(ctx)) return config::machine_config_dir(ctx) / "bin";
  if (std::optional<fs::path> root = config::user_config_root(ctx)) {
    return *root / config::kProductDirName / "bin";
  }
  return Error(Errc::kNotFound,
               "cannot locate the update slots: no home directory and no TARNBECK_CONFIG_DIR");
}

Result<fs::path> update_slots_dir() {
  return update_slots_dir(config::LocationContext::from_process());
}

fs::path slot_dir(const fs::path& root, Slot slot) { return root / slot_text(slot); }
fs::path slot_binary_path(const fs::path& root, Slot slot) {
  return slot_dir(root, slot) / kSlotsProgramName;
}
fs::path active_binary_path(const fs::path& root) {
  return slot_binary_path(root, read_active_slot(root));
}
fs::path update_lock_path(const fs::path& root) { return root / "update.lock"; }

Result<platform::FileLock> lock_slot_root(const fs::path& root) {
  return platform::FileLock::acquire(update_lock_path(root), platform::FileLock::Kind::kExclusive);
}

Result<UpdateState> parse_update_state(std::string_view text) {
  return codec::read<UpdateState>(text);
}

std::string update_state_text(const UpdateState& state) { return codec::write_pretty(state); }

UpdateState load_update_state(const fs::path& root, CorruptRecord corrupt) {
  Result<std::string> text = platform::read_file(root / kStateFile);
  if (!text || !is_valid_utf8(*text)) return default_update_state();
  Result<UpdateState> parsed = parse_update_state(*text);
  if (!parsed) {
    if (corrupt == CorruptRecord::kQuiet) return default_update_state();
    EP_LOG_WARN(kTarget, "[Updater] Corrupt update-state.json: {}, using default",
                parsed.error().message);
    return default_update_state();
  }
  return std::move(*parsed);
}

Result<void> save_update_state(const fs::path& root, const UpdateState& state) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  return save_locked(root, state);
}

Slot read_active_slot(const fs::path& root) {
  std::optional<std::string> text = read_marker(root / kActiveFile);
  return text && *text == "slot-b" ? Slot::kB : Slot::kA;
}

Result<void> write_active_slot(const fs::path& root, Slot slot) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  return write_active_locked(root, slot);
}

std::optional<std::string> read_slot_build(const fs::path& root, Slot slot) {
  return read_marker(slot_dir(root, slot) / kBuildFile);
}

Result<void> write_slot_build(const fs::path& root, Slot slot, std::string_view build) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  return write_text(slot_dir(root, slot) / kBuildFile, build);
}

std::optional<std::string> read_rejected_marker(const fs::path& root) {
  return read_marker(root / kRejectedFile);
}

Result<void> confirm_update(const fs::path& root) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  UpdateState s = load_update_state(root);
  s.rollback_from.reset();
  s.state = UpdateStatus::kIdle;
  s.consecutive_boot_failures = 0;
  if (Result<void> r = save_locked(root, s); !r) return r;
  EP_LOG_INFO(kTarget, "[Updater] Health check passed, update confirmed");
  return ok();
}

Result<void> activate_slot(const fs::path& root, Slot slot) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  UpdateState s = load_update_state(root);
  s.rollback_from = s.current_slot;
  s.current_slot = slot;
  if (std::optional<std::string> build = read_slot_build(root, slot)) s.current_build = *build;
  s.pending_slot.reset();
  s.pending_build.reset();
  s.state = UpdateStatus::kActivating;
  if (Result<void> r = save_locked(root, s); !r) return r;
  return write_active_locked(root, slot);
}

Result<void> install_as_current(const fs::path& root, Slot slot, std::string_view build,
                                WallTime now) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  UpdateState s;
  s.current_slot = slot;
  s.current_build = std::string(build);
  s.state = UpdateStatus::kIdle;
  s.consecutive_boot_failures = 0;
  s.last_check = config::format_rfc3339_utc_offset(now);
  // The record first: a failed write leaves "active" naming the slot the record still names.
  if (Result<void> r = save_locked(root, s); !r) return r;
  return write_active_locked(root, slot);
}

Result<void> install_as_current(const fs::path& root, Slot slot, std::string_view build) {
  return install_as_current(root, slot, build, config::utc_now());
}

Result<bool> record_boot_failure(const fs::path& root) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  UpdateState s = load_update_state(root);
  if (s.consecutive_boot_failures < UINT32_MAX) ++s.consecutive_boot_failures;
  if (Result<void> r = save_locked(root, s); !r) return std::move(r).error();
  return s.consecutive_boot_failures >= 3 && s.rollback_from.has_value();
}

namespace {

// The rollback the record asks for, or why there is none.
Result<Rollback> plan_rollback(const fs::path& root, CorruptRecord corrupt) {
  const UpdateState s = load_update_state(root, corrupt);
  if (!s.rollback_from) {
    return Error(Errc::kInvalidInput,
                 "No rollback slot available. Both slots may have the same build, or no previous "
                 "update was performed.");
  }
  const Slot back = *s.rollback_from;
  if (!slot_has_binary(root, back)) {
    return Error(Errc::kNotFound, fmt::format("Rollback slot {} has no binary", slot_text(back)));
  }
  return Rollback{s.current_slot, s.current_build, back, read_slot_build(root, back).value_or("")};
}

}  // namespace

Result<Rollback> rollback_slot(const fs::path& root, const RollbackOptions& options) {
  // Checked before the lock file is made, so a refused rollback leaves the root untouched.
  if (Result<Rollback> early = plan_rollback(root, options.corrupt); !early) return early;
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  Result<Rollback> plan = plan_rollback(root, options.corrupt);
  if (!plan) return plan;
  UpdateState s = load_update_state(root, options.corrupt);
  if (options.decided) options.decided(*plan);
  EP_LOG_INFO(kTarget, "[Updater] Rolling back: {} \u2192 {}", slot_text(plan->from),
              slot_text(plan->to));
  s.current_slot = plan->to;
  if (options.target_build_always || !plan->to_build.empty()) s.current_build = plan->to_build;
  s.rollback_from.reset();
  s.state = UpdateStatus::kRolledBack;
  s.consecutive_boot_failures = 0;
  if (Result<void> r = save_locked(root, s); !r) return std::move(r).error();
  if (Result<void> r = write_active_locked(root, plan->to); !r) return std::move(r).error();
  lock->release();  // the rejected list and the marker take the lock themselves
  // The rollback itself is done; a build that can't be marked is only missed by the list or the
  // marker. The marker comes second: a list not made yet would take it for its older form.
  (void)mark_build_rejected(root, plan->from, RejectReason::kRollbackTriggered);
  if (!plan->from_build.empty()) (void)write_rejected_marker(root, plan->from_build);
  return plan;
}

Result<void> install_build(const fs::path& root, Slot slot, std::string_view program,
                           std::string_view build) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  if (Result<void> r = ensure_slot_dirs_unlocked(root); !r) return r;
  std::error_code ignored;
  fs::remove(slot_dir(root, slot) / kBuildFile, ignored);
  const fs::path program_path = slot_binary_path(root, slot);
  if (Result<void> r = platform::write_file_atomically(program_path, program, 0755); !r) return r;
  if (Result<void> r = write_text(slot_dir(root, slot) / kBuildFile, build); !r) return r;
  EP_LOG_INFO(kTarget, "[Updater] Installed build {} to {} ({})", build, slot_text(slot),
              program_path.string());
  return ok();
}

Result<void> link_build(const fs::path& root, Slot slot, const fs::path& target,
                        std::string_view build) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  if (Result<void> r = ensure_slot_dirs_unlocked(root); !r) return r;
  std::error_code ec;
  fs::remove(slot_dir(root, slot) / kBuildFile, ec);
  const fs::path program_path = slot_binary_path(root, slot);
  // Made under a temporary name and renamed over the program, so the slot never lacks one.
  fs::path temporary = program_path;
  temporary += ".link-tmp";
  fs::remove(temporary, ec);
  fs::create_symlink(target, temporary, ec);
  if (ec) return io_error(ec, temporary);
  fs::rename(temporary, program_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return io_error(ec, program_path);
  }
  if (Result<void> r = write_text(slot_dir(root, slot) / kBuildFile, build); !r) return r;
  EP_LOG_INFO(kTarget, "[Updater] Linked build {} in {} to {}", build, slot_text(slot),
              target.string());
  return ok();
}

Result<void> bootstrap_slots(const fs::path& root, const std::optional<fs::path>& program_path) {
  if (slot_has_binary(root, Slot::kA) || slot_has_binary(root, Slot::kB)) {
    EP_LOG_DEBUG(kTarget, "[Updater] Slots already populated, skipping bootstrap");
    return ok();
  }
  if (!program_path) return Error(Errc::kNotFound, "cannot locate the running program");
  EP_LOG_INFO(kTarget, "[Updater] Bootstrapping from current binary: {}", program_path->string());
  Result<std::string> bytes = platform::read_file(*program_path);
  if (!bytes) return std::move(bytes).error();
  if (Result<void> r = install_build(root, Slot::kA, *bytes, build_id()); !r) return r;
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  if (Result<void> r = write_active_locked(root, Slot::kA); !r) return r;
  return save_locked(root, default_update_state());
}

Result<void> write_rejected_marker(const fs::path& root, std::string_view build) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  return write_rejected_locked(root, build);
}

Result<void> clear_rejected_marker(const fs::path& root) {
  Result<platform::FileLock> lock = lock_slot_root(root);
  if (!lock) return std::move(lock).error();
  std::error_code ec;
  const fs::path path = root / kRejectedFile;
  if (!fs::exists(fs::symlink_status(path, ec))) return ok();
  if (!fs::remove(path, ec) && ec) return io_error(ec, path);
  EP_LOG_INFO(kTarget, "[Updater] Cleared rejected-build marker");
  return ok();
}

bool is_marked_rejected(const fs::path& root, std::string_view build) {
  std::optional<std::string> marker = read_rejected_marker(root);
  return marker && *marker == build;
}

std::optional<std::string> active_build(const fs::path& root) {
  return read_slot_build(root, read_active_slot(root));
}
Slot inactive_slot(const fs::path& root) { return other_slot(read_active_slot(root)); }
std::optional<std::string> inactive_slot_build(const fs::path& root) {
  return read_slot_build(root, inactive_slot(root));
}

bool slot_has_binary(const fs::path& root, Slot slot) {
  std::error_code ec;
  return fs::is_regular_file(slot_binary_path(root, slot), ec);
}

bool slot_is_complete(const fs::path& root, Slot slot) {
  std::error_code ec;
  return slot_has_binary(root, slot) && fs::exists(slot_dir(root, slot) / kBuildFile, ec);
}

Result<void> ensure_slot_dirs(const fs::path& root) { return ensure_slot_dirs_unlocked(root); }

std::optional<std::string> redirect_notice(const fs::path& root,
                                           const std::optional<fs::path>& program,
                                           std::string_view own_build) {
  std::error_code ec;
  if (!fs::exists(active_binary_path(root), ec)) return std::nullopt;
  if (!program) return std::nullopt;
  fs::path running = fs::absolute(*program, ec);
  if (ec) running = *program;
  const fs::path abs_root = fs::absolute(root, ec);
  if (lies_inside(running.lexically_normal(), (ec ? root : abs_root).lexically_normal())) {
    return std::nullopt;
  }
  std::optional<std::string> active = active_build(root);
  if (!active || *active == own_build) return std::nullopt;
  return fmt::format("[Updater] Redirecting to active slot build {} (we are {})", *active,
                     own_build);
}

void redirect_to_active_slot() {
  Result<fs::path> root = update_slots_dir();
  if (!root) return;
  if (std::optional<std::string> line =
          redirect_notice(*root, platform::executable_path(), build_id())) {
    std::fprintf(stderr, "%s\n", line->c_str());
    std::fflush(stderr);
  }
}

}  // namespace tarnbeck::updater
