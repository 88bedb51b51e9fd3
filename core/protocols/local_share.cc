/*
 * Keeps the registered shares in one map behind an asynchronous read-write lock. Lookups return
 * copies made under the lock, so a caller can use them after later changes, while read() hands out
 * the lock itself together with a pointer to the map. When the lock yields no guard, the table's
 * coroutines leave the map alone and come back empty-handed. The two free functions need only a
 * share, not the table or its lock.
 */
#include "core/protocols/local_share.h"

#include <filesystem>
#include <system_error>

#include "core/base/log.h"
#include "core/base/utf8.h"

namespace tarnbeck::p2p {
namespace {
constexpr std::string_view kLogTarget = "tarnbeck::p2p::node";
}  // namespace

// Copies the account into its own allocation, so the result stays valid after the share is gone.
std::shared_ptr<const platform::AccountAccess> reader_of(const LocalShare& share) {
  if (!share.reader) return nullptr;
  return std::make_shared<const platform::AccountAccess>(*share.reader);
}

Result<void> still_its_folder(const LocalShare& share) {
  if (!share.exact_folder) return ok();
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(share.path, ec);
  // Compares paths, not folders: if /srv/a is replaced by a link to /data, it resolves to /data
  // and is refused. A path registered through a link or with a trailing slash would not match
  // either.
  if (ec || canonical == std::filesystem::path(share.path)) return ok();
  return Error(Errc::kInvalidInput,
               fmt::format("Share folder {} now resolves to {}: it became a link or was moved",
                           share.path, utf8_lossy(canonical.native())));
}

// The pointer leads into the locked map, so it must not be used after the view is destroyed.
const LocalShare* ShareTable::ReadView::find(std::string_view id) const {
  auto it = shares_->find(id);
  return it == shares_->end() ? nullptr : &it->second;
}

boost::asio::awaitable<void> ShareTable::register_share(LocalShare share) {
  EP_LOG_INFO(kLogTarget, "[TarnNode] Registering Share: {} ({})", share.name, share.id);
  auto guard = co_await lock_.write();
  if (!guard) co_return;
  // The key is copied first because the share, its id included, is moved into the map by the same
  // call.
  std::string key = share.id;
  shares_.insert_or_assign(std::move(key), std::move(share));
}

boost::asio::awaitable<void> ShareTable::unregister_share(std::string id) {
  EP_LOG_INFO(kLogTarget, "[TarnNode] Unregistering Share: {}", id);
  auto guard = co_await lock_.write();
  if (!guard) co_return;
  auto it = shares_.find(id);
  if (it != shares_.end()) shares_.erase(it);
}

boost::asio::awaitable<std::optional<LocalShare>> ShareTable::find(std::string id) const {
  auto guard = co_await lock_.read();
  if (!guard) co_return std::nullopt;
  auto it = shares_.find(id);
  if (it == shares_.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<std::optional<std::string>> ShareTable::share_path(std::string id) const {
  auto guard = co_await lock_.read();
  if (!guard) co_return std::nullopt;
  auto it = shares_.find(id);
  if (it == shares_.end()) co_return std::nullopt;
  co_return it->second.path;
}

boost::asio::awaitable<std::vector<LocalShare>> ShareTable::snapshot() const {
  std::vector<LocalShare> out;
  auto guard = co_await lock_.read();
  if (!guard) co_return out;
  out.reserve(shares_.size());
  for (const auto& [id, share] : shares_) out.push_back(share);
  co_return out;
}

boost::asio::awaitable<std::vector<std::string>> ShareTable::ids() const {
  std::vector<std::string> out;
  auto guard = co_await lock_.read();
  if (!guard) co_return out;
  out.reserve(shares_.size());
  for (const auto& [id, share] : shares_) out.push_back(id);
  co_return out;
}

boost::asio::awaitable<ShareTable::ReadView> ShareTable::read() const {
  auto guard = co_await lock_.read();
  if (!guard) co_return ReadView();
  // Moving the guard into the view keeps the read lock held after this coroutine ends. The view
  // points at the table's own map, so the table must outlive it.
  co_return ReadView(std::move(*guard), &shares_);
}

}  // namespace tarnbeck::p2p
