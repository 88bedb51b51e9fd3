/*
 * Moves transfer requests and responses over a ByteStream and keeps the table of callbacks that
 * follow their payloads. The writer and the reader walk the same order: flag, JSON length, JSON,
 * then for payload variants a second length and the bytes, which the reader puts into the parsed
 * request last. Each looks its callback up in TransferHooks under the mutex and then holds its own
 * shared_ptr, so replacing or removing an entry meanwhile cannot destroy a callback in use.
 */
#include "core/protocols/transfer_codec.h"

#include <algorithm>
#include <array>

namespace tarnbeck::protocols {
namespace {

// Borrows from the request it was made from: both pointers aim at members of that request, so a
// leg must not outlive it.
struct SyncLeg {
  const std::string* transfer_id;
  const std::optional<SyncTransferContext>* context;
  std::uint64_t file_size;
};

// InitiateWithData and Delta: the fields the progress hooks use.
std::optional<SyncLeg> sync_leg(const TransferRequest& request) {
  const auto& v = static_cast<const TransferRequest::variant&>(request);
  if (const auto* i = std::get_if<TransferInitiateWithData>(&v)) {
    return SyncLeg{&i->transfer_id, &i->sync_context, i->file_size};
  }
  if (const auto* d = std::get_if<TransferDelta>(&v)) {
    return SyncLeg{&d->transfer_id, &d->sync_context, d->new_file_size};
  }
  // A Chunk ends here too: it carries bytes but has no leg, so its payload is written and read
  // without progress calls.
  return std::nullopt;
}

}  // namespace

void TransferHooks::Registration::release() {
  // The locked pointer keeps the table alive during the erase. It is declared before the lock
  // guard, so the mutex is unlocked before this reference is dropped. Clearing state_ makes a
  // second release a no-op.
  auto state = state_.lock();
  state_.reset();
  if (!state || !hook_) return;
  std::lock_guard<std::mutex> lock(state->mu_);
  auto it = state->transfer_progress_hooks_.find(transfer_id_);
  // Compares pointers, not ids alone: if hook A and then hook B were registered for "t1", A's
  // guard finds B here and leaves it in place.
  if (it != state->transfer_progress_hooks_.end() && it->second == hook_)
    state->transfer_progress_hooks_.erase(it);
  hook_.reset();
}

TransferHooks::Registration TransferHooks::register_transfer_progress_hook(std::string transfer_id,
                                                                           SendProgressHook hook) {
  // The map and the guard share this one object, and its address identifies the registration.
  // Registering an equal callable again still gives a different pointer.
  auto shared = std::make_shared<const SendProgressHook>(std::move(hook));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies the id, because the guard takes the original below.
    transfer_progress_hooks_.insert_or_assign(transfer_id, shared);
  }
  Registration reg;
  // The state is owned by a shared_ptr (create()); a state on the stack gets a guard that
  // leaves the entry in place.
  reg.state_ = weak_from_this();
  reg.transfer_id_ = std::move(transfer_id);
  reg.hook_ = std::move(shared);
  return reg;
}

void TransferHooks::set_sync_reporter(SyncReceiveReporter reporter) {
  std::shared_ptr<const SyncReceiveReporter> next;
  // An empty function leaves next null, which the look-up treats as "no reporter". The allocation
  // happens before the lock is taken.
  if (reporter) next = std::make_shared<const SyncReceiveReporter>(std::move(reporter));
  std::lock_guard<std::mutex> lock(mu_);
  sync_reporter_ = std::move(next);
}

std::shared_ptr<const SendProgressHook> TransferHooks::find_send_progress_hook(
    const TransferRequest& request) const {
  auto leg = sync_leg(request);
  if (!leg) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = transfer_progress_hooks_.find(*leg->transfer_id);
  return it == transfer_progress_hooks_.end() ? nullptr : it->second;
}

// The reporter stays installed: only the shared_ptr is copied, so later requests get it as well.
std::optional<SyncReceiveHook> TransferHooks::take_sync_receive_reporter(
    const TransferRequest& request) const {
  auto leg = sync_leg(request);
  if (!leg || !leg->context->has_value()) return std::nullopt;
  std::shared_ptr<const SyncReceiveReporter> reporter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reporter = sync_reporter_;
  }
  if (!reporter) return std::nullopt;
  // Copies the id and the context out of the request, so the hook stays valid after the request is
  // moved or destroyed.
  return SyncReceiveHook{*leg->transfer_id, **leg->context, leg->file_size, std::move(reporter)};
}

std::string encode_transfer_request(const TransferRequest& request) {
  const bool payload = carries_payload(request);
  std::string json = codec::write(request);
  std::string out;
  const Bytes* data = payload_of(request);
  // Nine is the flag byte plus two 4-byte lengths: 100 bytes of JSON with a 20-byte payload make a
  // frame of 129 bytes. Without a payload, four reserved bytes stay unused.
  out.reserve(9 + json.size() + (data ? data->size() : 0));
  out += static_cast<char>(payload ? 1 : 0);
  append_u32_be(out, static_cast<std::uint32_t>(json.size()));
  out += json;
  if (payload) {
    append_u32_be(out, static_cast<std::uint32_t>(data->size()));
    out.append(reinterpret_cast<const char*>(data->data()), data->size());
  }
  return out;
}

asio::awaitable<Result<TransferRequest>> read_transfer_request(ByteStream& s,
                                                               const TransferHooks* state,
                                                               const p2p::PeerId* peer,
                                                               const TransferPayloadCheck* check) {
  std::array<std::uint8_t, 1> flag{};
  auto r = co_await read_exact(s, flag);
  if (!r) co_return std::move(r).error();
  auto n = co_await read_u32_be(s);
  if (!n) co_return std::move(n).error();
  // Checked before any JSON byte is read; a length of exactly the limit still passes.
  if (*n > kTransferJsonLimit) co_return invalid_data("JSON metadata too large");
  std::string json;
  r = co_await read_growing(s, *n, json);
  if (!r) co_return std::move(r).error();
  auto request = parse_transfer_request(json);
  if (!request) co_return invalid_data(std::move(request).error().message);
  // Flag 0 on a Chunk returns it with empty data, and the check below is not asked.
  if (flag[0] != 1) co_return std::move(*request);

  // The payload is read only for a sender the check admits.
  if (check != nullptr && *check && peer != nullptr) {
    if (auto refusal = (*check)(*peer, *request)) {
      // The payload length and bytes are still unread at this point, so the stream is not at the
      // start of a new frame.
      co_return Error(Errc::kPermission, std::move(*refusal));
    }
  }
  auto len = co_await read_u32_be(s);
  if (!len) co_return std::move(len).error();
  if (*len > kTransferPayloadLimit) co_return invalid_data("Chunk data too large");
  Bytes data;
  std::optional<SyncReceiveHook> hook;
  // Possible only after the JSON is parsed, since the transfer id and the sync context come from
  // it.
  if (state != nullptr) hook = state->take_sync_receive_reporter(*request);
  if (hook && *len > 0) {
    SyncReceiveProgress progress{hook->transfer_id, hook->sync_context, hook->file_size, *len, 0};
    std::size_t got = 0;
    while (got < *len) {
      // A payload of 10,000,000 bytes arrives as 4,194,304, 4,194,304 and 1,611,392 bytes,
      // reported as 4,194,304, 8,388,608 and 10,000,000. The loop relies on read_growing adding
      // each piece to the end of data.
      std::size_t piece = std::min<std::size_t>(kProgressPieceSize, *len - got);
      r = co_await read_growing(s, piece, data);
      if (!r) co_return std::move(r).error();
      got += piece;
      progress.payload_received = got;
      (*hook->reporter)(progress);
    }
  } else {
    r = co_await read_growing(s, *len, data);
    if (!r) co_return std::move(r).error();
  }
  if (Bytes* target = payload_of(*request)) *target = std::move(data);
  co_return std::move(*request);
}

asio::awaitable<Result<void>> write_transfer_request(ByteStream& s, const TransferRequest& request,
                                                     const TransferHooks* state) {
  const bool payload = carries_payload(request);
  std::string head;
  head.reserve(128);
  head += static_cast<char>(payload ? 1 : 0);
  // Holds the place of the JSON length, which is known only once the JSON has been written behind
  // it.
  append_u32_be(head, 0);
  codec::append(head, request);
  // Five is the flag plus the length field. With 300 bytes of JSON, head has 305 bytes and bytes 1
  // to 4 become 00 00 01 2C.
  const std::size_t json_size = head.size() - 5;
  if (json_size > UINT32_MAX) co_return invalid_data("JSON metadata longer than 4294967295 bytes");
  const Bytes* data = payload_of(request);
  // Both size checks come before the first write, so a request refused here leaves the stream
  // untouched, and the casts to 32 bits below lose nothing.
  if (data != nullptr && data->size() > UINT32_MAX) {
    co_return invalid_data("payload longer than 4294967295 bytes");
  }
  std::string len;
  append_u32_be(len, static_cast<std::uint32_t>(json_size));
  head.replace(1, 4, len);
  std::shared_ptr<const SendProgressHook> hook;
  if (payload && state != nullptr) hook = state->find_send_progress_hook(request);
  // The order matters: data is null when payload is false, so its size may be asked only after
  // that test. Only payloads above the limit go on to the separate writes.
  if (!payload || data->size() <= kWholeRequestWriteMax) {
    // One write for the whole request: the stream below sends it as one message instead of
    // one per piece, each of which would wake the peer.
    if (payload) {
      append_u32_be(head, static_cast<std::uint32_t>(data->size()));
      head.append(reinterpret_cast<const char*>(data->data()), data->size());
    }
    auto whole = co_await write_all(s, as_bytes(std::string_view(head)));
    if (!whole) co_return std::move(whole).error();
    // A small payload gets a single call with its full size. The count means bytes accepted by
    // write_all; the flush is still to come.
    if (hook && *hook && payload && !data->empty()) (*hook)(data->size());
    co_return co_await s.flush();
  }
  auto r = co_await write_all(s, as_bytes(std::string_view(head).substr(0, 1)));
  if (!r) co_return std::move(r).error();
  r = co_await write_all(s, as_bytes(std::string_view(head).substr(1)));
  if (!r) co_return std::move(r).error();
  if (payload) {
    r = co_await write_u32_be(s, static_cast<std::uint32_t>(data->size()));
    if (!r) co_return std::move(r).error();
    // Tests both the pointer and the function in it: an id may have no entry, and calling an empty
    // std::function throws.
    if (hook && *hook) {
      std::size_t done = 0;
      while (done < data->size()) {
        // 4,194,305 bytes go out as 4,194,304 and 1, and the hook hears 4,194,304 and then
        // 4,194,305.
        std::size_t piece = std::min(kProgressPieceSize, data->size() - done);
        r = co_await write_all(s, ByteSpan(data->data() + done, piece));
        if (!r) co_return std::move(r).error();
        done += piece;
        (*hook)(done);
      }
    } else if (!data->empty()) {
      r = co_await write_all(s, *data);
      if (!r) co_return std::move(r).error();
    }
  }
  co_return co_await s.flush();
}

asio::awaitable<Result<TransferResponse>> read_transfer_response(ByteStream& s) {
  auto body = co_await read_frame(s, kTransferResponseLimit);
  if (!body) co_return std::move(body).error();
  auto r = deserialize_transfer_response(*body);
  // Keeps only the message, so bad JSON or a bad offer address is reported as invalid data, as in
  // the request reader.
  if (!r) co_return invalid_data(std::move(r).error().message);
  co_return std::move(*r);
}

asio::awaitable<Result<void>> write_transfer_response(ByteStream& s,
                                                      const TransferResponse& response) {
  co_return co_await write_record_frame(s, response);
}

}  // namespace tarnbeck::protocols
