#pragma once
// When a datagram reached its socket, as the kernel stamped it: a reader held up on a busy machine still judges a
// datagram by when it came, not by when it got round to reading it.
//
//   stamp_arrivals(fd);                       // once, on the socket
//   ... ::recvmsg(fd, &m, 0) with a control buffer of kArrivalControlSize bytes ...
//   const auto at = datagram_arrival(m);      // the steady clock's reading of its arrival

#include <sys/socket.h>
#include <time.h>

#include <chrono>

namespace zarn::client {

// Room for the stamp in a receive's control buffer.
inline constexpr std::size_t kArrivalControlSize = CMSG_SPACE(sizeof(timespec));

// Asks the kernel to stamp each datagram received on fd (SO_TIMESTAMPNS); false when it refuses.
bool stamp_arrivals(int fd);

// The arrival of the datagram a receive filled m for, carried from the stamp's wall clock to the steady clock; now
// when it carries no stamp (or one from the future).
std::chrono::steady_clock::time_point datagram_arrival(const msghdr& m);

}  // namespace zarn::client
