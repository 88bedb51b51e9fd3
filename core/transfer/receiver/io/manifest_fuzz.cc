// Fuzz target: the manifests a sender hands the receiver (a bundle's manifest, its entry list
// and sealing block, a direct pack's manifest) and the path check each entry passes before it
// is joined to a folder. What reads must write back to text that reads as the same value, and
// no path the check lets through may climb out of, or start above, the folder it is joined to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/protocols/transfer_records.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/receiver/io/bundle_entry_path.h"

namespace {

using namespace tarnbeck;
using namespace tarnbeck::transfer;

// The path check, and on success the properties the receiver relies on.
void check_path(std::string_view path) {
  if (!validate_bundle_entry_path(path)) return;
  if (path.empty() || path.find('\0') != std::string_view::npos) std::abort();
  if (path.front() == '/' || path.front() == '\\') std::abort();
  const bool letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
  if (path.size() >= 2 && letter && path[1] == ':') std::abort();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") std::abort();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

template <class T>
void round_trip(const T& value) {
  const std::string again = codec::write(value);
  auto back = codec::read<T>(again);
  if (!back || !(*back == value)) std::abort();
  (void)codec::debug(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto m = deserialize_bundle_manifest(text)) {
        round_trip(*m);
        for (const auto& f : m->files) check_path(f.path);
      }
      break;
    case 1:
      if (auto entries = read_bundle_entries(text)) {
        auto back = read_bundle_entries(write_bundle_entries(*entries));
        if (!back || *back != *entries) std::abort();
        for (const auto& e : *entries) check_path(e.path);
      }
      break;
    case 2:
      if (auto meta = deserialize_encryption_meta(text)) round_trip(*meta);
      (void)deserialize_option_encryption_meta(text);
      break;
    case 3:
      if (auto pack = protocols::read_pack_manifest(text)) {
        for (const auto& e : *pack) check_path(e.path);
      }
      break;
    default:
      check_path(text);
      break;
  }
  return 0;
}
