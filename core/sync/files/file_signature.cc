/*
 * Reads a whole file into memory, runs a librsync signature job over it and returns the collected
 * output as base64.
 */
#include "core/sync/files/file_signature.h"

#include <librsync.h>

#include <vector>

#include "core/base/base64.h"
#include "core/base/utf8.h"
#include "platform/files.h"

namespace tarnbeck::sync {

Result<std::string> delta_signature_of_file(const std::filesystem::path& path,
                                            std::size_t block_len) {
  Result<std::string> content = platform::read_file(path);
  if (!content) {
    return Error(content.error().code, "Failed to read file: " + utf8_lossy(path.native()),
                 content.error().cause);
  }
  rs_job_t* job = rs_sig_begin(block_len, kSyncSignatureStrongLen, RS_BLAKE2_SIG_MAGIC);
  if (job == nullptr) return Error(Errc::kInternal, "signature job could not be created");
  std::string out;
  std::vector<char> piece(64 * 1024);
  rs_buffers_t buffers{};
  buffers.next_in = content->data();
  buffers.avail_in = content->size();
  // All input is already in place, so its end is declared up front; otherwise the job would wait
  // for more.
  buffers.eof_in = 1;
  rs_result result;
  do {
    buffers.next_out = piece.data();
    buffers.avail_out = piece.size();
    result = rs_job_iter(job, &buffers);
    // avail_out is the space left unused: with 65,500 of 65,536 bytes left, 36 are appended.
    out.append(piece.data(), piece.size() - buffers.avail_out);
  } while (result == RS_BLOCKED);
  // Freed before the result is checked, so the error return releases the job too.
  rs_job_free(job);
  if (result != RS_DONE) {
    return Error(Errc::kInternal, std::string("signature failed: ") + rs_strerror(result));
  }
  return base64_encode(out);
}

}  // namespace tarnbeck::sync
