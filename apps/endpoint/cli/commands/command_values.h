// OVERVIEW: turning what was typed into what commands send: unsigned option values, the chunk
// size of `cp` and `mv`, the body of `sync update`, the share-link columns, and the two local
// signing commands `epk sign-request` and `epk sign-task`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/commands/command_tree.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// An optional "+" then decimal digits up to 4294967295, exactly as typed; none when the option
// is absent. Errors: "Invalid --<id> value '<text>': <reason>".
Result<std::optional<std::uint32_t>> read_u32_option(const CommandMatch& matches,
                                                     std::string_view id);

// The same up to 18446744073709551615.
Result<std::optional<std::uint64_t>> read_u64_option(const CommandMatch& matches,
                                                     std::string_view id);

// `--chunk-size` in MiB (1 to 127, blanks around it ignored) as bytes; none when absent.
// Errors: "invalid --chunk-size '<text>': expected a positive integer (MB)",
// "--chunk-size must be <= 127 MB (protocol ceiling)".
Result<std::optional<std::uint32_t>> read_chunk_size(const CommandMatch& matches);

// The body of `sync update`. Errors: those of read_u32_option, "No updates provided".
Result<nlohmann::json> build_sync_update_body(const CommandMatch& matches);

// id, slug, fileName, status, bytesDone, bytesTotal, partsDone, partsTotal, downloadPath.
std::vector<std::string> share_link_columns();

// The compact JSON line each signing command prints (with its line break).
Result<std::string> run_sign_request_command(const CommandMatch& matches,
                                             const config::LocationContext& ctx);
Result<std::string> run_sign_task_command(const CommandMatch& matches,
                                          const config::LocationContext& ctx);

}  // namespace tarnbeck::cli
