// OVERVIEW: fetching a transfer's manifest object while the sender may still be uploading it:
// the early and the final manifest URL are asked for together and tried in turn until one is
// there, the sender gives up, or the wait runs out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/base/expected.h"
#include "core/objectstore/receive_context.h"

namespace tarnbeck::objectstore {

inline constexpr std::uint64_t kMaxManifestBytes = 16777216;

// The manifest text; none only when |absence_allowed| and the sender finished without one.
// Errors: the presign texts, "Manifest download returned {}", "Bundle manifest is {} bytes,
// over the maximum 16777216", "Manifest is not valid UTF-8: {}", "sender reported failure
// while waiting for E2E manifest", "transfer was cancelled while waiting for E2E manifest", and
// the retry steps' "Manifest ..." texts.
boost::asio::awaitable<Expected<std::optional<std::string>, std::string>> fetch_transfer_manifest(
    const R2ReceiveContext& ctx, std::string transfer_id, bool absence_allowed);

}  // namespace tarnbeck::objectstore
