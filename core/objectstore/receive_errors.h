// OVERVIEW: how long a receive waits for its sender, and what a receive's final error text
// means: resumable (the temporary data and sidecar stay for the next attempt) or terminal (the
// partial data is deleted). Classification reads our own texts only; the phrases below are
// chosen by the receive code that writes them, so a library's wording ("Operation canceled", a
// time-out) never flips a receive to terminal. Storage failures are worded by
// transfer::tag_storage_error (core/transfer/receiver/io/storage_error.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async/blocking_pool.h"
#include "core/config/env.h"
#include "platform/confined_dir.h"

namespace tarnbeck::objectstore {

inline constexpr std::chrono::seconds kDefaultChunkWait{1800};
inline constexpr std::chrono::seconds kDefaultInterruptedWindow{600};

// TARNBECK_R2_CHUNK_WAIT_SECS and TARNBECK_R2_INTERRUPTED_RESUME_SECS: a positive decimal
// number of seconds ("+" allowed). Unset or not UTF-8: the default, silently; anything else
// (0, a sign, other characters, overflow) logs "[R2Receiver] Ignoring invalid {name}={value}"
// and gives the default.
std::chrono::seconds chunk_wait_limit(const config::EnvLookup& env);
std::chrono::seconds interrupted_window(const config::EnvLookup& env);

// The sender status seen while waiting for an end-to-end manifest.
struct ManifestWaitStatus {
  std::optional<std::string> failure;  // the text when the wait must end with an error
  bool sender_finished = false;
};
// "failed" -> "sender reported failure while waiting for E2E manifest"; "cancelled" ->
// "transfer was cancelled while waiting for E2E manifest"; "ready" and "completed" -> finished.
ManifestWaitStatus manifest_wait_status(const std::optional<std::string>& status);

inline constexpr std::string_view kChecksumWaitTimeoutMarker = "[checksum_wait_timeout]";

bool is_resumable_wait_error(std::string_view text);
bool is_terminal_receive_error(std::string_view text);
bool is_checksum_wait_timeout(std::string_view text);

// When |error| is terminal, deletes the temporary file |temp| and the sidecar |sidecar| beneath
// |dir| (a link at either name is removed as a link; failures ignored). Returns the
// classification.
bool cleanup_failed_file_receive(const platform::ConfinedDir& dir, std::string_view temp,
                                 std::string_view sidecar, std::string_view error);
// When |error| is terminal, deletes the staging directory with its contents (failures ignored).
bool cleanup_failed_folder_receive(const std::filesystem::path& staging, std::string_view error);

// The two above for a receive on an event loop: the deletions run on |pool| and are done when
// the call completes, so a failure reported afterwards finds the files gone. A job that throws
// counts as a failed deletion.
boost::asio::awaitable<bool> cleanup_failed_file_receive_on(
    BlockingPool& pool, std::shared_ptr<const platform::ConfinedDir> dir, std::string temp,
    std::string sidecar, std::string error);
boost::asio::awaitable<bool> cleanup_failed_folder_receive_on(BlockingPool& pool,
                                                              std::filesystem::path staging,
                                                              std::string error);

}  // namespace tarnbeck::objectstore
