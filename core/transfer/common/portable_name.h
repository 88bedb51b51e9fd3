// OVERVIEW: whether one file name (one path component) that arrives from another endpoint can
// be created here: the rules that hold everywhere and, when asked, those of Windows file
// systems. The first rule that fails decides:
//   empty -> Empty; 256 UTF-8 bytes or more -> TooLong { len }; "/", "\" or NUL -> PathSeparator;
//   (Windows rules) stem before the first "." upper-cased in ASCII is CON, PRN, AUX, NUL,
//   COM1..COM9 or LPT1..LPT9 -> ReservedDeviceName("CON"); one of " * : < > ? | or U+0000..U+001F
//   -> ForbiddenChar(':'); ending in "." or " " -> TrailingDotOrSpace.
// The peer receiver checks every incoming name with the Windows rules; folder sync uses the
// same check. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck::transfer {

struct PortableNameError {
  enum class Kind {
    kEmpty,
    kPathSeparator,
    kReservedDeviceName,
    kForbiddenChar,
    kTrailingDotOrSpace,
    kTooLong
  };
  Kind kind = Kind::kEmpty;
  std::string stem;        // kReservedDeviceName: the upper-cased stem
  char32_t character = 0;  // kForbiddenChar
  std::size_t len = 0;     // kTooLong: the name's length in bytes
  bool operator==(const PortableNameError&) const = default;

  // The text users see: Empty, PathSeparator, ReservedDeviceName("CON"), ForbiddenChar(':'),
  // ForbiddenChar('\t'), ForbiddenChar('\u{1}'), TrailingDotOrSpace, TooLong { len: 300 }.
  std::string to_string() const;
};

// None when |name| may be created.
std::optional<PortableNameError> check_portable_file_name(std::string_view name,
                                                          bool windows_rules);

}  // namespace tarnbeck::transfer
