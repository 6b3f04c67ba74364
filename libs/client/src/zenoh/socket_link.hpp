#pragma once
// A link to a session of another process over a connected stream socket, once the greetings are
// exchanged. A message is written by the thread that sends it, without blocking; only when the
// socket is full does a writer task wait for room. The reader hands each message to the session
// on its own task, and what the session sends while it handles what one read brought (a reply
// and its final, say) leaves in one write at the end. One watch task per link sends keep-alives
// and ends a link whose other end has been silent for a whole lease, so no timer is armed per
// message.

#include <asio/generic/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "message.hpp"
#include "session_core.hpp"

namespace zarn::client::zenoh::detail {

using GenericSocket = asio::generic::stream_protocol::socket;

// A keep-alive marker that also says "my declarations so far have all been sent".
inline constexpr std::uint64_t kSyncDone = 1;

class SocketFace final : public Face, public std::enable_shared_from_this<SocketFace> {
 public:
  SocketFace(Zid zid, WhatAmI mode, GenericSocket writer);
  ~SocketFace() override;
  void send(const Message& m) override;
  // What is queued is still written, then the socket ends.
  void close() override;
  // Ends the socket at once, in both directions (the reader then ends too).
  void end();
  bool ended() const;
  // Whether anything was written since the last call.
  bool wrote_since_last_asked() { return wrote_.exchange(false); }

  // Set once the other end has said that its declarations so far are all sent.
  std::atomic<bool> synced{false};

 private:
  enum class Flush : std::uint8_t { Done, Full, Broken };
  Flush flush_locked();
  // Writes what it can and, when the socket is full, leaves the rest to the writer task.
  void write_locked();
  void end_locked();
  static asio::awaitable<void> wait_for_room(std::shared_ptr<SocketFace> self);
  // Writes what was held back while this thread's link reader handled a read.
  void uncork();
  friend class ReadBatch;

  mutable std::mutex m_;
  GenericSocket writer_;
  Bytes out_;               // frames not yet written, from out_pos_ on
  std::size_t out_pos_ = 0;
  bool waiting_ = false;    // the socket is full: the writer task writes what is queued
  bool corked_ = false;     // held back until the reader of this thread ends its batch
  bool closing_ = false;
  bool ended_ = false;
  std::atomic<bool> wrote_{false};
};

struct SocketLink {
  std::shared_ptr<SocketFace> face;
  std::uint64_t face_id = 0;
};
// Joins the connected socket (the reader, and its duplicate for writing) to the session as a face
// and starts the link's tasks.
SocketLink start_socket_link(const std::shared_ptr<SessionCore>& core, GenericSocket reader, GenericSocket writer,
                             Zid zid, WhatAmI mode);

}  // namespace zarn::client::zenoh::detail
