/*
 * Turns error codes and Error values into text, and sorts operating system failures into the Errc
 * that callers branch on. The errno overload of io_error() forwards to the std::error_code one, so
 * both classify alike.
 */
#include "core/base/error.h"

namespace tarnbeck {

std::string_view errc_name(Errc code) {
  switch (code) {
    case Errc::kInternal:
      return "internal";
    case Errc::kNotFound:
      return "not found";
    case Errc::kCorrupt:
      return "corrupt";
    case Errc::kIo:
      return "io";
    case Errc::kProtocol:
      return "protocol";
    case Errc::kTimeout:
      return "timeout";
    case Errc::kCancelled:
      return "cancelled";
    case Errc::kInvalidInput:
      return "invalid input";
    case Errc::kPermission:
      return "permission";
    case Errc::kUnavailable:
      return "unavailable";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer.
  return "unknown";
}

std::string Error::to_string() const {
  std::string out;
  // wrap() appends each outer entry at the end, so the walk runs backwards to print the outermost
  // first.
  for (auto it = context.rbegin(); it != context.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message;
  return out;
}

Error io_error(std::string_view what, std::error_code ec) {
  Errc code = Errc::kIo;
  // Comparing with std::errc tests equivalence, so a matching code from another category is
  // recognised too.
  if (ec == std::errc::no_such_file_or_directory) code = Errc::kNotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    code = Errc::kPermission;
  }
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += ec.message();
  return Error(code, std::move(msg), ec);
}

Error io_error(std::string_view what, int err) {
  return io_error(what, std::error_code(err, std::generic_category()));
}

}  // namespace tarnbeck

#include <cstdio>
#include <cstdlib>

namespace tarnbeck::detail {
void check_failed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "check failed: %s at %s:%d\n", cond, file, line);
  std::abort();
}
}  // namespace tarnbeck::detail
