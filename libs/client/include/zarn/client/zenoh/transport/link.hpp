#pragma once
// One link of a transport session: a connected stream socket (TCP, Unix), whose batches each have
// their length before them, or a connected datagram socket (UDP), one batch a datagram. Reading
// and writing may go on at once, from different tasks.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zarn/client/zenoh/proto/zint.hpp"
#include "zarn/runtime/asio.hpp"

namespace zarn::client::zenoh::transport {

enum class LinkKind : std::uint8_t { Stream, Datagram };

// The other end of a connected socket as records name it: "ip:port", or for a Unix socket the path it was
// reached at; empty when unknown.
std::string peer_address(int fd);

// Why a read gave no batch.
struct LinkEnd {
  enum class Kind : std::uint8_t { EndOfStream, Failed, TooLarge };
  Kind kind = Kind::EndOfStream;
};

class Link {
 public:
  // Takes over fd, a connected socket of the given kind; null when it cannot be registered.
  static std::shared_ptr<Link> adopt(const asio::any_io_executor& ex, int fd, LinkKind kind);
  virtual ~Link() = default;

  virtual LinkKind kind() const = 0;
  // The next batch (a view valid until the next read); a batch longer than `max_batch` is refused.
  virtual asio::awaitable<std::expected<proto::View, LinkEnd>> read_batch(std::size_t max_batch) = 0;
  // Batches each preceded by its 2-byte length, as a transmit queue holds them: a stream link
  // writes them as they are, a datagram link sends each batch alone, without its length.
  virtual asio::awaitable<bool> write(proto::View framed) = 0;
  // The same without waiting, from any thread: how much of framed went (whole batches on a datagram
  // link), none when the link failed. What is left waits for write.
  virtual std::optional<std::size_t> try_write(proto::View framed) = 0;
  // Ends both directions; a pending read ends.
  virtual void shutdown() = 0;
  // The other end's address as records name it ("127.0.0.1:40112", a socket path); empty when unknown.
  virtual std::string peer() const { return {}; }

  // Where a reader takes its batches while it waits in read_batch: a datagram link that may hands each batch it
  // reads to the sink on the thread that read it, and the reader stays suspended (resuming it for every datagram
  // was most of what a stream's frame cost). The reader still gets what it must judge itself: a batch too large, a
  // failure, the end. Set by the reader, which keeps the sink alive until it sets none; the default takes none.
  using BatchSink = std::function<void(proto::View)>;
  virtual void set_batch_sink(BatchSink* sink) { (void)sink; }
};

}  // namespace zarn::client::zenoh::transport
