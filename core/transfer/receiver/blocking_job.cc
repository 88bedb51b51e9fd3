/*
 * Rethrows a captured exception to read its message; anything not derived from std::exception
 * gives a fixed text.
 */
#include "core/transfer/receiver/blocking_job.h"

#include <stdexcept>

namespace tarnbeck::transfer {

std::string blocking_job_failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace tarnbeck::transfer
