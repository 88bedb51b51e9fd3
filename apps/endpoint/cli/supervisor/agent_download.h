// OVERVIEW: the agent's builds from the download host into the update slots: the signed
// manifest "binaries.json" (refused without a valid signature), and the verified download of one
// build into a slot, with installation and activation.
//
//   AgentSlots slots = open_agent_slots(root, api_url);
//   auto manifest = fetch_agent_manifest(slots);          // signature checked first
//   download_agent_to_slot(manifest->build, slots, build, std::nullopt, true, err);
//
// A download goes to an exclusive owner-only ".download-…" file in the slot directory, is
// checked (size while it arrives, size and SHA-256 at the end, the rejected list) and only then
// unpacked into the slot; every failing path removes the temporary file.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/endpoint/cli/executor/status_command.h"
#include "core/base/result.h"
#include "core/cloud/http_client.h"
#include "core/updater/manifest.h"
#include "core/updater/slots.h"

namespace tarnbeck::cli {

struct AgentSlots {
  std::filesystem::path root;
  std::string download_base;  // without trailing "/"
  std::string public_key;     // Minisign key line of the agent release signatures
  std::shared_ptr<cloud::HttpClient> client;
  std::string client_error;  // without a client: why it could not be made
};

// The release key built into this program.
std::string_view builtin_agent_release_key();

// |api_url|'s download host; a 15-second connect limit, no overall limit.
AgentSlots open_agent_slots(std::filesystem::path root, std::string_view api_url);

// GETs |url| and |signature_url| (30 s each) and returns the body of |url| (a leading byte-order
// mark removed) once its Minisign signature by |public_key| checks out. |what| names the
// document in the errors: the client's (kUnavailable when no answer came, kIo when its body
// broke off), "Failed to fetch {what}: HTTP {}"
// (kProtocol), "Refusing {what}: <why>" (kPermission; signature missing, malformed, of another
// key or not matching).
Result<std::string> fetch_signed_manifest(const std::shared_ptr<cloud::HttpClient>& client,
                                          const std::string& url, const std::string& signature_url,
                                          std::string_view public_key, std::string_view what);

// Errors: the transport's, "Failed to fetch agent manifest: HTTP {}", "Refusing agent manifest:
// <why>" (signature missing, malformed, of another key or not matching) and the reader's.
Result<updater::UpdateManifest> fetch_agent_manifest(const AgentSlots& slots);

// Lets the owner of a job that runs on another thread cut off the job's writes to the slots:
// each write step of the job asks for a pass first and holds it while it writes. Once close()
// has returned, the step that held a pass has ended and no step gets one any more.
class WriteGate {
 public:
  // Held while the gate is open; an empty lock (false) once it is closed.
  std::unique_lock<std::mutex> pass();
  // Waits for the step holding a pass, if any, then refuses every later one.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

// The verified temporary file (the caller removes it). No temporary file is left on error.
// With |gate|, every write asks it for a pass; once it is closed the download stops at its next
// piece (or within about a second while the body is slow to come) with kCancelled "agent
// download abandoned".
Result<std::filesystem::path> download_agent_binary(const AgentSlots& slots,
                                                    const std::string& address,
                                                    const updater::PlatformBuild& build,
                                                    std::string_view label, updater::Slot slot,
                                                    WriteGate* gate = nullptr);

// Download, check, unpack into |slot| (none: slot-a when both are empty, else the inactive one),
// activate, fresh update state; then the rejected list is emptied (|clear_rejected|) or loses
// the installed program's hash. Progress lines go to |err|. With |gate|, each write asks it for
// a pass: once it is closed the installation ends at its next wait with kCancelled and changes
// nothing more (an unpacking and activation already begun end first).
Result<void> download_agent_to_slot(std::string_view label, const AgentSlots& slots,
                                    const updater::PlatformBuild& build,
                                    std::optional<updater::Slot> slot, bool clear_rejected,
                                    const TextSink& err, WriteGate* gate = nullptr);

// ".download-1_2_3_7-812.tmp": every character of |label| that is not an ASCII letter or digit
// as "_", then the process id.
std::string download_temp_name(std::string_view label, std::uint32_t pid);
// A temporary download's name (left over ones are removed before the next download).
bool is_temp_download_name(std::string_view name);

}  // namespace tarnbeck::cli
