#pragma once
// The HTTP server of the viewer's data stream and of the web viewer page, over cpp-httplib.
//
// cpp-httplib is built with TLS and brotli: linking it makes every command load libssl, libcrypto and brotli and
// read the OpenSSL configuration before main, though only the viewers serve HTTP. So the code that speaks to it
// is a module of its own, carried inside the program and loaded on the first make_http_server(); these types are
// all that crosses into it (plain standard types, compiled alike on both sides).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::velna::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (names compare without case), or an empty text.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  Headers headers;

  bool has_header(std::string_view name) const { return find_header(headers, name) != nullptr; }
  std::string header(std::string_view name) const {
    const auto* value = find_header(headers, name);
    return value != nullptr ? *value : std::string();
  }
};

// Where a body's bytes go, while its connection lasts.
class Sink {
 public:
  virtual bool write(const char* data, std::size_t size) = 0;
  virtual void done() = 0;              // the chunked body ends
  virtual bool is_writable() const = 0;  // the peer is still there

 protected:
  ~Sink() = default;
};

struct Response {
  int status = -1;  // unset: 200
  Headers headers;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  bool has_header(std::string_view name) const { return find_header(headers, name) != nullptr; }

  // A body of a known length, written in pieces from offset on (a HEAD answer sends only the length).
  std::size_t length = 0;
  std::string content_type;
  std::function<bool(std::size_t offset, std::size_t length, Sink& sink)> provider;
  // A chunked body, written until the provider ends it or fails; then `released` runs once (true: it ended).
  std::function<bool(std::size_t offset, Sink& sink)> chunked_provider;
  std::function<void(bool ended)> released;

  void set_content_provider(std::size_t size, std::string type,
                            std::function<bool(std::size_t, std::size_t, Sink&)> fn) {
    length = size;
    content_type = std::move(type);
    provider = std::move(fn);
  }
  void set_chunked_content_provider(std::string type, std::function<bool(std::size_t, Sink&)> fn,
                                    std::function<void(bool)> on_release) {
    content_type = std::move(type);
    chunked_provider = std::move(fn);
    released = std::move(on_release);
  }
};

// Runs each accepted connection's work; the server makes one and shuts it down when it stops.
class ConnectionQueue {
 public:
  virtual ~ConnectionQueue() = default;
  virtual void enqueue(std::function<void()> work) = 0;
  virtual void shutdown() = 0;
};

struct ServerSettings {
  // Every request, whatever its method or path, is answered here.
  std::function<void(const Request&, Response&)> handler;
  std::function<std::unique_ptr<ConnectionQueue>()> new_queue;
  std::size_t keep_alive_max_count = 1;
  std::chrono::seconds keep_alive_timeout{1};
  std::chrono::milliseconds read_timeout{1000};
  std::chrono::milliseconds write_timeout{1000};
};

// The listening socket reuses the address only: sharing the port too (SO_REUSEPORT, the library's default) would
// let another process of the same user bind it and take part of the connections.
class Server {
 public:
  virtual ~Server() = default;
  virtual int bind_to_any_port(const std::string& host) = 0;  // the port, or -1 (errno set)
  virtual bool bind_to_port(const std::string& host, int port) = 0;
  virtual bool listen_after_bind() = 0;  // serves until stop()
  virtual bool is_running() const = 0;
  virtual void stop() = 0;
};

// A server, or why the HTTP module could not be loaded.
std::expected<std::unique_ptr<Server>, std::string> make_http_server(ServerSettings settings);

}  // namespace zarn::velna::http

// The module's one entry, looked up by this name.
extern "C" zarn::velna::http::Server* zarn_velna_http_make_server(zarn::velna::http::ServerSettings* settings);
