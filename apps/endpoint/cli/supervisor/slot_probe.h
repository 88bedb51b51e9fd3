// OVERVIEW: the supervisor's checks of the agent programs in the slots and what it does with
// their answers: probing a program for the build it reports, verifying a slot against its
// ".build" marker, the smoke test and activation of a staged build, and the two rescue steps
// after repeated fast crashes (roll back to the other slot, or download the cloud's build).
//
// A probe reads the program's output while it runs and kills the program at its time limit.
// Everything here blocks the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/supervisor/agent_download.h"
#include "core/base/result.h"
#include "core/updater/slots.h"
#include "platform/child_process.h"

namespace tarnbeck::cli {

// Runs |program| |argument| under |limit|. Errors: "{argument} spawn failed", "{argument} timed
// out after {}s" (whole seconds of |limit|).
Result<platform::CapturedOutput> run_probe_command(const std::filesystem::path& program,
                                                   std::string_view argument,
                                                   std::chrono::milliseconds limit);

// The first line of |text| (up to the first "\n", one "\r" before it dropped); none when empty.
std::optional<std::string_view> first_line(std::string_view text);
// The pieces of |line| between runs of white space.
std::vector<std::string_view> line_words(std::string_view line);

// The build |program| reports: the one word of "--build-id" (exit 0), else the second word of
// "--version". Errors (message only): "spawn failed: {}", "timed out waiting for {}", "empty
// --version output", "unexpected --version format: \"{}\"".
Result<std::string> probe_reported_build(const std::filesystem::path& program);

// The build recorded for |slot| when its program reports the same one. Errors: "slot {} has no
// binary at {}", "slot {} has no .build marker", "slot {} binary won't report version: {}",
// "slot {} metadata lies: .build={}, binary reports {}" (slots named "SlotA", "SlotB").
Result<std::string> verify_slot(const std::filesystem::path& root, updater::Slot slot);

// Smoke test of a staged build. Errors: "binary not found: {}", "--build-id reported {},
// expected {}", the "--version" probe's error, "--version exited with {}: stderr={}",
// "--version output {} doesn't contain expected build {}".
Result<void> smoke_test_staged_slot(const std::filesystem::path& root, updater::Slot slot,
                                    std::string_view build);

// Smoke-tests |slot| and activates it (removing "pending-update.json" in |state_dir|), or marks
// its program rejected and keeps the current slot. Never fails; everything is logged.
void apply_staged_build(const std::filesystem::path& root, const std::filesystem::path& state_dir,
                        updater::Slot slot, std::string_view build);

// After three fast crashes: the other slot becomes active when it holds a sound program with a
// different build; the slot left behind is marked rejected (fast crash). True when it switched.
bool rollback_after_crashes(const std::filesystem::path& root);

// The cloud's current build downloaded into the inactive slot and activated, when it differs
// from the active one. True when a new build is now active.
bool download_recovery_build(const AgentSlots& slots);

}  // namespace tarnbeck::cli
