// Pieces shared by the receiver's source files (internal).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/transfer_receiver.h"
#include "platform/positioned_file.h"

namespace tarnbeck::transfer {

// What Initiate gets from the dispatcher: the request's fields with the negotiated chunk plan.
struct TransferReceiver::InitiateArgs {
  std::optional<p2p::PeerId> requester;
  std::string transfer_id;
  std::string dest_share_id;
  std::string dest_path;
  std::string file_name;
  std::string checksum;
  std::optional<std::string> sender_public_key;
  std::optional<std::string> bundle_manifest;
  // The folders the bundle's entries lie in (bundle_folder_count), read before the Initiate runs.
  std::uint64_t bundle_folders = 0;
  std::optional<std::int64_t> mtime;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  bool supports_async_complete = false;
};

// Where an Initiate writes: the checked destination folder, the final path inside it, and the
// temporary file and sidecar names of the transfer.
struct TransferReceiver::InitiateTarget {
  ShareFolder folder;
  platform::ConfinedDir handle;  // |folder|, opened without following links
  std::filesystem::path dir;
  std::filesystem::path final_path;
  TempPaths paths;
};

// The outcome of completing a transfer: the final checksum, or the failure text.
struct TransferReceiver::CompleteOutcome {
  bool ok = false;
  std::string text;
};

namespace detail {

// The memory budget and disk share account of |peer|: its base58 id, or "" for requests
// without one.
std::string budget_account(const std::optional<p2p::PeerId>& peer);

// A success answer carrying |data|.
inline protocols::TransferResponse success_response(protocols::TransferResponseData data) {
  protocols::TransferResponse r;
  r.success = true;
  r.data = std::move(data);
  return r;
}

// A "ready" answer, resuming from |resume| when set.
inline protocols::TransferResponse ready(std::optional<std::uint32_t> resume) {
  protocols::TransferResponse r = success_response(protocols::TransferReady{true});
  r.resume_from_chunk = resume;
  return r;
}

// A refusal carrying |text|.
inline protocols::TransferResponse make_error_response(std::string text) {
  return protocols::transfer_error_response(std::move(text));
}

// The folder |dest_path| names beneath |share|, once the share's folder is still its own (a share
// stored as its folder's canonical path that now leads elsewhere receives nothing). File-system
// work: for the blocking pool. Logs a refusal. Errors: kInvalidInput "Invalid destination path:
// {reason}".
Result<std::filesystem::path> destination_dir_of(const p2p::LocalShare& share,
                                                 const std::string& dest_path);

// Opens the destination folder from the share root without following links, making each missing
// folder on the way. Logs a failure. Errors: kIo "Failed to create directory: {reason}" (the
// refusal text).
Result<platform::ConfinedDir> create_share_folder(const ShareFolder& folder);

// Opens the entry |name| of |dir| as a temporary file without following a link there. With
// kCreateNew whatever non-directory entry stands at the name (a stale file, a planted link) is
// removed first and the file is made anew, exclusively.
Result<platform::PositionedFile> open_temp_in(const platform::ConfinedDir& dir,
                                              std::string_view name,
                                              platform::PositionedFile::Mode mode);

// A "completed" record for |transfer_id| to |sink| (nothing without one), then a flush;
// outcomes are ignored.
boost::asio::awaitable<void> report_completed_to_sink(std::shared_ptr<ProgressSink> sink,
                                                      std::string transfer_id, std::uint64_t bytes,
                                                      std::uint32_t completed, std::uint32_t total);

}  // namespace detail

}  // namespace tarnbeck::transfer
