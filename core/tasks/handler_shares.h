// OVERVIEW: the cloud task handler's own table of registered shares (share id -> LocalShare),
// separate from the table of shares the peer-to-peer node serves, and ShareRegistry, the three
// operations through which the daemon keeps it in step. Share-link tasks name their share by
// id; a task whose share is not registered waits on disk, so every registration is followed by
// a replay of the pending share-link tasks through the ShareLinkIntake. The table is not
// persisted: the daemon registers the configured shares at every start.
//
// Thread-safe. The table's lock is held only for the update or the copy, never during a replay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/rw_lock.h"
#include "core/tasks/share_link_intake.h"

namespace tarnbeck::tasks {

class ShareRegistry {
 public:
  virtual ~ShareRegistry() = default;
  virtual boost::asio::awaitable<std::vector<std::string>> registered_share_ids() const = 0;
  // |session_reader|: for a share served only while it is its folder and only where that account
  // could read (p2p::LocalShare::exact_folder and reader); none for the others.
  virtual boost::asio::awaitable<void> register_share_and_replay(
      std::string id, std::string name, std::string path,
      std::optional<platform::AccountAccess> session_reader = std::nullopt) = 0;
  virtual boost::asio::awaitable<void> remove_registered_share(std::string id) = 0;
};

class HandlerShares final : public ShareRegistry {
 public:
  // REQUIRES: |intake| is not null.
  explicit HandlerShares(std::shared_ptr<ShareLinkIntake> intake) : intake_(std::move(intake)) {}

  // Logs "[Agent] Registering Share: id={}, name={}, path={}", stores the share (replacing one
  // with the same id), logs "[Agent] Total registered Shares: {}", releases the table and then
  // replays the pending share-link tasks.
  boost::asio::awaitable<void> register_share_and_replay(
      std::string id, std::string name, std::string path,
      std::optional<platform::AccountAccess> session_reader = std::nullopt) override;
  // Removes the share with that id, if any; logs nothing.
  boost::asio::awaitable<void> remove_registered_share(std::string id) override;
  // In no particular order.
  boost::asio::awaitable<std::vector<std::string>> registered_share_ids() const override;
  boost::asio::awaitable<std::vector<p2p::LocalShare>> registered_shares() const;
  // The share with that id (exact match), or none.
  boost::asio::awaitable<std::optional<p2p::LocalShare>> find(std::string id) const;
  // A copy of the whole table (for operations that run against it off the handler's task).
  boost::asio::awaitable<RegisteredShares> snapshot() const;
  // Replays the pending share-link tasks against a copy of the table.
  boost::asio::awaitable<void> replay_pending() const;

  ShareLinkIntake& intake() const { return *intake_; }

 private:
  std::shared_ptr<ShareLinkIntake> intake_;
  mutable RwLock lock_;
  RegisteredShares shares_;
};

}  // namespace tarnbeck::tasks
