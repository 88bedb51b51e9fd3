// OVERVIEW: the two agent update slots and the files of the slot root that the agent and the
// supervisor share: "active", each slot's program and ".build", "rejected" and the record
// "update-state.json", with the operations that move the root from one state to the next.
//
//   root/active               "slot-a" or "slot-b" (anything else reads as slot-a)
//   root/slot-a/tarnbeck-agent, root/slot-a/.build   (the same for slot-b)
//   root/rejected             one build id refused by a rollback
//   root/update-state.json    UpdateState, pretty JSON
//   root/update.lock          taken by every writer here and by the supervisor
//
// Every file is written atomically (O_EXCL temporary, fsync, rename, directory fsync), and every
// write, and every read-modify-write of the record, happens under the lock file, so the agent
// and the supervisor never lose one another's members. Nothing here creates the slot root.
//
// Thread-safety: plain blocking file work; no shared state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/codec/codec.h"
#include "core/config/locations.h"
#include "platform/files.h"

namespace tarnbeck::updater {

enum class Slot : std::uint8_t { kA, kB };
EP_ENUM_NAMES_ONLY(Slot, {kA, "slot-a"}, {kB, "slot-b"});

enum class UpdateStatus : std::uint8_t {
  kIdle,
  kChecking,
  kDownloading,
  kDownloaded,
  kActivating,
  kRolledBack
};
EP_ENUM(UpdateStatus, {kIdle, "idle", "Idle"}, {kChecking, "checking", "Checking"},
        {kDownloading, "downloading", "Downloading"}, {kDownloaded, "downloaded", "Downloaded"},
        {kActivating, "activating", "Activating"}, {kRolledBack, "rolled_back", "RolledBack"});

struct UpdateState {
  Slot current_slot = Slot::kA;
  std::string current_build;
  std::optional<Slot> pending_slot;
  std::optional<std::string> pending_build;
  UpdateStatus state = UpdateStatus::kIdle;
  std::optional<Slot> rollback_from;
  std::uint32_t consecutive_boot_failures = 0;
  std::optional<std::string> last_check;
  bool operator==(const UpdateState&) const = default;
};
EP_RECORD(UpdateState, EP_FIELD(current_slot, "current_slot"),
          EP_FIELD(current_build, "current_build"),
          EP_FIELD(pending_slot, "pending_slot").skip_if_none(),
          EP_FIELD(pending_build, "pending_build").skip_if_none(), EP_FIELD(state, "state"),
          EP_FIELD(rollback_from, "rollback_from").skip_if_none(),
          EP_FIELD(consecutive_boot_failures, "consecutive_boot_failures").defaulted(),
          EP_FIELD(last_check, "last_check").skip_if_none());

// "slot-a" / "slot-b"; "Idle", "Activating", ... (the names log lines show); "idle",
// "activating", ... (the names the record holds).
std::string_view slot_text(Slot slot);
std::string_view status_debug_name(UpdateStatus status);
std::string_view status_text(UpdateStatus status);
Slot other_slot(Slot slot);

// The agent's own build id on slot-a, idle, nothing pending, no rollback slot, no failures.
UpdateState default_update_state();

// The slot root: "bin" inside TARNBECK_CONFIG_DIR when set (as text, used unchanged); else
// "bin" inside the machine configuration directory in machine mode; else "bin" inside the
// user's "tarnbeck" configuration folder. Errors: kNotFound when no home is known (there is
// no fallback folder shared by every user).
Result<std::filesystem::path> update_slots_dir(const config::LocationContext& ctx);
Result<std::filesystem::path> update_slots_dir();

// Paths inside |root|.
std::filesystem::path slot_dir(const std::filesystem::path& root, Slot slot);
std::filesystem::path slot_binary_path(const std::filesystem::path& root, Slot slot);
std::filesystem::path active_binary_path(const std::filesystem::path& root);
std::filesystem::path update_lock_path(const std::filesystem::path& root);

// Takes the slot root's lock file (waits). Errors: kNotFound when the root does not exist.
Result<platform::FileLock> lock_slot_root(const std::filesystem::path& root);

// The record. A missing or unreadable file gives the default record silently; an unparsable
// one logs "[Updater] Corrupt update-state.json: {}, using default" (kQuiet: nothing, for the
// command line, whose log lines reach the user's terminal) and gives the default.
enum class CorruptRecord : std::uint8_t { kLog, kQuiet };
UpdateState load_update_state(const std::filesystem::path& root,
                              CorruptRecord corrupt = CorruptRecord::kLog);
// Parses the text form (for tests and the local status): errors carry the reader's message.
Result<UpdateState> parse_update_state(std::string_view text);
std::string update_state_text(const UpdateState& state);
Result<void> save_update_state(const std::filesystem::path& root, const UpdateState& state);

Slot read_active_slot(const std::filesystem::path& root);
Result<void> write_active_slot(const std::filesystem::path& root, Slot slot);
std::optional<std::string> read_slot_build(const std::filesystem::path& root, Slot slot);
Result<void> write_slot_build(const std::filesystem::path& root, Slot slot, std::string_view build);
std::optional<std::string> read_rejected_marker(const std::filesystem::path& root);

// --- operations ---

// activating + rollback_from -> idle, no rollback_from, 0 failures; the rest as loaded.
Result<void> confirm_update(const std::filesystem::path& root);
// The record first, then "active".
Result<void> activate_slot(const std::filesystem::path& root, Slot slot);
// After a fresh install into |slot|: "active" names it, then the record is replaced whole, with
// |build| current, idle, nothing pending, no rollback slot, no failures and |now| as the last
// check. Nothing of the earlier record is kept.
Result<void> install_as_current(const std::filesystem::path& root, Slot slot,
                                std::string_view build, WallTime now);
Result<void> install_as_current(const std::filesystem::path& root, Slot slot,
                                std::string_view build);
// Counts one failed start; true when a rollback is wanted (3 or more with a rollback slot).
Result<bool> record_boot_failure(const std::filesystem::path& root);
// What a rollback did: the slot and build it left, the slot and build now current.
struct Rollback {
  Slot from = Slot::kA;
  std::string from_build;  // the record's current build before the rollback
  Slot to = Slot::kA;
  std::string to_build;  // the target's ".build", empty when it has none
};
// Back to the record's "rollback_from": the record names it current (rolled_back, no rollback
// slot, no failures; the pending members and last check kept), then "active" names it, and the
// program left behind is added to the rejected list (reason rollback; a failure there is
// ignored). Errors, with nothing written: kInvalidInput "No rollback slot available. …" when the
// record names none, kNotFound "Rollback slot {} has no binary".
struct RollbackOptions {
  // false: a target without a ".build" leaves the record's current build as it was; true: the
  // record takes the target's label even when it is empty (the build left behind is never
  // named current again).
  bool target_build_always = false;
  CorruptRecord corrupt = CorruptRecord::kLog;
  // Called once the rollback is decided, before anything is written (under the root's lock).
  std::function<void(const Rollback&)> decided;
};
Result<Rollback> rollback_slot(const std::filesystem::path& root,
                               const RollbackOptions& options = {});
// Program first, ".build" last (removed first), so a slot with ".build" is always complete.
Result<void> install_build(const std::filesystem::path& root, Slot slot, std::string_view program,
                           std::string_view build);
// As install_build, but the slot's program is a symbolic link to |target| (an absolute path),
// which is run in place rather than copied.
Result<void> link_build(const std::filesystem::path& root, Slot slot,
                        const std::filesystem::path& target, std::string_view build);
// Fills slot-a from |program_path| (the running program) when neither slot holds a program.
Result<void> bootstrap_slots(const std::filesystem::path& root,
                             const std::optional<std::filesystem::path>& program_path);
Result<void> write_rejected_marker(const std::filesystem::path& root, std::string_view build);
Result<void> clear_rejected_marker(const std::filesystem::path& root);
bool is_marked_rejected(const std::filesystem::path& root, std::string_view build);

std::optional<std::string> active_build(const std::filesystem::path& root);
Slot inactive_slot(const std::filesystem::path& root);
std::optional<std::string> inactive_slot_build(const std::filesystem::path& root);
// True when the slot's program is a file (links followed); a folder in its place is none.
bool slot_has_binary(const std::filesystem::path& root, Slot slot);
bool slot_is_complete(const std::filesystem::path& root, Slot slot);
Result<void> ensure_slot_dirs(const std::filesystem::path& root);

// The start-up notice: the line "[Updater] Redirecting to active slot build {} (we are {})"
// when the active slot's program exists, |program| lies outside |root| and the active slot's
// build differs from |own_build|; none otherwise. Never fails.
std::optional<std::string> redirect_notice(const std::filesystem::path& root,
                                           const std::optional<std::filesystem::path>& program,
                                           std::string_view own_build);
// The notice for the running process, written to standard error.
void redirect_to_active_slot();

}  // namespace tarnbeck::updater
