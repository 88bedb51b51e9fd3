#include "apps/endpoint/agent/pipe/daemon_api_context.h"

namespace tarnbeck::agent::pipe {

namespace asio = boost::asio;

asio::awaitable<bool> StatusSources::signaling_connected() { co_return false; }

asio::awaitable<std::optional<web::ConnectivityStatus>> StatusSources::connectivity(SteadyTime) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<nlohmann::json>> StatusSources::ui_update_available() {
  co_return std::nullopt;
}

asio::awaitable<std::optional<updater::UiDownloadProgress>> StatusSources::ui_download() {
  co_return std::nullopt;
}

asio::awaitable<std::uint64_t> StatusSources::count_active_sync_runs() { co_return 0; }

asio::awaitable<bool> EpkControl::epk_removal_pending() { co_return false; }

std::optional<datachannel::UdpBufferOptimizationStatus> StatusSources::udp_buffer_status() {
  return std::nullopt;
}

}  // namespace tarnbeck::agent::pipe
