// The HTTP module: the one place that speaks to cpp-httplib, loaded by make_http_server() on first use.
#include <httplib.h>
#include <sys/socket.h>

#include "zarn/velna/http_server.hpp"

namespace zarn::velna::http {
namespace {

// Lets a ConnectionQueue stand in for the task queue of cpp-httplib and owns it, so both end
// together.
class QueueAdapter final : public httplib::TaskQueue {
 public:
  explicit QueueAdapter(std::unique_ptr<ConnectionQueue> queue) : queue_(std::move(queue)) {}
  void enqueue(std::function<void()> fn) override { queue_->enqueue(std::move(fn)); }
  void shutdown() override { queue_->shutdown(); }

 private:
  std::unique_ptr<ConnectionQueue> queue_;
};

// Borrows the library's sink for the length of one provider call. A provider must not keep the
// reference it is given, since the adapter lives on the stack of the lambdas in apply().
class SinkAdapter final : public Sink {
 public:
  explicit SinkAdapter(httplib::DataSink& sink) : sink_(sink) {}
  bool write(const char* data, std::size_t size) override { return sink_.write(data, size); }
  void done() override { sink_.done(); }
  bool is_writable() const override { return sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
};

// Copies what the handler may see, so the result does not depend on the library's request. A
// header that occurs twice stays two entries, and the body is not passed on.
Request to_request(const httplib::Request& req) {
  Request out{.method = req.method, .path = req.path, .target = req.target, .headers = {}};
  out.headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
  return out;
}

void apply(Response&& from, httplib::Response& res) {
  res.status = from.status;
  for (auto& [name, value] : from.headers) res.set_header(name, value);
  // A provider with a known length wins over a chunked one. With neither, the response carries
  // just its status and headers. The callbacks are moved into the lambdas because the library
  // calls them after apply() has returned and the Response is gone.
  if (from.provider) {
    res.set_content_provider(from.length, from.content_type,
                             [provider = std::move(from.provider)](std::size_t offset, std::size_t length,
                                                                   httplib::DataSink& sink) {
                               SinkAdapter adapter(sink);
                               return provider(offset, length, adapter);
                             });
  } else if (from.chunked_provider) {
    res.set_chunked_content_provider(
        from.content_type,
        [provider = std::move(from.chunked_provider)](std::size_t offset, httplib::DataSink& sink) {
          SinkAdapter adapter(sink);
          return provider(offset, adapter);
        },
        [released = std::move(from.released)](bool ended) {
          // Called when the library lets go of the chunked body, with its success flag, so
          // resources held for the stream can be freed after a broken connection too.
          if (released) released(ended);
        });
  }
}

// Wraps one cpp-httplib server and sends every request to the single handler in the settings.
// settings_ is declared before http_ so that it is destroyed after it: the library's callbacks
// reach settings_ through this.
class HttplibServer final : public Server {
 public:
  explicit HttplibServer(ServerSettings settings) : settings_(std::move(settings)) {
    if (settings_.new_queue) {
      // The library takes ownership of the raw pointer and deletes it when listening ends.
      http_.new_task_queue = [make = settings_.new_queue] { return new QueueAdapter(make()); };
    }
    http_.set_keep_alive_max_count(settings_.keep_alive_max_count);
    http_.set_keep_alive_timeout(settings_.keep_alive_timeout.count());
    http_.set_read_timeout(settings_.read_timeout);
    http_.set_write_timeout(settings_.write_timeout);
    // This callback replaces the library's default socket options. SO_REUSEADDR lets a restarted
    // server bind its port while old connections are still in TIME_WAIT.
    http_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Runs before the library looks up routes, and Handled ends the lookup there. Worker threads
    // call it, so the handler may be entered by several at once.
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Response out;
      settings_.handler(to_request(req), out);
      apply(std::move(out), res);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  int bind_to_any_port(const std::string& host) override { return http_.bind_to_any_port(host); }
  bool bind_to_port(const std::string& host, int port) override { return http_.bind_to_port(host, port); }
  // Needs a successful bind first, then blocks until stop() is called from another thread.
  bool listen_after_bind() override { return http_.listen_after_bind(); }
  bool is_running() const override { return http_.is_running(); }
  void stop() override { http_.stop(); }

 private:
  ServerSettings settings_;
  httplib::Server http_;
};

}  // namespace
}  // namespace zarn::velna::http

// C linkage keeps the name unmangled, as load() looks it up by this exact string through dlsym.
// The settings are moved out of the caller's object, and the caller owns the returned server.
extern "C" zarn::velna::http::Server* zarn_velna_http_make_server(zarn::velna::http::ServerSettings* settings) {
  return new zarn::velna::http::HttplibServer(std::move(*settings));
}
