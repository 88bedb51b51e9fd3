// OVERVIEW: the proof of a file that the receiver delivered for a folder-sync leg, and the
// recorder the agent installs to write it into that leg's snapshot. The receiver checks the leg
// (sync_leg.h) and hands each proof to the recorder on its blocking pool, after the file reached
// its final path; nobody waits for the recording or looks at its outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnbeck::transfer {

struct SyncProof {
  std::filesystem::path final_path;  // where the file was delivered
  std::string digest;                // BLAKE3 of the content, lower-case hex, as verified
  std::string leg_id;                // the receiving leg, checked against its pair
  std::string relative_path;         // the file's sync path within the leg
  std::uint64_t size = 0;            // bytes received
  bool operator==(const SyncProof&) const = default;
};

// Writes proofs into leg snapshots. Thread-safe; record() blocks on file work (the receiver calls
// it on its blocking pool) and reports failures through the log only.
class SyncProofRecorder {
 public:
  virtual ~SyncProofRecorder() = default;
  virtual void record(const SyncProof& proof) = 0;
};

}  // namespace tarnbeck::transfer
