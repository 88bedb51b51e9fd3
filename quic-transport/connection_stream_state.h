// The state of one stream of a Connection; included by the connection's own sources only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic-transport/connection.h"
#include "quic-transport/connection_receive_buffer.h"
#include "quic-transport/connection_send_buffer.h"

namespace tarnbeck::quic {

struct Connection::StreamState {
  std::int64_t id = -1;
  // receive side
  StreamReceiveBuffer rbuf;
  bool fin_received = false;
  bool reset_received = false;
  bool read_stopped = false;  // the peer was asked to stop sending (stream_stop_reading)
  // send side
  SendBuffer sbuf;
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_sent = false;
  // The library's stop-sending callback came: this side stopped reading before the stream's end
  // (the peer's STOP_SENDING shows as write_shut).
  bool stop_sending_received = false;
  bool write_shut = false;   // the library refused more of it (the peer stopped the stream)
  bool blocked = false;      // flow control: waits for extend_max_stream_data
  bool unsent_full = false;  // a write was cut short by the unsent limit
  bool queued = false;       // in send_order_
  bool lib_closed = false;
  bool released = false;  // the application let go; erased once ngtcp2 is done with it
};

}  // namespace tarnbeck::quic
