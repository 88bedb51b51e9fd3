// OVERVIEW: progress of a share-link upload. Live progress goes to the cloud as a
// "share-link-progress" message at most once per 900 ms; durable progress as POST
// "/api/cloud-staging/{id}/agent/progress" {"uploadedBytes"} at most once per 5 s, and always
// for the full size. Every report also marks the attempt's stall watch.
//
//   ProgressGate                 the instant of the last report that passed (lockable, shared)
//   pass_progress_gate           900 ms gate (check and set)
//   pass_durable_gate            5 s gate; a full-size report always passes
//   report_durable_progress      durable gate, then a detached POST (failure: one debug line)
//   ShareLinkProgressContext    the progress callback of the upload paths
//
// Reports go out from detached tasks and never hold up the upload. Thread-safe: gates are locked
// only for their check-and-set.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/cloud/api_client.h"
#include "core/config/watchdog.h"
#include "core/signaling/sender.h"

namespace tarnbeck::sharelink {

inline constexpr std::chrono::milliseconds kProgressMessageGap{900};
inline constexpr std::chrono::seconds kDurableProgressGap{5};

class ProgressGate {
 public:
  // True when the gate is empty or |gap| has passed since its instant (an instant after |now|
  // counts as no time passed); the gate then holds |now|.
  bool pass(SteadyTime now, std::chrono::nanoseconds gap);
  // Sets the gate to |now| unconditionally.
  void set(SteadyTime now);

 private:
  std::mutex mu_;
  std::optional<SteadyTime> last_;
};
using ProgressGatePtr = std::shared_ptr<ProgressGate>;

bool pass_progress_gate(ProgressGate& gate, SteadyTime now);
// Below the total: passes once 5 whole seconds have passed; at or above it: always (and sets).
bool pass_durable_gate(ProgressGate& gate, SteadyTime now, std::uint64_t bytes,
                       std::uint64_t total);

// Passes the durable gate at the real clock's now and, if it passes, POSTs |bytes| from a
// detached task on |ex|.
void report_durable_progress(const boost::asio::any_io_executor& ex, const cloud::ApiClient& api,
                             ProgressGate& gate, std::string staging_id, std::uint64_t bytes,
                             std::uint64_t total);

// Queues one "share-link-progress" from a detached task on |ex|; a refused send is dropped.
void send_progress_message(const boost::asio::any_io_executor& ex,
                           std::shared_ptr<signaling::SignalingSender> sender,
                           std::string staging_id, std::uint64_t bytes, std::uint64_t total,
                           std::optional<std::uint64_t> files,
                           std::optional<std::uint64_t> total_files);

// The progress callback of one upload path: marks the watch on every call; when the 900 ms gate
// passes, a durable report (through its gate) and a live message. Copies share the gates.
struct ShareLinkProgressContext {
  boost::asio::any_io_executor ex;
  std::string staging_id;
  cloud::ApiClient api;
  std::shared_ptr<signaling::SignalingSender> sender;
  config::ProgressHandle clock;
  ProgressGatePtr progress_gate = std::make_shared<ProgressGate>();
  ProgressGatePtr durable_gate = std::make_shared<ProgressGate>();
  // Folder uploads pass file counts; single-file uploads do not.
  bool with_file_counts = false;

  void report_share_link_progress(std::uint64_t bytes, std::uint64_t total, std::uint64_t files = 0,
                                  std::uint64_t total_files = 0) const;
};

}  // namespace tarnbeck::sharelink
