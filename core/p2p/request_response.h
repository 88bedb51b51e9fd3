// OVERVIEW: RequestResponse<Codec>, one request and one response per stream for one protocol.
//
// For each request the requester opens a fresh stream to the peer (dialling it if needed),
// negotiates the protocol, writes the request with the codec and reads the response; the
// responder reads the request, hands it to the owner as an InboundRequest event with a
// ResponseChannel, and writes the response the owner sends back. How a record is laid on the
// stream is the codec's business:
//
//   struct Codec {
//     using Request = ...;
//     using Response = ...;
//     asio::awaitable<Result<Request>> read_request(Stream&);  // or (Stream&, const PeerId&)
//     asio::awaitable<Result<Response>> read_response(Stream&);
//     asio::awaitable<Result<void>> write_request(Stream&, Request);
//     asio::awaitable<Result<void>> write_response(Stream&, Response);
//   };
//
// The codec is copied for every exchange. After writing its request the requester half-closes
// the stream; after writing its response the responder half-closes it too.
//
// Limits: at most |max_concurrent| exchanges of this protocol at once per connection and
// direction (an inbound stream over the limit is reset; an outbound request over the limit waits
// for a slot), and each exchange must finish within |timeout| on each side, counted from when the
// request is handed in (requester) or the stream is accepted (responder), the responder's own
// processing included. An exchange that runs out of time fails with StreamFailure::kTimeout.
//
// Admission (set_admission): an inbound stream is put to the admission check before any byte of
// its request is read. A refused one is answered at once with the admission's refusal response
// and never reaches the owner; a codec that refuses part-way (a read that fails with
// Errc::kPermission) is answered the same way with the read's message. After a refusal the rest
// of the request is read and dropped through a small buffer, so that the requester finishes
// writing and gets to the answer, and nothing of it is kept.
//
// Threading: as the swarm (swarm.h): every call and the destruction of a ResponseChannel happen
// on the swarm's strand; events are awaited on it.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/base/async/spawn.h"
#include "core/p2p/deadline.h"
#include "core/p2p/multistream.h"
#include "core/p2p/swarm.h"

namespace tarnbeck::p2p {

using RequestId = std::uint64_t;

struct RequestResponseConfig {
  std::string protocol;
  std::size_t max_concurrent = 100;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

template <class Codec>
class RequestResponse : public std::enable_shared_from_this<RequestResponse<Codec>> {
 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;

  // Where an inbound exchange waits for the owner's answer. Move-only; destroying it without
  // answering ends the exchange (the stream is reset).
  class ResponseChannel {
   public:
    ResponseChannel() = default;
    ResponseChannel(ResponseChannel&&) noexcept = default;
    ResponseChannel& operator=(ResponseChannel&& o) noexcept {
      drop();
      state_ = std::move(o.state_);
      return *this;
    }
    ~ResponseChannel() { drop(); }
    // False once the exchange has timed out or its stream has gone.
    bool is_open() const { return state_ && state_->open && !state_->answered; }

   private:
    friend class RequestResponse;
    struct State {
      explicit State(asio::any_io_executor ex) : cv(ex) {}
      asio::steady_timer cv;
      std::optional<Response> response;
      bool open = true;
      bool answered = false;
      bool dropped = false;
    };
    explicit ResponseChannel(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void drop() {
      if (!state_) return;
      state_->dropped = true;
      state_->cv.cancel();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  struct Event {
    struct InboundRequest {
      PeerId peer;
      ConnectionId connection;
      Request request;
      ResponseChannel channel;
    };
    struct InboundResponse {
      PeerId peer;
      RequestId id;
      Response response;
    };
    struct OutboundFailure {
      PeerId peer;
      RequestId id;
      StreamFailure kind;
      Error error;
    };
    struct InboundFailure {
      PeerId peer;
      StreamFailure kind;
      Error error;
    };
    struct ResponseSent {
      PeerId peer;
    };
    std::variant<InboundRequest, InboundResponse, OutboundFailure, InboundFailure, ResponseSent>
        event;
  };

  // Registers the protocol with |swarm|. Call on the swarm's strand.
  static std::shared_ptr<RequestResponse> create(std::shared_ptr<Swarm> swarm,
                                                 RequestResponseConfig config, Codec codec = {}) {
    auto self = std::make_shared<RequestResponse>(swarm, std::move(config), std::move(codec));
    std::weak_ptr<RequestResponse> weak = self;
    swarm->set_stream_handler(self->config_.protocol,
                              [weak](NegotiatedStream ns) -> asio::awaitable<void> {
                                return serve(weak.lock(), std::move(ns));
                              });
    return self;
  }

  RequestResponse(std::shared_ptr<Swarm> swarm, RequestResponseConfig config, Codec codec)
      : swarm_(std::move(swarm)), config_(std::move(config)), codec_(std::move(codec)) {}

  // How inbound exchanges are admitted. |check| runs on the swarm's strand with the peer the
  // connection proved and answers nothing (admitted) or a refusal text; |refuse| builds the
  // response that carries that text.
  struct Admission {
    std::function<asio::awaitable<std::optional<std::string>>(PeerId)> check;
    std::function<Response(std::string)> refuse;
  };

  void set_event_sink(EventSink<Event> sink) { sink_ = std::move(sink); }
  void set_admission(Admission admission) { admission_ = std::move(admission); }
  const RequestResponseConfig& config() const { return config_; }

  // Starts an exchange with |peer| and returns its id at once; the outcome arrives as
  // InboundResponse or OutboundFailure with that id.
  RequestId send_request(const PeerId& peer, Request request) {
    const RequestId id = next_id_++;
    spawn_detached(swarm_->executor(),
                   outbound(this->shared_from_this(), peer, id, std::move(request)),
                   "request-response outbound");
    return id;
  }

  // Hands the answer to a waiting inbound exchange. When the exchange is gone (timed out, stream
  // closed) or was already answered, the response comes back.
  std::optional<Response> send_response(ResponseChannel channel, Response response) {
    if (!channel.is_open()) return response;
    auto& st = *channel.state_;
    st.answered = true;
    st.response = std::move(response);
    st.cv.cancel();
    return std::nullopt;
  }

 private:
  struct Slots {
    explicit Slots(asio::any_io_executor ex) : cv(ex) {}
    std::size_t inbound = 0;
    std::size_t outbound = 0;
    asio::steady_timer cv;
  };

  asio::awaitable<void> emit(Event e) {
    if (sink_) co_await sink_(std::move(e));
  }

  std::shared_ptr<Slots> slots_for(ConnectionId c) {
    auto& s = slots_[c];
    if (!s) s = std::make_shared<Slots>(swarm_->executor());
    return s;
  }
  void release(ConnectionId c, const std::shared_ptr<Slots>& s) {
    s->cv.cancel();
    if (s->inbound == 0 && s->outbound == 0) slots_.erase(c);
  }

  static asio::awaitable<void> outbound(std::shared_ptr<RequestResponse> self, PeerId peer,
                                        RequestId id, Request request) {
    using OutboundFailure = typename Event::OutboundFailure;
    bool timed_out = false;
    Stream* current = nullptr;
    Deadline deadline(self->swarm_->executor(), self->config_.timeout, [&timed_out, &current] {
      timed_out = true;
      if (current != nullptr) current->reset();
    });
    std::vector<std::string> protos{self->config_.protocol};
    auto opened = co_await self->swarm_->open_stream(peer, std::move(protos));
    if (!opened.stream) {
      deadline.cancel();
      {
        auto event = Event{OutboundFailure{
            peer, id, timed_out ? StreamFailure::kTimeout : opened.failure,
            std::move(opened.error)}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
      co_return;
    }
    NegotiatedStream ns = std::move(*opened.stream);
    current = ns.stream.get();
    if (timed_out) {
      ns.stream->reset();
      {
        auto event = Event{OutboundFailure{
            peer, id, StreamFailure::kTimeout,
            Error(Errc::kTimeout,
                  "exchange timed out")}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
      co_return;
    }
    auto slots = self->slots_for(ns.connection);
    while (slots->outbound >= self->config_.max_concurrent && !timed_out) {
      slots->cv.expires_at(asio::steady_timer::time_point::max());
      co_await slots->cv.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    ++slots->outbound;
    Result<Response> response = Error(Errc::kTimeout, "exchange timed out");
    if (!timed_out) {
      Codec codec = self->codec_;
      auto w = co_await codec.write_request(*ns.stream, std::move(request));
      if (w) w = co_await ns.stream->close_write();
      if (!w) {
        response = std::move(w).error();
      } else {
        response = co_await codec.read_response(*ns.stream);
      }
    }
    deadline.cancel();
    current = nullptr;
    --slots->outbound;
    self->release(ns.connection, slots);
    if (!response) {
      ns.stream->reset();
      const bool closed = !self->swarm_->connection_remote_addr(ns.connection).has_value();
      auto* lazy = dynamic_cast<LazySelectStream*>(ns.stream.get());
      StreamFailure kind = timed_out ? StreamFailure::kTimeout
                           : (lazy != nullptr && lazy->refused())
                               ? StreamFailure::kUnsupportedProtocols
                               : (closed ? StreamFailure::kConnectionClosed : StreamFailure::kIo);
      {
        auto event = Event{OutboundFailure{
            peer, id, kind,
            std::move(response).error()}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
      co_return;
    }
    ns.stream.reset();
    {
      auto event = Event{typename Event::InboundResponse{
          peer, id, std::move(*response)}};  // named: see the coroutine-temporary note in swarm.h
      co_await self->emit(std::move(event));
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<RequestResponse> self, NegotiatedStream ns) {
    using InboundFailure = typename Event::InboundFailure;
    if (!self) co_return;
    auto slots = self->slots_for(ns.connection);
    if (slots->inbound >= self->config_.max_concurrent) {
      ns.stream->reset();
      self->release(ns.connection, slots);
      {
        auto event = Event{InboundFailure{
            ns.peer, StreamFailure::kIo,
            Error(Errc::kUnavailable,
                  "too many concurrent exchanges")}};  // named: see the coroutine-temporary note in
                                                       // swarm.h
        co_await self->emit(std::move(event));
      }
      co_return;
    }
    ++slots->inbound;
    using State = typename ResponseChannel::State;
    auto state = std::make_shared<State>(self->swarm_->executor());
    bool timed_out = false;
    Stream* stream = ns.stream.get();
    Deadline deadline(self->swarm_->executor(), self->config_.timeout, [&timed_out, stream, state] {
      timed_out = true;
      stream->reset();
      state->open = false;
      state->cv.cancel();
    });
    Codec codec = self->codec_;
    std::optional<std::string> refusal;
    if (self->admission_.check) {
      auto check = self->admission_.check(ns.peer);
      refusal = co_await std::move(check);
    }
    // A codec that needs to know the sender (the bulk codec hands it to the receiver while it
    // reads) takes the peer the connection's handshake proved.
    Result<Request> request = Error(Errc::kInternal, "no request read");
    if (!refusal) {
      if constexpr (requires { codec.read_request(*ns.stream, ns.peer); }) {
        request = co_await codec.read_request(*ns.stream, ns.peer);
      } else {
        request = co_await codec.read_request(*ns.stream);
      }
      if (!request && request.error().code == Errc::kPermission && self->admission_.refuse) {
        refusal = request.error().message;
      }
    }
    Result<void> outcome = ok();
    if (refusal && self->admission_.refuse) {
      Response answer = self->admission_.refuse(std::move(*refusal));
      auto w = co_await codec.write_response(*ns.stream, std::move(answer));
      if (w) w = co_await ns.stream->close_write();
      if (w) w = co_await drain(*ns.stream);
      outcome = std::move(w);
    } else if (refusal) {
      outcome = Error(Errc::kPermission, std::move(*refusal));
    } else if (!request) {
      outcome = std::move(request).error();
    } else {
      {
        auto event = Event{typename Event::InboundRequest{
            ns.peer, ns.connection, std::move(*request),
            ResponseChannel(state)}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
      while (!state->answered && !state->dropped && state->open) {
        state->cv.expires_at(asio::steady_timer::time_point::max());
        co_await state->cv.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!state->answered) {
        outcome = timed_out ? Error(Errc::kTimeout, "exchange timed out")
                            : Error(Errc::kCancelled, "the request was dropped without a response");
      } else {
        Response response = std::move(*state->response);
        auto w = co_await codec.write_response(*ns.stream, std::move(response));
        if (w) w = co_await ns.stream->close_write();
        outcome = std::move(w);
      }
    }
    deadline.cancel();
    state->open = false;
    --slots->inbound;
    self->release(ns.connection, slots);
    if (!outcome) {
      ns.stream->reset();
      {
        auto event = Event{InboundFailure{
            ns.peer, timed_out ? StreamFailure::kTimeout : StreamFailure::kIo,
            std::move(outcome).error()}};  // named: see the coroutine-temporary note in swarm.h
        co_await self->emit(std::move(event));
      }
      co_return;
    }
    {
      auto event = Event{typename Event::ResponseSent{
          ns.peer}};  // named: see the coroutine-temporary note in swarm.h
      co_await self->emit(std::move(event));
    }
  }

  // Reads the rest of a refused request and drops it, until the requester ends its side.
  static asio::awaitable<Result<void>> drain(Stream& stream) {
    std::array<std::uint8_t, 16384> scratch{};
    for (;;) {
      auto n = co_await stream.read_some(scratch);
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return ok();
    }
  }

  std::shared_ptr<Swarm> swarm_;
  RequestResponseConfig config_;
  Codec codec_;
  EventSink<Event> sink_;
  Admission admission_;
  RequestId next_id_ = 1;
  std::unordered_map<ConnectionId, std::shared_ptr<Slots>> slots_;
};

}  // namespace tarnbeck::p2p
