// OVERVIEW: wording of storage failures, so a full disk or a read-only file system is visible to
// the sender and the user from the text alone.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.h"

namespace tarnbeck::transfer {

// "[disk_full] <message>: <error>" for ENOSPC and EDQUOT, "[read_only_fs] <message>: <error>"
// for EROFS, else "<message>: <error>". |error| is printed as its system text.
std::string tag_storage_error(std::string_view message, std::error_code error);
// The same with an Error from the platform layer: its |cause| decides the tag, its message is
// the printed error text.
std::string tag_storage_error(std::string_view message, const Error& error);

// Whether |error| says the volume is full (ENOSPC, EDQUOT) or read only (EROFS): what no retry of
// the same write mends.
bool is_storage_exhausted(std::error_code error);

}  // namespace tarnbeck::transfer
