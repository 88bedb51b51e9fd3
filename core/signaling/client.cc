#include "core/signaling/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>
#include <utility>

#include "core/base/async/channel.h"
#include "core/base/async/rw_lock.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/signaling/dispatch.h"
#include "core/signaling/websocket.h"

namespace tarnbeck::signaling {

namespace asio = boost::asio;
using OutboundQueue = Channel<SignalingMessage>;
using InboundQueue = Channel<WebSocketFrame>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct SignalingClient::State {
  asio::any_io_executor strand;
  std::shared_ptr<SignalingEventChannel> event_tx;
  std::string server_url;
  std::string endpoint_id;
  std::string peer_id;
  std::string ca_file;
  std::function<asio::awaitable<Expected<WebSocketConnected, WebSocketConnectError>>(
      WebSocketConnectOptions)>
      connect;
  milliseconds handshake_timeout{20000};
  double scale = 1.0;

  std::mutex token_mu;
  std::string token;                // guarded by token_mu
  std::uint64_t token_version = 0;  // guarded by token_mu; counts update_token() calls

  RwLock slot_lock;
  std::shared_ptr<OutboundQueue> outbound_slot;  // guarded by slot_lock
  RwLock connected_lock;
  bool connected = false;  // guarded by connected_lock

  std::shared_ptr<std::atomic<bool>> pong_received = std::make_shared<std::atomic<bool>>(true);
  std::atomic<std::uint32_t> missed_pongs{0};
  std::atomic<std::uint32_t> reconnect_attempts{0};
  std::atomic<std::uint64_t> reconnect_delay_ms{kFirstReconnectDelayMs};
  std::atomic<bool> auto_reconnect{true};
  // Reconnecting stopped because the server rejected the endpoint; update_token() resumes it.
  std::atomic<bool> rejected{false};
};

namespace {

using State = SignalingClient::State;
constexpr std::string_view kTarget = kSignalingLogTarget;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

steady_clock::duration scaled(const State& s, steady_clock::duration d) {
  return std::chrono::duration_cast<steady_clock::duration>(
      std::chrono::duration<double, steady_clock::period>(static_cast<double>(d.count()) /
                                                          s.scale));
}

// A duration as its debug form shows it: "20s", "1.5s", "500ms".
std::string duration_text(milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (frac.ends_with('0')) frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

bool is_rejection(int status) { return status == 401 || status == 403 || status == 404; }

std::pair<std::string, std::uint64_t> current_token(State& s) {
  std::lock_guard lock(s.token_mu);
  return {s.token, s.token_version};
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string signaling_base(std::string_view server_url, std::string_view endpoint_id) {
  std::string base(server_url);
  auto replace_all = [&base](std::string_view from, std::string_view to) {
    for (std::size_t at = base.find(from); at != std::string::npos;
         at = base.find(from, at + to.size())) {
      base.replace(at, from.size(), to);
    }
  };
  replace_all("https://", "wss://");
  replace_all("http://", "ws://");
  return base + "/api/signaling/" + percent_encode(endpoint_id) + "?role=agent&token=";
}

void reset_reconnect_state(State& s) {
  s.reconnect_attempts.store(0);
  s.reconnect_delay_ms.store(SignalingClient::kFirstReconnectDelayMs);
}

// Hands |event| to the event channel, waiting for room; a closed channel drops it.
asio::awaitable<void> emit(std::shared_ptr<State> s, SignalingEvent event) {
  auto [ec] = co_await s->event_tx->async_send(std::move(event), kAwait);
  (void)ec;
}

asio::awaitable<void> sleep_for(const State& s, milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(scaled(s, d));
  auto [ec] = co_await timer.async_wait(kAwait);
  (void)ec;
}

asio::awaitable<Expected<WebSocketConnected, WebSocketConnectError>> connect_with_timeout(
    std::shared_ptr<State> s, std::string url) {
  WebSocketConnectOptions options;
  options.url = std::move(url);
  options.timeout = scaled(*s, s->handshake_timeout);
  options.timeout_text = duration_text(s->handshake_timeout);
  options.ca_file = s->ca_file;
  options.read_limit = SignalingClient::kMaxFrameBytes;
  auto op = s->connect ? s->connect(std::move(options)) : connect_websocket(std::move(options));
  co_return co_await std::move(op);
}

// After a handshake: connected, the Connected event, a new outbound queue in the slot.
asio::awaitable<std::shared_ptr<OutboundQueue>> open_connection(std::shared_ptr<State> s) {
  {
    auto guard = co_await s->connected_lock.write();
    s->connected = true;
  }
  SignalingEvent connected = events::Connected{};
  co_await emit(s, std::move(connected));
  auto queue = std::make_shared<OutboundQueue>(SignalingClient::kOutboundCapacity);
  {
    auto guard = co_await s->slot_lock.write();
    s->outbound_slot = queue;
  }
  co_return queue;
}

// The state after a connection: not connected, no outbound queue (its waiting senders get
// "channel closed" first), the Disconnected event, the socket closed.
asio::awaitable<void> close_connection(std::shared_ptr<State> s, std::shared_ptr<WebSocket> socket,
                                       std::shared_ptr<OutboundQueue> queue) {
  {
    auto guard = co_await s->connected_lock.write();
    s->connected = false;
  }
  queue->close();
  while (queue->try_receive()) {
  }
  {
    auto guard = co_await s->slot_lock.write();
    if (s->outbound_slot == queue) s->outbound_slot.reset();
  }
  SignalingEvent disconnected = events::Disconnected{};
  co_await emit(s, std::move(disconnected));
  socket->close();
}

// Writes "register" as the first frame. Errors: the send error.
asio::awaitable<Result<void>> send_register(std::shared_ptr<State> s,
                                            std::shared_ptr<WebSocket> socket, bool log_text) {
  SignalingMessage reg = msg::Register{s->peer_id};
  std::string text = signaling_message_to_text(reg);
  if (log_text) EP_LOG_INFO(kTarget, "[Signaling] Sending register message: {}", text);
  auto op = socket->write_text(std::move(text));
  co_return co_await std::move(op);
}

// Moves every frame the socket reads into |inbound| until the socket or the channel ends.
asio::awaitable<void> read_frames(std::shared_ptr<WebSocket> socket,
                                  std::shared_ptr<InboundQueue> inbound) {
  for (;;) {
    WebSocketFrame frame = co_await socket->read();
    bool last =
        frame.kind == WebSocketFrame::Kind::kClose || frame.kind == WebSocketFrame::Kind::kError;
    auto [ec] = co_await inbound->async_send(std::move(frame), kAwait);
    if (ec || last) co_return;
  }
}

using OutboundReady = std::tuple<boost::system::error_code, SignalingMessage>;
using InboundReady = std::tuple<boost::system::error_code, WebSocketFrame>;
using TickReady = std::tuple<boost::system::error_code>;
using Ready = std::variant<OutboundReady, InboundReady, TickReady>;

// Waits for the first of the three sources; the order in which they are started rotates with
// |turn| so that none of them is always examined first.
asio::awaitable<Ready> next_ready(std::shared_ptr<OutboundQueue> queue,
                                  std::shared_ptr<InboundQueue> inbound, asio::steady_timer& timer,
                                  unsigned turn) {
  auto out = queue->async_receive(kAwait);
  auto in = inbound->async_receive(kAwait);
  auto tick = timer.async_wait(kAwait);
  auto normalize = [](auto&& r) -> Ready {
    return std::visit([](auto&& v) -> Ready { return Ready(std::move(v)); }, std::move(r));
  };
  switch (turn % 3) {
    case 0: {
      auto sel = select(std::move(out), std::move(in), std::move(tick));
      co_return normalize(co_await std::move(sel));
    }
    case 1: {
      auto sel = select(std::move(in), std::move(tick), std::move(out));
      co_return normalize(co_await std::move(sel));
    }
    default: {
      auto sel = select(std::move(tick), std::move(out), std::move(in));
      co_return normalize(co_await std::move(sel));
    }
  }
}

// The keep-alive tick. Returns false when the connection is to be given up.
asio::awaitable<bool> keep_alive_tick(std::shared_ptr<State> s) {
  if (!s->pong_received->load()) {
    std::uint32_t n = s->missed_pongs.fetch_add(1) + 1;
    EP_LOG_WARN(kTarget, "[Signaling] Missed pong ({}/{})", n, SignalingClient::kMissedPongLimit);
    if (n >= SignalingClient::kMissedPongLimit) {
      EP_LOG_ERROR(kTarget, "[Signaling] Connection appears dead, closing");
      co_return false;
    }
  }
  s->pong_received->store(false);
  auto guard = co_await s->slot_lock.read();
  if (guard && s->outbound_slot) {
    EP_LOG_DEBUG(kTarget, "[Signaling] Sending ping");
    // Only this loop drains the queue: never wait for room in it.
    SignalingMessage ping = msg::Ping{};
    if (!s->outbound_slot->try_send(ping)) {
      EP_LOG_DEBUG(kTarget, "[Signaling] Outbound queue full, keep-alive ping dropped");
    }
  }
  co_return true;
}

// Serves one registered connection until it ends.
asio::awaitable<void> serve_connection(std::shared_ptr<State> s, std::shared_ptr<WebSocket> socket,
                                       std::shared_ptr<OutboundQueue> queue) {
  auto executor = co_await asio::this_coro::executor;
  auto inbound = std::make_shared<InboundQueue>(1);
  spawn_detached(executor, read_frames(socket, inbound), "signaling-read");
  asio::steady_timer timer(executor);
  const auto period = scaled(*s, SignalingClient::kKeepAlivePeriod);
  // The interval's immediate first tick was taken at registration.
  auto next_tick = steady_clock::now() + period;
  for (unsigned turn = 0;; ++turn) {
    timer.expires_at(next_tick);
    auto wait = next_ready(queue, inbound, timer, turn);
    Ready ready = co_await std::move(wait);
    if (auto* out = std::get_if<OutboundReady>(&ready)) {
      if (std::get<0>(*out)) break;
      std::string text = signaling_message_to_text(std::get<1>(*out));
      auto write = socket->write_text(std::move(text));
      auto written = co_await std::move(write);
      if (!written) {
        EP_LOG_ERROR(kTarget, "[Signaling] Send error: {}", written.error().to_string());
        break;
      }
    } else if (auto* in = std::get_if<InboundReady>(&ready)) {
      if (std::get<0>(*in)) {
        EP_LOG_ERROR(kTarget, "[Signaling] Read error: {}", "connection reader ended");
        break;
      }
      WebSocketFrame& frame = std::get<1>(*in);
      if (frame.kind == WebSocketFrame::Kind::kText) {
        EP_LOG_DEBUG(kTarget, "[Signaling] Raw message received: {}",
                     mask_signaling_text(frame.data));
        co_await dispatch_signaling_message(frame.data, s->event_tx, s->pong_received);
      } else if (frame.kind == WebSocketFrame::Kind::kClose) {
        EP_LOG_INFO(kTarget, "[Signaling] Connection closed by server: {}", frame.data);
        break;
      } else if (frame.kind == WebSocketFrame::Kind::kError) {
        EP_LOG_ERROR(kTarget, "[Signaling] Read error: {}", frame.data);
        break;
      }
    } else {
      if (std::get<0>(std::get<TickReady>(ready))) continue;  // lost the race; same deadline
      next_tick += period;  // a late tick is followed at once by those that fell due meanwhile
      if (!co_await keep_alive_tick(s)) break;
    }
  }
  inbound->close();
}

asio::awaitable<void> run_signaling_loop(std::shared_ptr<State> s);

void spawn_reconnect_loop(const std::shared_ptr<State>& s) {
  spawn_detached(s->strand, run_signaling_loop(s), "signaling-reconnect");
}

// The rejection stopped reconnecting; a token that changed since |used_version| restarts it.
bool stop_on_rejection(State& s, std::uint64_t used_version) {
  s.rejected.store(true);
  if (current_token(s).second == used_version) return true;
  if (!s.auto_reconnect.load() || !s.rejected.exchange(false)) return true;
  reset_reconnect_state(s);
  return false;
}

asio::awaitable<void> run_signaling_loop(std::shared_ptr<State> s) {
  for (;;) {
    if (!s->auto_reconnect.load()) {
      EP_LOG_INFO(kTarget, "[Signaling] Auto-reconnect disabled, stopping");
      co_return;
    }
    std::uint32_t attempt = s->reconnect_attempts.fetch_add(1) + 1;
    std::uint64_t delay = s->reconnect_delay_ms.load();
    s->reconnect_delay_ms.store(std::min(delay * 2, SignalingClient::kMaxReconnectDelayMs));
    EP_LOG_INFO(kTarget, "[Signaling] Reconnect attempt {} in {}ms", attempt, delay);
    SignalingEvent reconnecting = events::Reconnecting{attempt};
    co_await emit(s, std::move(reconnecting));
    const milliseconds backoff(delay);
    co_await sleep_for(*s, backoff);

    auto [token, version] = current_token(*s);
    std::string url = signaling_base(s->server_url, s->endpoint_id) + percent_encode(token);
    auto connect = connect_with_timeout(s, std::move(url));
    auto connected = co_await std::move(connect);
    if (!connected) {
      const auto& failure = connected.error();
      if (is_rejection(failure.refused_status)) {
        EP_LOG_ERROR(kTarget, "[Signaling] Server rejected connection ({}), stopping reconnect",
                     failure.error.to_string());
        SignalingEvent refused = events::ReconnectFailed{};
        co_await emit(s, std::move(refused));
        if (stop_on_rejection(*s, version)) co_return;
        continue;
      }
      EP_LOG_WARN(kTarget, "[Signaling] Reconnect failed: {}", failure.error.to_string());
      continue;
    }
    EP_LOG_INFO(kTarget, "[Signaling] Reconnected successfully, status: {}", connected->status);
    reset_reconnect_state(*s);
    auto socket = connected->socket;
    auto open = open_connection(s);
    auto queue = co_await std::move(open);
    auto reg = send_register(s, socket, false);
    auto registered = co_await std::move(reg);
    if (!registered) {
      EP_LOG_ERROR(kTarget, "[Signaling] Failed to register after reconnect: {}",
                   registered.error().to_string());
      auto close = close_connection(s, socket, queue);
      co_await std::move(close);
      continue;
    }
    s->pong_received->store(true);
    s->missed_pongs.store(0);
    auto serve = serve_connection(s, socket, queue);
    co_await std::move(serve);
    auto close = close_connection(s, socket, queue);
    co_await std::move(close);
    EP_LOG_INFO(kTarget, "[Signaling] Disconnected, will retry...");
  }
}

// The task of the first connection: serves it, then goes on as the reconnect loop.
asio::awaitable<void> read_signaling_socket(std::shared_ptr<State> s,
                                            std::shared_ptr<WebSocket> socket,
                                            std::shared_ptr<OutboundQueue> queue) {
  auto serve = serve_connection(s, socket, queue);
  co_await std::move(serve);
  auto close = close_connection(s, socket, queue);
  co_await std::move(close);
  EP_LOG_INFO(kTarget, "[Signaling] Disconnected");
  if (s->auto_reconnect.load()) {
    auto loop = run_signaling_loop(s);
    co_await std::move(loop);
  }
}

asio::awaitable<Result<void>> first_connect(std::shared_ptr<State> s) {
  auto [token, version] = current_token(*s);
  std::string url = signaling_base(s->server_url, s->endpoint_id) + percent_encode(token);
  EP_LOG_INFO(kTarget, "[Signaling] Connecting to {} (endpoint: {})",
              signaling_url_for_log(s->server_url, s->endpoint_id), s->endpoint_id);
  auto connect = connect_with_timeout(s, std::move(url));
  auto connected = co_await std::move(connect);
  if (!connected) {
    WebSocketConnectError failure = std::move(connected.error());
    if (is_rejection(failure.refused_status)) {
      if (!stop_on_rejection(*s, version)) spawn_reconnect_loop(s);
    } else if (s->auto_reconnect.load()) {
      EP_LOG_WARN(kTarget, "[Signaling] Connect failed ({}), retrying in background",
                  failure.error.to_string());
      spawn_reconnect_loop(s);
    }
    co_return std::move(failure.error);
  }
  EP_LOG_INFO(kTarget, "[Signaling] WebSocket connected, response status: {}", connected->status);
  reset_reconnect_state(*s);
  auto socket = connected->socket;
  EP_LOG_INFO(kTarget, "[Signaling] WebSocket stream ready");
  auto open = open_connection(s);
  auto queue = co_await std::move(open);
  auto reg = send_register(s, socket, true);
  auto registered = co_await std::move(reg);
  if (!registered) {
    auto close = close_connection(s, socket, queue);
    co_await std::move(close);
    if (s->auto_reconnect.load()) spawn_reconnect_loop(s);
    co_return std::move(registered).error();
  }
  EP_LOG_INFO(kTarget, "[Signaling] Register message sent, waiting for confirmation...");
  s->pong_received->store(true);
  s->missed_pongs.store(0);
  spawn_detached(s->strand, read_signaling_socket(s, socket, queue), "signaling-connection");
  co_return ok();
}

asio::awaitable<Result<void>> queue_message(std::shared_ptr<State> s, SignalingMessage message) {
  auto guard = co_await s->slot_lock.read();
  if (!guard) co_return std::move(guard).error();
  if (!s->outbound_slot) co_return Error(Errc::kUnavailable, "Not connected");
  auto [ec] = co_await s->outbound_slot->async_send(std::move(message), kAwait);
  if (ec) co_return Error(Errc::kUnavailable, "channel closed", ec);
  co_return ok();
}

// A "connect-request" or "connect-response" from this endpoint and peer.
template <class M>
SignalingMessage connect_message(const State& s, std::string request_id,
                                 std::optional<std::string> target_endpoint_id,
                                 std::vector<std::string> multiaddrs,
                                 std::optional<NatTraversalOffer> nat) {
  M m;
  m.request_id = std::move(request_id);
  m.from_endpoint_id = s.endpoint_id;
  m.peer_id = s.peer_id;
  m.multiaddrs = std::move(multiaddrs);
  m.nat = std::move(nat);
  m.target_endpoint_id = std::move(target_endpoint_id);
  return m;
}

}  // namespace

std::shared_ptr<SignalingClient> SignalingClient::new_signaling_client(
    boost::asio::any_io_executor executor, SignalingClientOptions options,
    std::shared_ptr<SignalingEventChannel> event_tx) {
  EP_CHECK(options.time_scale >= 1.0);
  EP_CHECK(event_tx != nullptr);
  auto state = std::make_shared<State>();
  state->strand = asio::make_strand(executor);
  state->event_tx = std::move(event_tx);
  state->server_url = std::move(options.server_url);
  state->endpoint_id = std::move(options.endpoint_id);
  state->token = std::move(options.token);
  state->peer_id = std::move(options.peer_id);
  state->ca_file = std::move(options.ca_file);
  state->connect = std::move(options.connect_for_testing);
  state->handshake_timeout = options.handshake_timeout;
  state->scale = options.time_scale;
  return std::shared_ptr<SignalingClient>(new SignalingClient(std::move(state)));
}

SignalingClient::SignalingClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
SignalingClient::~SignalingClient() = default;

asio::awaitable<Result<void>> SignalingClient::connect_signaling() {
  // Every socket operation of the client runs on its strand.
  auto op = first_connect(state_);
  co_return co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
}

void SignalingClient::set_auto_reconnect(bool value) { state_->auto_reconnect.store(value); }

void SignalingClient::update_token(std::string new_token) {
  {
    std::lock_guard lock(state_->token_mu);
    state_->token = std::move(new_token);
    ++state_->token_version;
  }
  if (state_->auto_reconnect.load() && state_->rejected.exchange(false)) {
    reset_reconnect_state(*state_);
    spawn_reconnect_loop(state_);
  }
}

asio::awaitable<bool> SignalingClient::is_connected() {
  auto guard = co_await state_->connected_lock.read();
  co_return guard && state_->connected;
}

asio::awaitable<Result<void>> SignalingClient::send_signaling_message(SignalingMessage message) {
  auto op = queue_message(state_, std::move(message));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> SignalingClient::send_message(SignalingMessage message) {
  auto op = queue_message(state_, std::move(message));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> SignalingClient::send_transfer_progress(
    const transfer::KvBody& update, std::string_view source) {
  msg::TransferProgress progress;
  progress.transfer_id = update.transfer_id;
  progress.completed_chunks = update.completed_chunks;
  progress.total_chunks = update.total_chunks;
  progress.status = update.status;
  progress.bytes_transferred = update.bytes_transferred;
  progress.speed = update.speed;
  progress.eta = update.eta;
  progress.error_message = update.error_message;
  progress.source = std::string(source);
  SignalingMessage message = std::move(progress);
  auto op = queue_message(state_, std::move(message));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> SignalingClient::send_connect_request(
    std::string request_id, std::optional<std::string> target_endpoint_id,
    std::vector<std::string> multiaddrs, std::optional<NatTraversalOffer> nat) {
  SignalingMessage message = connect_message<msg::ConnectRequest>(
      *state_, std::move(request_id), std::move(target_endpoint_id), std::move(multiaddrs),
      std::move(nat));
  auto op = queue_message(state_, std::move(message));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> SignalingClient::send_connect_response(
    std::string request_id, std::optional<std::string> target_endpoint_id,
    std::vector<std::string> multiaddrs, std::optional<NatTraversalOffer> nat) {
  SignalingMessage message = connect_message<msg::ConnectResponse>(
      *state_, std::move(request_id), std::move(target_endpoint_id), std::move(multiaddrs),
      std::move(nat));
  auto op = queue_message(state_, std::move(message));
  co_return co_await std::move(op);
}

std::string signaling_url(std::string_view server_url, std::string_view endpoint_id,
                          std::string_view token) {
  return signaling_base(server_url, endpoint_id) + percent_encode(token);
}

std::string signaling_url_for_log(std::string_view server_url, std::string_view endpoint_id) {
  return signaling_base(server_url, endpoint_id) + std::string(kRedacted);
}

}  // namespace tarnbeck::signaling
