/*
 * umask() returns the mask it replaces, so one call both sets and saves; the destructor restores
 * it.
 */
#include "platform/creation_mask_for_testing.h"

#include <sys/stat.h>

namespace tarnbeck::platform {

CreationMaskForTesting::CreationMaskForTesting(unsigned mask)
    : previous_(::umask(static_cast<mode_t>(mask & 0777))) {}

CreationMaskForTesting::~CreationMaskForTesting() { ::umask(static_cast<mode_t>(previous_)); }

}  // namespace tarnbeck::platform
