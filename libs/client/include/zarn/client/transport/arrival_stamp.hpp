#pragma once
// When a datagram reached its socket, as the kernel stamped it: a reader held up on a busy machine still judges a
// datagram by when it came, not by when it got round to reading it.
//
//   stamp_arrivals(fd);                                  // once, on the socket
//   const auto got = receive_stamped(fd, buffer, 0, from, sizeof from_storage);
//   if (got.size >= 0) ... got.arrived ...               // the steady clock's reading of its arrival

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>

namespace zarn::client {

// Asks the kernel to stamp each datagram received on fd (SO_TIMESTAMPNS); false when it refuses.
bool stamp_arrivals(int fd);

struct StampedDatagram {
  ssize_t size = -1;    // recvmsg's result: below 0 on an error, errno then left as the receive set it
  socklen_t from_len = 0;
  // Carried from the stamp's wall clock to the steady clock; the moment of the receive when the datagram carries
  // no stamp (or one from the future).
  std::chrono::steady_clock::time_point arrived{};
};

// One recvmsg into buffer (flags as recvmsg takes them), the sender's address into from (from_room bytes of room).
StampedDatagram receive_stamped(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr* from, socklen_t from_room);

}  // namespace zarn::client
