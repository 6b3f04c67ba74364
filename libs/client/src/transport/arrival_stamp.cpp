/*
 * Receives datagrams along with the time they reached the host, which can be well before they are
 * read. Stamping has to be switched on for the socket first; the receive then looks for the
 * kernel's stamp among the control messages and falls back to the time of reading when there is
 * none.
 */
#include "zarn/client/transport/arrival_stamp.hpp"

#include <time.h>

#include <array>
#include <cstring>

namespace zarn::client {

bool stamp_arrivals(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

namespace {

std::chrono::steady_clock::time_point datagram_arrival(const msghdr& m) {
  const auto now = std::chrono::steady_clock::now();
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    const auto stamped = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    // The stamp is wall-clock time, so only its age is carried over to the steady clock: stamped 3
    // ms ago means now minus 3 ms. A zero or negative age counts as now.
    const auto ago = std::chrono::system_clock::now() - stamped;
    return ago > std::chrono::system_clock::duration::zero()
               ? now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago)
               : now;
  }
  return now;
}

}  // namespace

StampedDatagram receive_stamped(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr* from, socklen_t from_room) {
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
  msghdr m{};
  m.msg_name = from;
  m.msg_namelen = from_room;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  StampedDatagram got;
  got.size = ::recvmsg(fd, &m, flags);
  // The caller reads errno for the cause; sender length and arrival are not filled in.
  if (got.size < 0) return got;
  got.from_len = m.msg_namelen;
  got.arrived = datagram_arrival(m);
  return got;
}

}  // namespace zarn::client
