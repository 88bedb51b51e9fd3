// OVERVIEW: the error value every fallible operation returns.
//
// An Error carries a small closed code set to branch on, a message for people, and context
// entries, innermost first. Nothing in this codebase throws across a component boundary; an
// operation that can fail returns Result<T> (core/base/result.h) whose error side is an Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnbeck {

enum class Errc : std::uint8_t {
  kInternal,      // a bug or an unexpected state
  kNotFound,      // a named thing does not exist
  kCorrupt,       // stored or received data breaks its format
  kIo,            // the operating system refused (disk, socket)
  kProtocol,      // a peer or the cloud broke the protocol
  kTimeout,       // a deadline passed
  kCancelled,     // the caller or shutdown stopped the work
  kInvalidInput,  // a caller, user or request handed in a bad value
  kPermission,    // access refused
  kUnavailable,   // a service or peer cannot be reached right now
};

std::string_view errc_name(Errc code);

struct Error {
  Errc code = Errc::kInternal;
  std::string message;               // "no such file"
  std::vector<std::string> context;  // {"open /a/b", "load folder 'docs'"}, innermost first
  std::error_code cause;             // errno, Asio or TLS error, when there is one

  Error() = default;
  Error(Errc c, std::string msg) : code(c), message(std::move(msg)) {}
  Error(Errc c, std::string msg, std::error_code ec)
      : code(c), message(std::move(msg)), cause(ec) {}

  // Adds an outer context entry ("load folder 'docs'") and hands the error on.
  Error&& wrap(std::string what) && {
    context.push_back(std::move(what));
    return std::move(*this);
  }
  Error& wrap(std::string what) & {
    context.push_back(std::move(what));
    return *this;
  }

  // "load folder 'docs': open /a/b: no such file"
  std::string to_string() const;
};

// An Error of code kIo built from an errno value, with |what| as its message prefix:
// io_error("open /a", ENOENT) -> "open /a: No such file or directory".
Error io_error(std::string_view what, int err);
Error io_error(std::string_view what, std::error_code ec);

}  // namespace tarnbeck
