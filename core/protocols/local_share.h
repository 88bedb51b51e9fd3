// OVERVIEW: the shares this endpoint serves to its peers.
//
// LocalShare is one registered share; ShareTable is the registered-shares map (share id ->
// LocalShare), shared by std::shared_ptr between the node handle, the node's request handlers,
// share serving and the transfer receiver. The table sits behind an asynchronous read-write lock:
// writers (register/unregister) wait while a reader (a browse, download or file operation served
// under the read lock) holds it.
//
// Thread-safe: any operation from any coroutine on any executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/rw_lock.h"
#include "core/base/result.h"
#include "core/codec/codec.h"
#include "platform/folder_access.h"

namespace tarnbeck::p2p {

// One share registered for serving. |id| is the cloud's share id and the table's key (exact,
// case-sensitive match); |path| is the local folder as registered (never checked here).
// |exact_folder|: the share was stored as its folder's canonical path (in machine mode, a share a
// signed-in user made through the web interface), so it is served only while |path| still
// resolves to itself (see still_its_folder); not part of the record's JSON form.
// |reader|: the account on whose behalf the share is served (in machine mode, the operator's for
// a share made through the web interface): what lies beneath its folder is reached only where
// that account could read it; none, with the agent's own rights. Not part of the JSON form.
struct LocalShare {
  std::string id;
  std::string name;
  std::string path;
  bool exact_folder = false;
  std::optional<platform::AccountAccess> reader = std::nullopt;
  bool operator==(const LocalShare&) const = default;
};
EP_RECORD(LocalShare, EP_FIELD(id, "id"), EP_FIELD(name, "name"), EP_FIELD(path, "path"));

// For a share with |exact_folder|: an error (Errc::kInvalidInput) "Share folder {path} now
// resolves to {canonical}: it became a link or was moved" when its folder no longer resolves to
// itself (a link was planted there or on the way); success otherwise, also when the folder cannot
// be resolved (the caller's own checks report that). Blocking (resolves links).
Result<void> still_its_folder(const LocalShare& share);

// |share|'s reader as the confined reads take it (platform::ConfinedDir::read_as); null: the
// agent's own rights.
std::shared_ptr<const platform::AccountAccess> reader_of(const LocalShare& share);

class ShareTable {
 public:
  using Map = std::map<std::string, LocalShare, std::less<>>;

  // A read-locked view of the table: the map stays unchanged while the view lives. Release it
  // (destroy it) before waiting on anything else the table's writers may wait on.
  class ReadView {
   public:
    ReadView() = default;
    const Map& shares() const { return *shares_; }
    const LocalShare* find(std::string_view id) const;

   private:
    friend class ShareTable;
    ReadView(RwLock::ReadGuard guard, const Map* shares)
        : guard_(std::move(guard)), shares_(shares) {}
    RwLock::ReadGuard guard_;
    const Map* shares_ = nullptr;
  };

  ShareTable() = default;
  ShareTable(const ShareTable&) = delete;
  ShareTable& operator=(const ShareTable&) = delete;

  // Logs "[TarnNode] Registering Share: {name} ({id})" before taking the lock, then inserts the
  // share under its id, replacing any share with the same id. Never fails.
  boost::asio::awaitable<void> register_share(LocalShare share);
  // Logs "[TarnNode] Unregistering Share: {id}", then removes that entry if there is one.
  boost::asio::awaitable<void> unregister_share(std::string id);
  // The share with that id, or nothing.
  boost::asio::awaitable<std::optional<LocalShare>> find(std::string id) const;
  // The registered path of the share with that id, or nothing.
  boost::asio::awaitable<std::optional<std::string>> share_path(std::string id) const;
  // Every share, ordered by id.
  boost::asio::awaitable<std::vector<LocalShare>> snapshot() const;
  // Every share id, in order.
  boost::asio::awaitable<std::vector<std::string>> ids() const;
  // Waits for the read lock and returns a view that holds it.
  boost::asio::awaitable<ReadView> read() const;

 private:
  mutable RwLock lock_;
  Map shares_;
};

}  // namespace tarnbeck::p2p
