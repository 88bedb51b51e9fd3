// OVERVIEW: the local web server's port, published for the desktop program. In machine mode
// "config.toml" holds the endpoint's secrets and is root's alone (0600), yet the desktop program
// of a signed-in user needs the port of the agent's local web interface. So the agent writes
// the port, and nothing else, to "web-port" beside that "config.toml": one decimal number and a
// line end, mode 0644 (the directory lets others reach it by name, never list it). The desktop
// program reads it with read_published_web_port; "config.toml" is never opened to anyone.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::config {

inline constexpr char kWebPortFileName[] = "web-port";

// |config_dir| / "web-port".
std::filesystem::path web_port_file_path(const std::filesystem::path& config_dir);

// Writes |port| atomically, mode 0644 whatever the umask. Errors: kIo, kPermission,
// kNotFound (the directory is missing).
Result<void> publish_web_port(const std::filesystem::path& config_dir, std::uint16_t port);

// The published port: the file's text, a decimal number from 1 to 65535 optionally followed
// by white space. Errors: kNotFound (no file: the agent has not published one), kIo,
// kPermission, kCorrupt (any other text).
Result<std::uint16_t> read_published_web_port(const std::filesystem::path& config_dir);

// The port the agent's local web server listens on, as every other program of this machine
// (the command line, its supervisor, the desktop program) finds it. The agent reads "config.toml"
// in config_dir(ctx) (TARNBECK_CONFIG_DIR, machine mode and borrowing included) and fills an
// absent "web_port" from TARNBECK_WEB_PORT, else 9090; this reads the same file the same way:
//   1. a user whose own configuration is not paired (no TARNBECK_CONFIG_DIR, not machine mode)
//      gets the port the machine's agent published, when it did;
//   2. that "config.toml" when it can be read and parsed: its "web_port", or the default;
//   3. when it exists but cannot be read (a machine configuration is root's alone): the port
//      the agent published beside it;
//   4. otherwise the default, TARNBECK_WEB_PORT or 9090.
// Logs nothing and cannot fail.
std::uint16_t agent_web_port(const LocationContext& ctx);

}  // namespace tarnbeck::config
