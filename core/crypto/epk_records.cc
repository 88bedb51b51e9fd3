/*
 * Writes the fixed redaction marker; the signature parameter stays unnamed because its value is
 * never read.
 */
#include "core/crypto/epk_records.h"

#include "core/base/redact.h"

namespace tarnbeck::crypto {

void debug_signature(codec::DebugWriter& d, const std::string&) { d.string(kRedacted); }

}  // namespace tarnbeck::crypto
