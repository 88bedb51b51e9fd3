// OVERVIEW: ShareLinkIntake, how the cloud task handler hands share-link tasks to the share-link
// subsystem: an admitted task (gate, authorisation and share checks passed) with its share's
// local folder, and the replay of pending tasks that waited for a share. The share-link
// subsystem implements it; until it is part of the build, UnavailableShareLinkIntake answers
// every admitted task with one "share-link-error" and its replay finds nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/protocols/local_share.h"
#include "core/signaling/sender.h"
#include "core/signaling/share_link_request.h"

namespace tarnbeck::tasks {

inline constexpr std::string_view kShareLinkUnavailableText =
    "share-link uploads are not available in this build";

// The handler's share table: share id -> share.
using RegisteredShares = std::map<std::string, p2p::LocalShare, std::less<>>;

class ShareLinkIntake {
 public:
  virtual ~ShareLinkIntake() = default;
  // Takes one admitted task; |share_path| is the local folder of the task's share, |reader| the
  // share's reader (p2p::reader_of: only what that account could read is uploaded; null: the
  // agent's own rights). Whatever it decides is its own; the handler sends nothing more for the
  // task.
  virtual boost::asio::awaitable<void> accept_share_link_task(
      signaling::ShareLinkUploadRequest task, std::string share_path,
      std::shared_ptr<const platform::AccountAccess> reader) = 0;
  // Hands every pending task whose share is in |shares| to the intake again and leaves the
  // others waiting. Handles its own failures.
  virtual boost::asio::awaitable<void> replay_pending_share_link_uploads(
      RegisteredShares shares) = 0;
};

class UnavailableShareLinkIntake final : public ShareLinkIntake {
 public:
  explicit UnavailableShareLinkIntake(std::shared_ptr<signaling::SignalingSender> sender)
      : sender_(std::move(sender)) {}

  // Sends "share-link-error" {stagingId, kShareLinkUnavailableText}; a refused send is dropped.
  boost::asio::awaitable<void> accept_share_link_task(
      signaling::ShareLinkUploadRequest task, std::string share_path,
      std::shared_ptr<const platform::AccountAccess> reader) override;
  // Nothing is pending.
  boost::asio::awaitable<void> replay_pending_share_link_uploads(RegisteredShares shares) override;

 private:
  std::shared_ptr<signaling::SignalingSender> sender_;
};

}  // namespace tarnbeck::tasks
