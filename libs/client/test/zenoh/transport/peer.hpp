#pragma once
// The test's side of a link, in plain blocking calls: loopback socket pairs, and the batches a
// scripted peer writes and reads. Our own session runs on a runtime beside it (Ours).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "zarn/client/zenoh/proto/codec.hpp"
#include "zarn/client/zenoh/transport/session.hpp"

namespace zarn::client::zenoh::transport::test {

struct FdPair {
  int ours = -1;
  int theirs = -1;
};
// Two ends of a loopback TCP connection, or of a pair of connected loopback UDP sockets.
FdPair tcp_pair();
FdPair udp_pair();
void close_fd(int fd);
// Ends the peer's side of a stream with FIN and keeps the socket open: a close while our keep-alives lie unread
// would reset the connection instead, which reads as a failed link rather than the stream's end.
void end_stream(int fd);

// The peer's batches: with the 2-byte length on a stream, alone in a datagram otherwise.
void write_batch(int fd, proto::View body, LinkKind kind = LinkKind::Stream);
// The next batch within the deadline; none at the end of the stream or past the deadline.
std::optional<proto::Buffer> read_batch(int fd, LinkKind kind = LinkKind::Stream, int timeout_ms = 5000);
// Whether the other end closed the stream within the deadline (what still came is skipped).
bool wait_end_of_stream(int fd, int timeout_ms = 5000);

// Our session, run on a runtime of its own: what it delivered (each message re-encoded) and how
// it ended. react runs on the session's task for each delivered message.
class Ours {
 public:
  using React = std::function<void(Session&, const proto::NetworkMessage&)>;
  Ours();
  ~Ours();
  void start(int fd, LinkKind kind, bool connect, SessionConfig config, React react = {});

  // Each waits with a deadline: the session open (or its handshake failed), n messages delivered,
  // the session's end.
  bool wait_open(int timeout_ms = 5000);
  bool wait_delivered(std::size_t n, int timeout_ms = 5000);
  bool wait_end(int timeout_ms = 5000);
  std::shared_ptr<Session> session();
  std::vector<proto::Buffer> delivered();
  std::optional<SessionEnd> open_failed();
  std::optional<SessionEnd> ended();

 private:
  static asio::awaitable<void> drive(Ours* self, int fd, LinkKind kind, bool connect, SessionConfig config);
  rt::RuntimeHandle rt_;
  rt::JoinHandle<void> task_;
  React react_;
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Session> session_;
  std::vector<proto::Buffer> delivered_;
  std::optional<SessionEnd> open_failed_;
  std::optional<SessionEnd> ended_;
};

}  // namespace zarn::client::zenoh::transport::test
