// OVERVIEW: the command line of tarnbeck-agent: its declaration (CLI11), the records the parsed
// line becomes, and how help, version and errors end the process.
//
//   tarnbeck-agent [-c CONFIG] [--drives-config DRIVES_CONFIG] [--api-url API_URL] [--build-id]
//                  dev [-n NAME]
//                | share-link upload --source S --presigned-url U
//                | share-link upload-multipart --source S [--part-size N] --part-urls-file F
//                | share-link calculate-zip-size --source S
//
// -c/--config, --drives-config and --api-url are global: also accepted after a subcommand (the
// last one given wins). --api-url and --build-id are hidden from the help. Values on the
// command line win over TARNBECK_CONFIG, TARNBECK_DRIVES_CONFIG and TARNBECK_API_URL, which
// win over the defaults (no config paths; the built-in cloud API base URL).
//
// parse_cli is pure apart from the environment lookup passed in, so tests see exactly what the
// program would print and with which exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config/env.h"

namespace tarnbeck::agent {

struct ShareLinkUpload {
  std::string source;
  std::string presigned_url;
  bool operator==(const ShareLinkUpload&) const = default;
};
struct ShareLinkUploadMultipart {
  std::string source;
  std::uint64_t part_size = 8388608;
  std::string part_urls_file;
  bool operator==(const ShareLinkUploadMultipart&) const = default;
};
struct ShareLinkCalculateZipSize {
  std::string source;
  bool operator==(const ShareLinkCalculateZipSize&) const = default;
};
using ShareLinkCommand =
    std::variant<ShareLinkUpload, ShareLinkUploadMultipart, ShareLinkCalculateZipSize>;

struct DevCommand {
  std::optional<std::string> name;
  bool operator==(const DevCommand&) const = default;
};
struct ShareLinkSubcommand {
  ShareLinkCommand command;
  bool operator==(const ShareLinkSubcommand&) const = default;
};
using AgentCommand = std::variant<DevCommand, ShareLinkSubcommand>;

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> drives_config;
  std::string api_url;
  // Where api_url came from: "--api-url", "TARNBECK_API_URL", or empty for the built-in one.
  std::string api_url_setting;
  bool build_id = false;
  // The probe a supervisor asks before it hands this build the web port's listener.
  bool takes_web_listener = false;
  std::optional<AgentCommand> command;  // none when no subcommand was given
};

// The process ends with |code| after writing |out| to standard output and |err| to standard
// error (help, version, or a command-line error).
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;
};

// The version text: "tarnbeck-agent" and the build id.
std::string agent_version_text();

// Parses |args| (without the program name).
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args,
                                     const config::EnvLookup& env);

// The error "a subcommand is required" in the parser's error form, with the usage line.
std::string subcommand_required_error();

// Parses the process's arguments with the process environment; prints and ends the process on
// help, version and errors (exit codes 0, 0 and 2).
Cli parse_command_line(int argc, char** argv);

}  // namespace tarnbeck::agent
