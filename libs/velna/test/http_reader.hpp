#pragma once
// A loopback HTTP/1.1 client on a raw socket, for the data server's tests: it sends exactly the
// request given, reads the status and headers, then de-chunks the body into our stream reader.
// A client that never calls read_* is a browser that stopped reading.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarn/velna/format.hpp"

namespace zarn::velna::test {

class HttpReader {
 public:
  // Connects to 127.0.0.1:port; receive_buffer shrinks the socket's buffer (0: the default).
  static HttpReader connect(std::uint16_t port, int receive_buffer = 0);
  HttpReader(HttpReader&& o) noexcept;
  ~HttpReader();

  void send(const std::string& request);
  // "GET /proxy" with Host 127.0.0.1:port.
  void get_proxy(std::uint16_t port);

  // Waits for the status line and headers; false on a time-out or a closed connection.
  bool read_head(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int status() const { return status_; }
  // Header names are lower-cased.
  std::optional<std::string> header(const std::string& lower_name) const;

  // Reads until `count` messages have arrived (in all), the stream ends or the time is up.
  const std::vector<Message>& read_messages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::vector<Message>& messages() const { return messages_; }
  // The final chunk has arrived.
  bool ended() const { return ended_; }
  const std::optional<Error>& stream_error() const { return reader_.error(); }

 private:
  explicit HttpReader(int fd) : fd_(fd) {}
  bool fill(std::chrono::milliseconds timeout);  // more bytes into raw_; false: closed or time-out
  void dechunk();

  int fd_ = -1;
  std::string raw_;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  bool chunked_ = false;
  bool closed_ = false;
  bool ended_ = false;
  StreamReader reader_;
  std::vector<Message> messages_;
};

}  // namespace zarn::velna::test
