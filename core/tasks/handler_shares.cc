/*
 * Keeps a map of shares behind a coroutine read/write lock. Writers change it in place and readers
 * return copies, so nothing handed out refers to the map after its guard is gone. Registration
 * ends by passing a copy of the map to the intake. When the lock yields no guard, writers change
 * nothing and readers answer empty or none, with no error for the caller.
 */
#include "core/tasks/handler_shares.h"

#include "core/base/log.h"
#include "core/tasks/log.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
using detail::kHandlerTarget;

asio::awaitable<void> HandlerShares::register_share_and_replay(
    std::string id, std::string name, std::string path,
    std::optional<platform::AccountAccess> session_reader) {
  EP_LOG_INFO(kHandlerTarget, "[Agent] Registering Share: id={}, name={}, path={}", id, name, path);
  {
    auto guard = co_await lock_.write();
    if (!guard) co_return;
    // The key needs its own copy, because id is moved into the LocalShare in the same call.
    std::string key = id;
    const bool exact = session_reader.has_value();
    shares_.insert_or_assign(std::move(key),
                             p2p::LocalShare{std::move(id), std::move(name), std::move(path), exact,
                                             std::move(session_reader)});
    EP_LOG_INFO(kHandlerTarget, "[Agent] Total registered Shares: {}", shares_.size());
  }
  // The write guard must be gone by now: snapshot() takes lock_ for reading and would otherwise
  // wait on this coroutine's own guard.
  co_await replay_pending();
}

asio::awaitable<void> HandlerShares::remove_registered_share(std::string id) {
  auto guard = co_await lock_.write();
  if (!guard) co_return;
  if (auto it = shares_.find(id); it != shares_.end()) shares_.erase(it);
}

asio::awaitable<std::vector<std::string>> HandlerShares::registered_share_ids() const {
  std::vector<std::string> out;
  auto guard = co_await lock_.read();
  if (!guard) co_return out;
  for (const auto& [id, share] : shares_) out.push_back(id);
  co_return out;
}

asio::awaitable<std::vector<p2p::LocalShare>> HandlerShares::registered_shares() const {
  std::vector<p2p::LocalShare> out;
  auto guard = co_await lock_.read();
  if (!guard) co_return out;
  for (const auto& [id, share] : shares_) out.push_back(share);
  co_return out;
}

asio::awaitable<std::optional<p2p::LocalShare>> HandlerShares::find(std::string id) const {
  auto guard = co_await lock_.read();
  if (!guard) co_return std::nullopt;
  auto it = shares_.find(id);
  if (it == shares_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<RegisteredShares> HandlerShares::snapshot() const {
  auto guard = co_await lock_.read();
  if (!guard) co_return RegisteredShares{};
  co_return shares_;
}

asio::awaitable<void> HandlerShares::replay_pending() const {
  // Copied after the write lock was released, so it can include changes made by other callers
  // since.
  RegisteredShares copy = co_await snapshot();
  co_await intake_->replay_pending_share_link_uploads(std::move(copy));
}

}  // namespace tarnbeck::tasks
