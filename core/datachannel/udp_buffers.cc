#include "core/datachannel/udp_buffers.h"

#include <mutex>

#include "core/base/log.h"

namespace tarnbeck::datachannel {
namespace {

constexpr std::string_view kUdpBuffersLogTarget = "tarnbeck::datachannel";

using platform::SocketBufferKind;

// Asks for the target, halving after each refusal down to the smallest step; the first size
// the system takes ends the ladder (Linux takes the first and cuts it to its ceiling).
void climb_down(UdpBufferControl& control, SocketBufferKind kind) {
  for (std::uint64_t size = kUdpBufferTarget; size >= kUdpBufferSmallest; size /= 2) {
    if (!control.request(kind, size)) return;
  }
}

class SocketControl final : public UdpBufferControl {
 public:
  explicit SocketControl(int fd) : fd_(fd) {}
  std::error_code request(SocketBufferKind kind, std::uint64_t bytes) override {
    return platform::request_socket_buffer(fd_, kind, bytes);
  }
  Result<std::uint64_t> kept(SocketBufferKind kind) override {
    return platform::kept_socket_buffer(fd_, kind);
  }

 private:
  int fd_;
};

}  // namespace

void UdpBufferStatusSlot::store(const UdpBufferOptimizationStatus& status) {
  std::unique_lock lock(mu_);
  status_ = status;
}

std::optional<UdpBufferOptimizationStatus> UdpBufferStatusSlot::load() const {
  std::shared_lock lock(mu_);
  return status_;
}

UdpBufferStatusSlot& process_udp_buffer_slot() {
  static UdpBufferStatusSlot slot;
  return slot;
}

UdpBufferOptimizationStatus size_udp_buffers(UdpBufferControl& control, std::string_view label,
                                             UdpBufferStatusSlot& slot) {
  climb_down(control, SocketBufferKind::kReceive);
  climb_down(control, SocketBufferKind::kSend);
  UdpBufferOptimizationStatus status;
  auto receive = control.kept(SocketBufferKind::kReceive);
  auto send = control.kept(SocketBufferKind::kSend);
  status.receive_bytes = receive ? *receive : 0;
  status.send_bytes = send ? *send : 0;
  status.target_bytes = kUdpBufferTarget;
  const bool ready =
      status.receive_bytes >= kUdpBufferReady && status.send_bytes >= kUdpBufferReady;
  status.state = ready ? UdpBufferOptimizationState::kReady : UdpBufferOptimizationState::kLimited;
  slot.store(status);
  const std::uint64_t target_mib = kUdpBufferTarget / 1'048'576;
  if (ready) {
    EP_LOG_INFO(kUdpBuffersLogTarget,
                "[DataChannel] {} UDP buffers: recv={}KiB send={}KiB (requested {}MiB)", label,
                status.receive_bytes / 1024, status.send_bytes / 1024, target_mib);
  } else {
    EP_LOG_WARN(kUdpBuffersLogTarget,
                "[DataChannel] {} UDP buffers remain critically limited: recv={}KiB send={}KiB "
                "(wanted {}MiB); transfers continue with reduced burst tolerance",
                label, status.receive_bytes / 1024, status.send_bytes / 1024, target_mib);
  }
  return status;
}

void optimize_udp_buffers(boost::asio::ip::udp::socket& socket, std::string_view label) {
  SocketControl control(socket.native_handle());
  (void)size_udp_buffers(control, label, process_udp_buffer_slot());
}

std::optional<UdpBufferOptimizationStatus> udp_buffer_status() {
  return process_udp_buffer_slot().load();
}

}  // namespace tarnbeck::datachannel
