// OVERVIEW: a cloud send with attempts. send_items_with_retries starts one task per transfer
// that runs attempts of transfer::send_items until one succeeds, an error is terminal, or the
// send shows no progress within its stall window (SendAttempts); between attempts it reports
// "connecting", waits, and for a peer-to-peer send whose link to the target dropped asks the
// peer link to re-establish it. At the end it reports success ("completed", or "ready" for the
// object store) or the classified failure, deletes the sources of a peer-to-peer move, and
// removes the transfer's sender hash cache entry, sealing-key journal entry and pending-transfer
// journal entry, then its own registration.
//
// Every running send (and every object-store receipt) is registered under its transfer id in
// ActiveTransfers; a second send or receipt for an id that is still registered is refused, so
// two never run side by side. A send that waits between attempts is marked there as pausing. A
// cancel takes the handle out and aborts the task: an aborted send stops at its next wait and
// reports or cleans up nothing (the canceller cleans up).
//
// Log target "tarnbeck_agent::tasks".
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/notify.h"
#include "core/base/async/task.h"
#include "core/base/clock.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/transfer_task.h"
#include "core/config/env.h"
#include "core/tasks/send_item_list.h"
#include "core/transfer/backends/transfer_backend.h"
#include "core/transfer/common/progress_sink.h"
#include "core/transfer/sender/routine/send_types.h"

namespace tarnbeck::tasks {

// Transfer tasks being carried out (sends and object-store receipts), by transfer id.
struct ActiveTransfers {
  std::mutex mu;
  std::map<std::string, TaskHandle<void>> handles;  // guarded by mu
  // When each id last left |handles| through take_active_transfer (its task ended or was
  // cancelled): the dispatcher holds a transfer id for a while after that. Guarded by mu; the
  // dispatcher takes the entries out as it reads them.
  std::map<std::string, std::chrono::steady_clock::time_point> ended;
  // When set, each task started by start_active_transfer counts one here from its start until
  // it ends or is aborted (the agent's count of running transfers, which its status shows).
  std::shared_ptr<std::atomic<std::uint64_t>> running;
  // The sends that only wait between two attempts (PauseMark), by transfer id; guarded by mu.
  // |paused| rings whenever one starts waiting.
  std::set<std::string> pausing;
  Notify paused;
};

// Marks |transfer_id| as waiting between attempts for the mark's lifetime.
class PauseMark {
 public:
  PauseMark(ActiveTransfers& active, std::string transfer_id);
  ~PauseMark();
  PauseMark(const PauseMark&) = delete;
  PauseMark& operator=(const PauseMark&) = delete;

 private:
  ActiveTransfers& active_;
  std::string transfer_id_;
};

// True while the send of |transfer_id| waits between two attempts.
bool transfer_is_pausing(ActiveTransfers& active, const std::string& transfer_id);

// Returns once the send of |transfer_id| waits between two attempts (at once when it does).
// Ends early only when the awaiting coroutine is cancelled.
boost::asio::awaitable<void> until_pausing(ActiveTransfers& active, std::string transfer_id);

// True when |transfer_id| is registered and its task has not finished.
bool transfer_is_active(ActiveTransfers& active, const std::string& transfer_id);

// Registers |handle| under |transfer_id| unless a running task is registered there already
// (then false; the caller must not start a second one). A finished task's entry is replaced.
bool register_active_transfer(ActiveTransfers& active, const std::string& transfer_id,
                              TaskHandle<void> handle);

// Starts |task| (named |name|) on |ex| and registers it under |transfer_id|, unless a running
// task is registered there already (then false and nothing is started). The registration is
// made before the task can end, so a task that takes its own entry out at its end always finds
// it. The task counts in |active|.running while it runs.
bool start_active_transfer(const boost::asio::any_io_executor& ex, ActiveTransfers& active,
                           const std::string& transfer_id, boost::asio::awaitable<void> task,
                           std::string name);

// Takes the handle of |transfer_id| out of |active|; none when there is none.
std::optional<TaskHandle<void>> take_active_transfer(ActiveTransfers& active,
                                                     const std::string& transfer_id);

// Reaching the target peer again between attempts of a peer-to-peer send.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  virtual boost::asio::awaitable<bool> is_connected(std::string peer_id) = 0;
  // Closes the connections to the peer: one a request timed out or broke on may be dead (a
  // restarted peer), and a peer that still looks connected is never dialled again.
  virtual boost::asio::awaitable<void> close_connections(std::string peer_id) = 0;
  // Errors: the failure's text.
  virtual boost::asio::awaitable<Result<void>> connect_peer(std::string peer_id,
                                                            std::string endpoint_id,
                                                            std::vector<std::string> addrs) = 0;
};

// The waits between attempts; tests step a manual clock instead of sleeping.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

struct CloudSendContext {
  cloud::ApiClient client;
  std::filesystem::path config_dir;
  std::shared_ptr<ActiveTransfers> active;
  // The cloud's progress (a TeeProgress of the throttled reporter and the shared cache).
  std::shared_ptr<transfer::ProgressSink> progress;
  std::shared_ptr<transfer::SharedProgress> shared_progress;
  std::shared_ptr<transfer::DataChannelLauncher> data_channel_launcher;
  std::shared_ptr<BlockingPool> pool;
  // Present for a peer-to-peer send with re-coordination; none for the object store.
  std::shared_ptr<PeerLink> peers;
  const Clock* clock = &real_clock();
  Sleeper sleep;  // empty: a steady timer
  config::EnvLookup env = config::process_env();
  // The source share's reader (p2p::LocalShare::reader): only what it could read is sent.
  // Null: the agent's own rights.
  Reader reader = nullptr;
};

// The cloud's progress sink of one side of a transfer (|side|: "sender" or "receiver"): a
// ThrottledProgress reporting through |reporter|, with no transfer throttled yet.
std::shared_ptr<transfer::ThrottledProgress> new_throttled_progress(
    std::shared_ptr<transfer::ProgressReporter> reporter, std::string side);
// new_throttled_progress with side "sender".
std::shared_ptr<transfer::ThrottledProgress> new_sender_progress(
    std::shared_ptr<transfer::ProgressReporter> reporter);

// Starts the send of |task| from |share_root| on |backend| as a task of its own registered in
// ctx.active, and returns at once. False (nothing started, "[Signaling] Skipping already-active
// transfer: {}" logged) when a task for the same transfer id is still registered.
bool send_items_with_retries(const boost::asio::any_io_executor& ex,
                             std::shared_ptr<transfer::TransferBackend> backend,
                             cloud::TransferTask task, std::filesystem::path share_root,
                             CloudSendContext ctx);

// The clean-up a send does at its end, and a cancel in its place: the sender hash cache entry,
// the sealing-key journal entry and the pending-transfer journal entry of |transfer_id|.
void remove_transfer_leftovers(const std::filesystem::path& config_dir,
                               const std::string& transfer_id);

}  // namespace tarnbeck::tasks
