// OVERVIEW: batched UDP I/O on a socket's native handle: several datagrams per system call
// (recvmmsg, sendmmsg) and the kernel's segmentation offloads (UDP_SEGMENT on send, UDP_GRO on
// receive) where the kernel has them.
//
// Every call is one non-blocking attempt; the caller waits for readiness itself. Offloads are
// probed at run time: a kernel without them, or a route that refuses a segmented send, falls
// back to one datagram per message.
//
// Threading: a UdpReceiveSlots belongs to one receiver at a time; the functions of a handle are
// safe on any thread (the kernel serialises them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace tarnbeck::platform {

struct UdpOffloads {
  bool segmentation = false;        // UDP_SEGMENT: one send carries a run of datagrams
  bool receive_coalescing = false;  // UDP_GRO: one receive may carry a run of datagrams
};

// Probes segmentation and turns receive coalescing on for |fd|.
UdpOffloads enable_udp_offloads(int fd);
// Turns receive coalescing off again.
void disable_udp_receive_coalescing(int fd);

// Buffers for receiving up to kMessages messages in one call, each as large as UDP allows. The
// memory is left uninitialised: only what the kernel writes becomes resident.
class UdpReceiveSlots {
 public:
  static constexpr std::size_t kMessages = 16;
  struct Message {
    std::span<const std::uint8_t> bytes;
    const void* source = nullptr;  // a sockaddr of source_len bytes
    std::size_t source_len = 0;
    std::size_t segment = 0;  // the size of each coalesced datagram; 0: one datagram
    bool truncated = false;
  };

  UdpReceiveSlots();
  ~UdpReceiveSlots();
  UdpReceiveSlots(const UdpReceiveSlots&) = delete;
  UdpReceiveSlots& operator=(const UdpReceiveSlots&) = delete;

  // Receives what is waiting on |fd|, up to kMessages messages; returns how many. Errors:
  // operation_would_block when nothing is waiting, else recvmmsg's (a pending ICMP error, EBADF).
  std::size_t receive(int fd, std::error_code& ec);
  // Message |i| of the last receive.
  Message message(std::size_t i) const;

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

// One non-blocking attempt at sending the |count| datagrams laid end to end at |bytes| (|sizes|
// gives each one's length) to the sockaddr |to|. With |segmentation| set, a run of same-sized
// datagrams (optionally closed by one shorter) goes as one segmented send; a refusal of
// segmentation clears |segmentation| and the datagrams go by sendmmsg. Returns how many
// datagrams left (0 with |ec| set when the first could not go: operation_would_block, or the
// kernel's refusal of that datagram).
std::size_t send_udp_datagrams(int fd, const void* to, std::size_t to_len,
                               const std::uint8_t* bytes, const std::uint16_t* sizes,
                               std::size_t count, bool& segmentation, std::error_code& ec);

}  // namespace tarnbeck::platform
