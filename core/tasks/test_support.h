// Test helpers of core/tasks: an organisation key that signs like the cloud does (the canonical
// payloads of core/crypto/epk_payloads.h), and a SignalingSender that records what it is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/bytes.h"
#include "core/crypto/endpoint_keys.h"
#include "core/crypto/epk_payloads.h"
#include "core/crypto/epk_records.h"
#include "core/signaling/sender.h"

namespace tarnbeck::tasks::testing {

// Runs |task| to completion on an io_context of its own (testkit::run_sync is for tasks with a
// value).
inline void run_sync(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// An Ed25519 key made from a fixed seed byte.
class OrgKey {
 public:
  explicit OrgKey(std::uint8_t seed_byte) : key_(seed(seed_byte)) {}

  std::string public_b64() const { return base64_encode(key_.public_key()); }
  std::string fingerprint() const { return *crypto::key_fingerprint(public_b64()); }
  std::string sign(std::string_view payload) const {
    return base64_encode(key_.sign(as_bytes(payload)));
  }

  // A task authorisation of |view| signed by this key (org-root signed).
  crypto::EpkTaskAuthV1 authorise(const crypto::EpkTaskView& view) const {
    return crypto::EpkTaskAuthV1{view.version,
                                 view.org_id,
                                 view.kind,
                                 view.task_id,
                                 view.revision,
                                 view.scope,
                                 sign(crypto::epk_task_payload(view)),
                                 std::nullopt};
  }

  // A rotation to |new_key| at |timestamp|, signed by this key.
  std::string sign_rotation(std::string_view new_key, std::uint64_t timestamp) const {
    return sign(crypto::epk_rotation_payload(new_key, timestamp));
  }

 private:
  static crypto::Key32 seed(std::uint8_t b) {
    crypto::Key32 s{};
    s.fill(b);
    return s;
  }
  crypto::Ed25519SigningKey key_;
};

// Records every message; refuses them all with "Not connected" once |refuse| is set.
class RecordingSender final : public signaling::SignalingSender {
 public:
  boost::asio::awaitable<Result<void>> send_message(signaling::SignalingMessage message) override {
    std::lock_guard lock(mu_);
    if (refuse) co_return Error(Errc::kUnavailable, "Not connected");
    sent_.push_back(signaling::signaling_message_to_text(message));
    co_return ok();
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool refuse = false;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

}  // namespace tarnbeck::tasks::testing
