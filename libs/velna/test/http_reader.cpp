/*
 * Talks to a server on the loopback address and turns its chunked reply into decoded messages.
 * Bytes go from the socket through fill() into raw_; read_head() cuts the head off the front, and
 * dechunk() then passes each complete chunk's payload to the stream reader and collects the
 * finished messages. read_head() must succeed before read_messages(), because it sets chunked_,
 * without which dechunk() takes nothing from raw_.
 */
#include "http_reader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <utility>

namespace zarn::velna::test {

HttpReader HttpReader::connect(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // Set before connecting, since TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return HttpReader(fd);
}

// Leaves -1 in the source, so its destructor does not close the descriptor now owned here.
HttpReader::HttpReader(HttpReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), raw_(std::move(o.raw_)), status_(o.status_), headers_(std::move(o.headers_)),
      chunked_(o.chunked_), closed_(o.closed_), ended_(o.ended_), reader_(std::move(o.reader_)), messages_(std::move(o.messages_)) {}

HttpReader::~HttpReader() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpReader::send(const std::string& request) {
  std::size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would end
    // the test process. On an error the rest is dropped silently.
    const auto n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void HttpReader::get_proxy(std::uint16_t port) {
  send("GET /proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

bool HttpReader::fill(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A time-out leaves closed_ unset, so a later call can try again; an end or error from recv is
  // final.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  raw_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool HttpReader::read_head(std::chrono::milliseconds timeout) {
  // One deadline for the whole head, so a server that trickles bytes cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return false;
  }
  const std::string head = raw_.substr(0, end);
  // Body bytes that arrived along with the head stay in raw_ for dechunk().
  raw_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from 9 are the
  // code.
  status_ = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers_[name] = value;
  }
  chunked_ = header("transfer-encoding") == "chunked";
  return true;
}

std::optional<std::string> HttpReader::header(const std::string& lower_name) const {
  auto it = headers_.find(lower_name);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

void HttpReader::dechunk() {
  while (chunked_ && !ended_) {
    const auto line_end = raw_.find("\r\n");
    if (line_end == std::string::npos) break;
    const auto size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
    // Waits for the whole chunk with its closing line break: "1a" means 26 bytes, so 2 + 2 + 26 +
    // 2 = 32 must be there.
    if (raw_.size() < line_end + 2 + size + 2) break;
    if (size == 0) {
      ended_ = true;
      break;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(raw_.data() + line_end + 2);
    reader_.feed(std::span<const std::uint8_t>(data, size));
    // Erase only after feeding, because data points into raw_. Messages may span chunks; the
    // stream reader keeps the partial one.
    raw_.erase(0, line_end + 2 + size + 2);
  }
  while (auto m = reader_.next()) messages_.push_back(std::move(*m));
}

const std::vector<Message>& HttpReader::read_messages(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Handles bytes already buffered first, as they may be enough without waiting on the socket.
  dechunk();
  while (messages_.size() < count && !ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) break;
    dechunk();
  }
  return messages_;
}

}  // namespace zarn::velna::test
