/*
 * Streams a file through one fixed buffer into a BLAKE3 hasher until a read returns zero bytes, so
 * memory use does not grow with the file.
 */
#include "core/sync/files/file_checksum.h"

#include <span>

#include "core/base/blake3_hasher.h"
#include "platform/file_reader.h"

namespace tarnbeck::sync {

Result<std::string> blake3_file_hex(const std::filesystem::path& path) {
  EP_ASSIGN_OR_RETURN(platform::FileReader reader, platform::FileReader::open(path));
  platform::AlignedBytes buffer = platform::allocate_aligned_zeroed(kChecksumBufferBytes);
  Blake3Hasher hasher;
  for (;;) {
    EP_ASSIGN_OR_RETURN(std::size_t n,
                        reader.read(std::span<std::uint8_t>(buffer.get(), kChecksumBufferBytes)));
    if (n == 0) break;
    // A read may fill just part of the buffer; hashing beyond n would mix in leftovers of an
    // earlier read.
    hasher.update(std::span<const std::uint8_t>(buffer.get(), n));
  }
  return blake3_hex(hasher.finalize());
}

}  // namespace tarnbeck::sync
