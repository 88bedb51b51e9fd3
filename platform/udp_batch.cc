/*
 * Moves UDP datagrams in batches over a native socket handle. Receiving points a fixed set of
 * slots at one large buffer, lets recvmmsg fill them, and hands out views by index until the next
 * receive. Sending first tries to pass a run of datagrams as one segmented message, then falls
 * back to sendmmsg with one message per datagram. Both directions retry on EINTR and give other
 * failures as an error code, with a full or empty socket shown as operation_would_block.
 */
#include "platform/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnbeck::platform {
namespace {

// A coalesced run arrives as one message, so a slot has to hold a whole run, not just one
// datagram.
constexpr std::size_t kSlotBytes = 65536;
// Datagrams per sendmmsg, and the kernel's limits for one segmented send.
constexpr std::size_t kSendMessages = 64;
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::error_code error_of(int e) {
  if (would_block(e)) return std::make_error_code(std::errc::operation_would_block);
  return std::error_code(e, std::generic_category());
}

// Errors by which a segmented send says the route or device cannot take it.
bool segmentation_refused(int e) {
  // send_udp_datagrams answers a match by sending the same datagrams singly; if the cause was
  // something else, sendmmsg then reports its own error.
  return e == EIO || e == EINVAL || e == EMSGSIZE || e == EOPNOTSUPP || e == ENOPROTOOPT;
}

}  // namespace

UdpOffloads enable_udp_offloads(int fd) {
  UdpOffloads out;
  int value = 0;
  socklen_t len = sizeof value;
  // Reading the option changes nothing on the socket: success alone shows that the kernel knows
  // it. The segment size travels with each send in a control message.
  out.segmentation = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &value, &len) == 0;
  value = 1;
  out.receive_coalescing = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &value, sizeof value) == 0;
  return out;
}

void disable_udp_receive_coalescing(int fd) {
  int off = 0;
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &off, sizeof off);
}

struct UdpReceiveSlots::Storage {
  std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kMessages * kSlotBytes]};
  mmsghdr msgs[kMessages];
  iovec iov[kMessages];
  sockaddr_storage names[kMessages];
  alignas(cmsghdr) std::uint8_t control[kMessages][CMSG_SPACE(sizeof(int))];
  std::size_t received = 0;
};

UdpReceiveSlots::UdpReceiveSlots() : storage_(std::make_unique<Storage>()) {}
UdpReceiveSlots::~UdpReceiveSlots() = default;

std::size_t UdpReceiveSlots::receive(int fd, std::error_code& ec) {
  auto& s = *storage_;
  ec.clear();
  // Zeroed before the call, so that after a failure message() gives empty messages, not views of
  // the previous batch.
  s.received = 0;
  for (std::size_t i = 0; i < kMessages; ++i) {
    s.iov[i].iov_base = s.buffer.get() + i * kSlotBytes;
    s.iov[i].iov_len = kSlotBytes;
    // Rebuilt for each call, since recvmmsg overwrites the name length, control length and flags
    // with its results.
    s.msgs[i] = mmsghdr{};
    s.msgs[i].msg_hdr.msg_name = &s.names[i];
    s.msgs[i].msg_hdr.msg_namelen = sizeof s.names[i];
    s.msgs[i].msg_hdr.msg_iov = &s.iov[i];
    s.msgs[i].msg_hdr.msg_iovlen = 1;
    s.msgs[i].msg_hdr.msg_control = s.control[i];
    s.msgs[i].msg_hdr.msg_controllen = sizeof s.control[i];
  }
  for (;;) {
    const int got = ::recvmmsg(fd, s.msgs, static_cast<unsigned>(kMessages), MSG_DONTWAIT, nullptr);
    if (got >= 0) {
      s.received = static_cast<std::size_t>(got);
      return s.received;
    }
    const int e = errno;
    if (e == EINTR) continue;
    ec = error_of(e);
    return 0;
  }
}

UdpReceiveSlots::Message UdpReceiveSlots::message(std::size_t i) const {
  auto& s = *storage_;
  Message out;
  if (i >= s.received) return out;
  auto& h = s.msgs[i].msg_hdr;
  // The span and the source pointer refer to the slots' own memory: the next receive() overwrites
  // them.
  out.bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(s.iov[i].iov_base),
                                            s.msgs[i].msg_len);
  out.source = h.msg_name;
  out.source_len = h.msg_namelen;
  out.truncated = (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) out.segment = static_cast<std::size_t>(size);
    }
  }
  return out;
}

std::size_t send_udp_datagrams(int fd, const void* to, std::size_t to_len,
                               const std::uint8_t* bytes, const std::uint16_t* sizes,
                               std::size_t count, bool& segmentation, std::error_code& ec) {
  ec.clear();
  if (count == 0) return 0;
  auto* name = const_cast<void*>(to);
  const auto namelen = static_cast<socklen_t>(to_len);
  if (segmentation && count > 1) {
    // A run of same-sized datagrams, optionally closed by one shorter datagram.
    const std::size_t segment = sizes[0];
    // Sizes 1200, 1200, 700, 1200 give a run of 3 and a total of 3100: the shorter 700 is taken
    // and closes the run, since the kernel cuts at every 1200 bytes and only the last piece may be
    // short.
    std::size_t run = 1, total = segment;
    while (run < count && run < kMaxSegments && total + sizes[run] <= kMaxSegmentedBytes) {
      if (sizes[run] > segment) break;
      total += sizes[run];
      ++run;
      if (sizes[run - 1] < segment) break;
    }
    if (run > 1) {
      iovec iov{const_cast<std::uint8_t*>(bytes), total};
      alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msghdr h{};
      h.msg_name = name;
      h.msg_namelen = namelen;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment16 = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &segment16, sizeof segment16);
      for (;;) {
        // A datagram send is taken whole or not at all, so success means the entire run.
        if (::sendmsg(fd, &h, MSG_DONTWAIT) >= 0) return run;
        const int e = errno;
        if (e == EINTR) continue;
        if (!segmentation_refused(e)) {
          ec = error_of(e);
          return 0;
        }
        segmentation = false;  // this route or device does not segment: one datagram per message
        break;
      }
    }
  }
  mmsghdr msgs[kSendMessages];
  iovec iov[kSendMessages];
  // A larger count is sent in part; the return value tells how far it got.
  const std::size_t n = std::min(count, kSendMessages);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    iov[i].iov_base = const_cast<std::uint8_t*>(bytes + offset);
    iov[i].iov_len = sizes[i];
    offset += sizes[i];
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = name;
    msgs[i].msg_hdr.msg_namelen = namelen;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent > 0) return static_cast<std::size_t>(sent);
    // A result of zero sets no errno, so it is reported as would-block.
    const int e = sent == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    ec = error_of(e);
    return 0;
  }
}

}  // namespace tarnbeck::platform
