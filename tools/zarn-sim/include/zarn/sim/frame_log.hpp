#pragma once
// What the simulator received and what it wrote, kept for tests to read: every well-formed frame with its
// whole header (flags included) and payload, and every write it made on a link.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/core/frame.hpp"
#include "zarn/sim/faults.hpp"

namespace zarn::sim {

struct ReceivedFrame {
  LinkKind link = LinkKind::Udp;
  std::string peer;  // "127.0.0.1:40000" for UDP, "pty" for the serial link
  core::WireFrameHeader header;
  std::vector<std::uint8_t> payload;
  std::chrono::steady_clock::time_point at;
};

// One write() or sendto() on a link, bytes as written (faults included).
struct SentWrite {
  LinkKind link = LinkKind::Udp;
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
};

// One line: "rx udp 127.0.0.1:40000 type=0x02 flags=0x00 session=0x00000000 seq=2 node=0 len=4 payload=01e80703".
std::string format_received(const ReceivedFrame& f);

class FrameLog {
 public:
  using Predicate = std::function<bool(const std::vector<ReceivedFrame>&)>;

  void add(ReceivedFrame f);
  void add_rejected();
  void add_write(SentWrite w);

  std::vector<ReceivedFrame> received() const;
  std::vector<SentWrite> writes() const;
  // Inputs that were not a well-formed frame (bad CRC, a datagram of the wrong length, ...).
  std::uint64_t rejected() const;
  void clear();

  // Waits until `done` holds for the received frames, or the time is up; returns whether it held.
  bool wait_until(const Predicate& done, std::chrono::milliseconds timeout) const;
  // Waits until at least `count` writes are logged (a write is logged just after it is made, so a host may
  // read the bytes first).
  bool wait_for_writes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedFrame> received_;
  std::vector<SentWrite> writes_;
  std::uint64_t rejected_ = 0;
};

}  // namespace zarn::sim
