// Fuzzes the framed readers of the browse, file-operation, download, command and folder-sync
// protocols: the first byte picks the reader and how many bytes each stream read hands over;
// whatever reads must write back to a frame that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/protocols/browse.h"
#include "core/protocols/command.h"
#include "core/protocols/download.h"
#include "core/protocols/file_ops.h"
#include "core/protocols/folder_sync.h"
#include "core/protocols/memory_stream_test_support.h"

namespace {

using namespace tarnbeck::protocols;

template <class T, class Read>
void check(const std::string& input, std::size_t max_read, Read read) {
  MemoryStream s(input, max_read);
  auto r = run_now(read(s));
  if (!r) return;
  std::string again = encode_frame(tarnbeck::codec::write(*r));
  MemoryStream s2(again);
  auto back = run_now(read(s2));
  if (!back || tarnbeck::codec::write(*back) != tarnbeck::codec::write(*r)) std::abort();
  (void)tarnbeck::codec::debug(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t max_read = (data[0] >> 4) + 1;
  switch (data[0] % 10) {
    case 0:
      check<BrowseRequest>(input, max_read, read_browse_request);
      break;
    case 1:
      check<BrowseResponse>(input, max_read, read_browse_response);
      break;
    case 2:
      check<FileOpsRequest>(input, max_read, read_file_ops_request);
      break;
    case 3:
      check<FileOpsResponse>(input, max_read, read_file_ops_response);
      break;
    case 4:
      check<DownloadRequest>(input, max_read, read_download_request);
      break;
    case 5:
      check<DownloadResponse>(input, max_read, read_download_response);
      break;
    case 6:
      check<CommandRequest>(input, max_read, read_command_request);
      break;
    case 7:
      check<CommandResponse>(input, max_read, read_command_response);
      break;
    case 8:
      check<FolderSyncRequest>(input, max_read, read_folder_sync_request);
      break;
    default:
      check<FolderSyncResponse>(input, max_read, read_folder_sync_response);
      break;
  }
  return 0;
}
