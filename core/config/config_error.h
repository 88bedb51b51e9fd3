// OVERVIEW: the errors of the configuration store and the local share store.
//
// They travel as tarnbeck::Error whose message is the fixed display text of the variant:
//   NotFound       kNotFound      "Config file not found: {path}"
//   Io             kIo            "IO error: {system error}"
//   TomlParse      kCorrupt       "TOML parse error: {reader's text}"
//   TomlSerialize  kInternal      "TOML serialize error: {writer's text}"
//   ShareNotFound  kNotFound      "Share not found: {name or id}"
//   PathValidation kInvalidInput  "Path validation error: {description}"
// Callers tell a missing file apart by config_error_kind(e) == ConfigErrorKind::kNotFound.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace tarnbeck::config {

enum class ConfigErrorKind {
  kNotFound,
  kIo,
  kTomlParse,
  kTomlSerialize,
  kShareNotFound,
  kPathValidation,
  kOther
};

Error config_not_found(const std::filesystem::path& path);
Error config_io_error(std::string_view detail);
Error config_io_error(const Error& cause);
Error toml_parse_error(std::string_view detail);
Error toml_serialize_error(std::string_view detail);
Error share_not_found(std::string_view what);
Error path_validation_error(std::string_view what);

// The variant of an error made by the functions above (kOther for any other error).
ConfigErrorKind config_error_kind(const Error& e);

}  // namespace tarnbeck::config
