#pragma once
// Sending host data on a stream the host publishes, for blocking callers.
//
//   send_stream_data(*publish_stream, stream_id, bytes);   // blocking; see below for the runtime used

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

class StreamDataSender {
 public:
  virtual ~StreamDataSender() = default;
  // Sends host data on the published stream (fragmented when it does not fit one frame).
  virtual asio::awaitable<std::expected<void, ClientError>> send(std::uint16_t stream_id,
                                                                 std::vector<std::uint8_t> data) = 0;
};

// Runs the send for a blocking caller: in place on a multi-thread runtime's worker; outside any runtime
// on the process-wide shared runtime (not a connection's, which may be gone while a publisher lives);
// on a current-thread runtime not at all (CurrentThreadRuntimeNotSupported).
std::expected<void, ClientError> send_stream_data(StreamDataSender& sender, std::uint16_t stream_id,
                                                  std::span<const std::uint8_t> data);

// The process-wide runtime of blocking stream sends: made on first use, kept for the life of the process.
const rt::RuntimeHandle& shared_stream_runtime();

}  // namespace zarn::client
