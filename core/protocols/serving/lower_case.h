// Unicode lower-casing of UTF-8 text for case-blind name comparison and search.
#pragma once

#include <string>
#include <string_view>

namespace tarnbeck::protocols {

// |text| with every character lower-cased by the Unicode case tables (U+0130 becomes "i̇", the
// full mapping). Invalid UTF-8 is first replaced by U+FFFD. Thread-safe.
std::string unicode_lower(std::string_view text);

}  // namespace tarnbeck::protocols
