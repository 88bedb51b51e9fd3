// OVERVIEW: the transfer protocol's codec and its shared state.
//
// Request frame (byte-exact):
//   1 byte   payload flag: 1 for Chunk, InitiateWithData and Delta (also with empty data), else
//            0; a reader takes every value other than 1 as "no payload section"
//   4 bytes  JSON length N, big-endian, at most 16,777,216 ("JSON metadata too large")
//   N bytes  the request's compact JSON
//   4 bytes  payload length L, big-endian, at most 134,283,264 ("Chunk data too large") }
//   L bytes  the payload                                                        } flag 1 only
// A payload read for a variant without bytes is read and dropped. The JSON is parsed before the
// payload length is read; a refused JSON ends the read there.
// Response: the plain frame (frame.h) of a TransferResponse, read up to 1,048,576 bytes
// ("Response too large").
//
// TransferHooks holds the per-transfer send-progress hooks and the sync receive reporter:
// while an InitiateWithData or Delta payload is written (read) in pieces of 4,194,304 bytes, the
// hook (reporter) is told the bytes written (read) so far after each piece; an empty payload
// causes no call. Both are looked up once per request under the state's lock and called
// without it, from the exchange's task: they must be safe to call from several exchanges at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/peer/peer_id.h"
#include "core/protocols/byte_stream.h"
#include "core/protocols/frame.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::protocols {

inline constexpr std::uint32_t kTransferJsonLimit = 16777216;
inline constexpr std::uint32_t kTransferPayloadLimit = 134283264;
inline constexpr FrameLimit kTransferResponseLimit{1048576, "Response too large"};
inline constexpr std::size_t kProgressPieceSize = 4194304;
// A request whose payload is at most this long is handed to the stream in one write.
inline constexpr std::size_t kWholeRequestWriteMax = 262144;

// Told the payload bytes written so far.
using SendProgressHook = std::function<void(std::uint64_t written)>;

// Handed to the sync reporter while the payload of a sync leg arrives.
struct SyncReceiveProgress {
  std::string transfer_id;
  SyncTransferContext sync_context;
  // "fileSize" of an InitiateWithData, "newFileSize" of a Delta.
  std::uint64_t file_size = 0;
  std::uint64_t payload_size = 0;
  std::uint64_t payload_received = 0;
};
using SyncReceiveReporter = std::function<void(const SyncReceiveProgress&)>;

// What take_sync_receive_reporter hands out: the progress record's fixed fields and the
// reporter.
struct SyncReceiveHook {
  std::string transfer_id;
  SyncTransferContext sync_context;
  std::uint64_t file_size = 0;
  std::shared_ptr<const SyncReceiveReporter> reporter;
};

class TransferHooks : public std::enable_shared_from_this<TransferHooks> {
 public:
  // Removes its hook when destroyed (unless another hook has replaced it meanwhile).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept = default;
    Registration& operator=(Registration&& o) noexcept {
      release();
      state_ = std::move(o.state_);
      transfer_id_ = std::move(o.transfer_id_);
      hook_ = std::move(o.hook_);
      return *this;
    }
    ~Registration() { release(); }
    void release();

   private:
    friend class TransferHooks;
    std::weak_ptr<TransferHooks> state_;
    std::string transfer_id_;
    std::shared_ptr<const SendProgressHook> hook_;
  };

  static std::shared_ptr<TransferHooks> create() { return std::make_shared<TransferHooks>(); }

  // Registers |hook| for |transfer_id| (exact byte match), replacing an earlier one.
  [[nodiscard]] Registration register_transfer_progress_hook(std::string transfer_id,
                                                             SendProgressHook hook);
  // Installs or replaces the reporter; null removes it.
  void set_sync_reporter(SyncReceiveReporter reporter);

  // For InitiateWithData and Delta only: the hook registered under the request's transfer id.
  std::shared_ptr<const SendProgressHook> find_send_progress_hook(
      const TransferRequest& request) const;
  // For InitiateWithData and Delta with a sync context only, and only with a reporter set.
  std::optional<SyncReceiveHook> take_sync_receive_reporter(const TransferRequest& request) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const SendProgressHook>, std::less<>>
      transfer_progress_hooks_;
  std::shared_ptr<const SyncReceiveReporter> sync_reporter_;
};

// The hook look-ups as the transfer codec's writer and reader name them: the write-progress
// callback registered for an InitiateWithData or Delta request's transfer id (null for any
// other request or id), and the sync receive hook of such a request that carries a sync
// context while a reporter is set (none otherwise).
inline std::shared_ptr<const SendProgressHook> write_progress_callback(
    const TransferHooks& hooks, const TransferRequest& request) {
  return hooks.find_send_progress_hook(request);
}
inline std::optional<SyncReceiveHook> sync_receive_hook(const TransferHooks& hooks,
                                                        const TransferRequest& request) {
  return hooks.take_sync_receive_reporter(request);
}

// The request's frame as bytes (flag, JSON length, JSON, and for payload variants the payload
// length and payload).
std::string encode_transfer_request(const TransferRequest& request);

// Decides, once a request's JSON has been read and before its payload is, whether |peer| may
// send that payload: nothing admits it, a text refuses it.
using TransferPayloadCheck =
    std::function<std::optional<std::string>(const p2p::PeerId& peer, const TransferRequest&)>;

// Reads one request with its payload. |state| may be null (no reporter). The JSON and the
// payload buffers grow as their bytes arrive, never to the announced length up front. With
// |check| (and |peer|, the sender), a request with a payload section is first put to |check|; a
// refusal ends the read before the payload length with Errc::kPermission and the refusal text
// as its message.
asio::awaitable<Result<TransferRequest>> read_transfer_request(
    ByteStream& s, const TransferHooks* state, const p2p::PeerId* peer = nullptr,
    const TransferPayloadCheck* check = nullptr);
// Writes one request, then flushes. |state| may be null (no hooks).
asio::awaitable<Result<void>> write_transfer_request(ByteStream& s, const TransferRequest& request,
                                                     const TransferHooks* state);
asio::awaitable<Result<TransferResponse>> read_transfer_response(ByteStream& s);
asio::awaitable<Result<void>> write_transfer_response(ByteStream& s,
                                                      const TransferResponse& response);

}  // namespace tarnbeck::protocols
