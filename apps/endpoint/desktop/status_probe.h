// OVERVIEW: one request to the agent's status address, "http://127.0.0.1:<port>/api/status".
#pragma once

#include <cstdint>
#include <string>

namespace tarnbeck::desktop {

std::string status_url(std::uint16_t port);

// One GET of |url| with a 3-second limit for the whole request; true for a status from 200 to
// 299. Only the status is read; no proxy is used. Thread-safe.
bool status_request_ok(const std::string& url);

}  // namespace tarnbeck::desktop
