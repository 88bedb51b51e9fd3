// OVERVIEW: the progress sidecar, a small JSON file beside the temporary file that records which
// chunks are on disk, so an interrupted transfer resumes at its first missing chunk.
//
// Written compactly, keys in this order:
//   {"transfer_id":"t1","file_name":"a.bin","file_size":10,"chunk_size":4,"total_chunks":3,
//    "expected_checksum":"…","received_chunks":[true,false,true]}
// Read strictly: keys in any order, unknown keys ignored, a repeated or missing key or a value of
// the wrong type refuses the record; the positional array of the seven values is accepted too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/transfer/receiver/io/receive_file.h"
#include "platform/confined_dir.h"

namespace tarnbeck::transfer {

struct TransferProgressData {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::string expected_checksum;
  std::vector<bool> received_chunks;
  bool operator==(const TransferProgressData&) const = default;
};

// The compact file form of |record| (the keys in the order above).
std::string write_transfer_progress(const TransferProgressData& record);

// A save hands its text to the file in pieces of about this many bytes, reading the flags as it
// goes, so a table of millions of chunks is never held as text (or as a JSON value) at once.
inline constexpr std::uint64_t kProgressPieceBytes = 65536;

// What the record of a transfer takes: |most_bytes|, its longest text (no chunk received), and
// |encoding_bytes|, the most text a save holds at once (the head and one piece).
struct ProgressRecordSize {
  std::uint64_t most_bytes = 0;
  std::uint64_t encoding_bytes = 0;
};
ProgressRecordSize progress_record_size(std::string_view transfer_id, std::string_view file_name,
                                        std::uint64_t file_size, std::uint32_t chunk_size,
                                        std::uint32_t total_chunks,
                                        std::string_view expected_checksum);

// Calls |hook| at the start of every sidecar save (on the saving thread, under the state's
// sidecar lock), so a test can hold a save at work; an empty hook removes it.
void set_progress_save_hook_for_testing(std::function<void(const ReceiveFile&)> hook);

// The record of |state| now: its ids, geometry, expected checksum and one boolean per flag
// (recorded -> true). Flags are read one by one while jobs may set others, so the record may lag
// behind but never shows a chunk as received that is not.
TransferProgressData snapshot_transfer_progress(const ReceiveFile& state);

// Writes the record of |state| (as snapshot_transfer_progress reads it, flag by flag while the
// text is written in pieces) to state.progress_path, replacing the old sidecar in one step (a
// reader sees the old or the new record, never a torn one). Saves of one state are serialised;
// a state dropped with its files (|discarded|) saves nothing, and a save it was dropped during
// removes what it wrote. With a share folder in |state| the write goes through that folder opened
// without following links, so a folder swapped for a link fails the save. Errors: kIo /
// kPermission / kNotFound from the write (or from opening the folder).
Result<void> save_transfer_progress(ReceiveFile& state);

// For the receiver's once-a-second pass: saves the sidecar when chunks were recorded since the
// last claimed save (at least progress_save_floor of them) and some are still missing (a burst of
// chunks that ends between two saves is then on record within a second, not only at the next
// chunk), claiming the save as progress_save_due does. The check and the save hold the state's
// sidecar lock, which the removal of a delivered transfer's sidecar holds too, so a delivered
// transfer never gets its sidecar back. Returns whether it saved; errors as save_transfer_progress.
Result<bool> save_unsaved_progress(ReceiveFile& state, std::chrono::steady_clock::time_point now =
                                                           std::chrono::steady_clock::now());

// The most chunks a transfer may have for save_recorded_chunk to rewrite its sidecar after every
// newly recorded chunk: the record is then at most about 24 KiB, so following each chunk costs
// a bounded write however many chunks there are. Larger transfers keep to progress_save_due.
inline constexpr std::uint32_t kProgressFollowChunks = 4096;

// For a chunk just recorded (|count|: received_count read after recording it) whose recording
// did not call for a save by progress_save_due: when the transfer has at most
// kProgressFollowChunks chunks, puts the chunk on record by replacing the sidecar in one step
// without flushing it to the device, so a killed receiver loses at most the chunks being
// written at that moment (after a power loss the sidecar may hold an older record, or none to
// read, and the transfer then starts over).
// Nothing is written when a save since the chunk was recorded already holds it (of many jobs
// waiting on the sidecar lock, the first one saves for all), when every chunk is recorded (the
// last chunk's save is durable, and a delivered transfer's sidecar stays removed), or without
// a sidecar path. Holds the state's sidecar lock. Returns whether it saved; errors as
// save_transfer_progress.
Result<bool> save_recorded_chunk(ReceiveFile& state, std::uint32_t count);

// Bytes recorded since the last save after which a chunk calls for a save whatever its index:
// 256 MiB, so large chunks do not lose a long stretch of progress.
inline constexpr std::uint64_t kProgressSaveBytes = 268'435'456;

// The time after which a newly recorded chunk calls for a save whatever its index or size: a
// receiver that stops loses at most about this much of what it was sent.
inline constexpr std::chrono::milliseconds kProgressSaveInterval{1000};

// The data a transfer records between two saves of its whole sidecar at least (the last chunk's
// save aside): for a table past kProgressFollowChunks, as many bytes as its record may hold (6 a
// chunk), so a trickle of chunks into a table of millions never turns each chunk into a write
// of the whole table; none for smaller tables, whose record is smaller than one chunk.
std::uint64_t progress_save_floor(const ReceiveFile& state);

// Whether recording chunk |index| (just done, bytes_done already raised) calls for a sidecar
// save: the last missing chunk, or, once progress_save_floor was recorded since the last save
// was claimed, every 100th index, kProgressSaveBytes recorded since then, or
// kProgressSaveInterval passed since then (|now|, steady clock). A true
// answer claims the save (bytes_at_last_save moves up to bytes_done, the save time to |now|),
// so of several jobs that pass a mark together only one saves for it.
bool progress_save_due(
    ReceiveFile& state, std::uint32_t index,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The most text of a record in another form than the writer's (keys in another order, white
// space, the positional array) that is read: such a record is read as a JSON value, which costs
// many times its text. Records in the writer's form are read flag by flag, whatever their size.
inline constexpr std::size_t kProgressLooseBytes = 1024 * 1024;

// The sidecar at |path|, or none when it is missing, unreadable, does not parse, is in another
// form than the writer's and longer than kProgressLooseBytes, or its received_chunks does not
// hold exactly total_chunks elements. Never logs.
std::optional<TransferProgressData> load_transfer_progress(const std::filesystem::path& path);
// The same for the entry |name| of |dir|; a link or anything but a regular file there, or a file
// of more than |max_bytes| (read no further), reads as none. The text is held once, at the size
// the file had when opened (a file that grows meanwhile reads as none).
std::optional<TransferProgressData> load_transfer_progress_in(const platform::ConfinedDir& dir,
                                                              std::string_view name,
                                                              std::uint64_t max_bytes = UINT64_MAX);

// What a JSON value may cost for each byte of its text, at most (nested empty arrays and
// objects cost the most).
inline constexpr std::uint64_t kProgressValueCost = 32;

// Asked before a read takes |bytes| more memory; an error stops the read.
using ProgressReadHold = std::function<Result<void>(std::uint64_t bytes)>;

// load_transfer_progress_in, asking |hold| before each part of what the read holds: the text
// with the read buffer and the flags (a bit each) once the file's size is known, then what
// parsing a JSON value costs (kProgressValueCost a byte of the written record's head, or of a
// whole record in another form). Errors: those of |hold|, which end the read.
Result<std::optional<TransferProgressData>> load_transfer_progress_held(
    const platform::ConfinedDir& dir, std::string_view name, std::uint64_t max_bytes,
    const ProgressReadHold& hold);

// Calls |hook| with the entry's name once load_transfer_progress_held has read the text of a
// record (on the reading thread, holding it), so a test can hold a read at work; an empty hook
// removes it.
void set_progress_load_hook_for_testing(std::function<void(std::string_view)> hook);

// What a usable record means for a resume.
struct ResumePoint {
  std::uint32_t received = 0;       // chunks already on disk
  std::uint32_t first_missing = 0;  // first chunk to ask for (total_chunks when none is missing)
  std::uint64_t bytes_missing = 0;  // file_size - min(file_size, chunk_size * received)
};

// The resume point of |record| for a request of (|transfer_id|, |total_chunks|, |chunk_size|,
// |file_size|), or none when the record belongs to another transfer id (byte for byte) or
// another chunk geometry. File size, name and checksum are not compared: the bytes still
// missing are those of the requested size, which is the size the file is received at.
std::optional<ResumePoint> resume_point_for(const TransferProgressData& record,
                                            std::string_view transfer_id,
                                            std::uint32_t total_chunks, std::uint32_t chunk_size,
                                            std::uint64_t file_size);

// What a usable record gives a resumed receive: its resume point and its chunk table, a flag a
// chunk with those on record set (kChunkRecorded). Built in one pass over the record's flags
// (on the blocking pool for a record read from the disk: a table of millions of chunks takes a
// while to build).
struct ResumedChunks {
  ResumePoint point;
  ChunkFlags flags;
};

// The resumed chunks of |record| for a request of (|transfer_id|, |total_chunks|,
// |chunk_size|, |file_size|), or none when resume_point_for gives none. Calls the hook of
// set_resumed_chunks_hook_for_testing with |transfer_id| once the table is built.
std::optional<ResumedChunks> resumed_chunks_for(const TransferProgressData& record,
                                                std::string_view transfer_id,
                                                std::uint32_t total_chunks,
                                                std::uint32_t chunk_size, std::uint64_t file_size);

// Calls |hook| with the transfer id once resumed_chunks_for has built a table (on the building
// thread), so a test can hold a resume at work; an empty hook removes it.
void set_resumed_chunks_hook_for_testing(std::function<void(std::string_view)> hook);

}  // namespace tarnbeck::transfer
