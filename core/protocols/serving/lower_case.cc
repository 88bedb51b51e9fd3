/*
 * Forwards to tarnbeck::unicode_lower; without the qualifier the call would recurse into itself.
 */
#include "core/protocols/serving/lower_case.h"

#include "core/base/unicode_text.h"

namespace tarnbeck::protocols {

std::string unicode_lower(std::string_view text) { return tarnbeck::unicode_lower(text); }

}  // namespace tarnbeck::protocols
