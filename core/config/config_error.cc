#include "core/config/config_error.h"

namespace tarnbeck::config {

namespace {
constexpr std::string_view kNotFoundPrefix = "Config file not found: ";
constexpr std::string_view kIoPrefix = "IO error: ";
constexpr std::string_view kParsePrefix = "TOML parse error: ";
constexpr std::string_view kSerializePrefix = "TOML serialize error: ";
constexpr std::string_view kSharePrefix = "Share not found: ";
constexpr std::string_view kPathPrefix = "Path validation error: ";

Error make(Errc code, std::string_view prefix, std::string_view detail) {
  std::string msg(prefix);
  msg += detail;
  return Error(code, std::move(msg));
}
}  // namespace

Error config_not_found(const std::filesystem::path& path) {
  return make(Errc::kNotFound, kNotFoundPrefix, path.string());
}
Error config_io_error(std::string_view detail) { return make(Errc::kIo, kIoPrefix, detail); }
Error config_io_error(const Error& cause) {
  Error e = make(Errc::kIo, kIoPrefix, cause.to_string());
  e.cause = cause.cause;
  return e;
}
Error toml_parse_error(std::string_view detail) {
  return make(Errc::kCorrupt, kParsePrefix, detail);
}
Error toml_serialize_error(std::string_view detail) {
  return make(Errc::kInternal, kSerializePrefix, detail);
}
Error share_not_found(std::string_view what) { return make(Errc::kNotFound, kSharePrefix, what); }
Error path_validation_error(std::string_view what) {
  return make(Errc::kInvalidInput, kPathPrefix, what);
}

ConfigErrorKind config_error_kind(const Error& e) {
  const std::string& m = e.message;
  if (e.code == Errc::kNotFound && m.starts_with(kNotFoundPrefix))
    return ConfigErrorKind::kNotFound;
  if (e.code == Errc::kIo && m.starts_with(kIoPrefix)) return ConfigErrorKind::kIo;
  if (e.code == Errc::kCorrupt && m.starts_with(kParsePrefix)) return ConfigErrorKind::kTomlParse;
  if (e.code == Errc::kInternal && m.starts_with(kSerializePrefix)) {
    return ConfigErrorKind::kTomlSerialize;
  }
  if (e.code == Errc::kNotFound && m.starts_with(kSharePrefix)) {
    return ConfigErrorKind::kShareNotFound;
  }
  if (e.code == Errc::kInvalidInput && m.starts_with(kPathPrefix)) {
    return ConfigErrorKind::kPathValidation;
  }
  return ConfigErrorKind::kOther;
}

}  // namespace tarnbeck::config
