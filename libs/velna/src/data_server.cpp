#include "zarn/velna/data_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "server_history.hpp"
#include "zarn/core/loopback.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/velna/format.hpp"
#include "zarn/velna/http_server.hpp"

namespace zarn::velna {

namespace {

constexpr std::string_view kRoute = "/proxy";
constexpr std::string_view kStreamType = "application/octet-stream";
// How often a waiting stream looks whether its browser went away.
constexpr auto kIdleCheck = std::chrono::milliseconds(200);
// How long a stop waits for the streams to end.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
// Packets written per wake-up at most, so that a stop is seen soon.
constexpr std::size_t kWriteBatch = 64;

// Runs each connection on a named thread; at most `max` at once, the rest wait their turn. The
// server's own pool would leave the threads unnamed.
class ConnectionThreads final : public http::ConnectionQueue {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(fn));
    if (idle_ == 0 && threads_.size() < max_) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    rt::set_current_thread_name("zarn_velna_connection");
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Connections already accepted are served even while stopping: each closes its socket.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::size_t max_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

std::string ascii_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Client {
  std::condition_variable cv;
  std::deque<PacketPtr> queue;  // guarded by the server's mutex, as is everything below
  ClientStats stats;
  bool done = false;            // the server stops: end the stream
};

}  // namespace

struct DataServer::Impl {
  DataServerOptions options;
  std::uint64_t queue_limit = 0;
  std::unique_ptr<http::Server> http;
  std::thread listener;
  std::atomic<bool> listener_ended{false};
  std::uint16_t port = 0;

  mutable std::mutex m;
  ServerHistory history{0};
  std::vector<std::shared_ptr<Client>> clients;
  std::condition_variable gone;  // a client's stream has ended
  bool stopped = false;

  explicit Impl(DataServerOptions o)
      : options(std::move(o)), queue_limit(options.client_queue_bytes.value_or(options.memory_limit)), history(options.memory_limit) {}

  // A slow browser loses its oldest timed messages; static data and layout always go through.
  void enqueue_locked(Client& c, const PacketPtr& p) {
    c.queue.push_back(p);
    c.stats.queued_bytes += p->bytes.size();
    for (auto it = c.queue.begin(); c.stats.queued_bytes > queue_limit && it != c.queue.end();) {
      if (!is_droppable(**it)) {
        ++it;
        continue;
      }
      c.stats.queued_bytes -= (*it)->bytes.size();
      ++c.stats.dropped_messages;
      it = c.queue.erase(it);
    }
  }

  bool host_allowed(const http::Request& req) const {
    if (!core::is_loopback_host(options.host)) return true;
    // A page of another site could reach the loopback stream through a name it rebinds to
    // 127.0.0.1; the browser still sends that name.
    const auto host = ascii_lower(req.header("Host"));
    const auto port_text = ":" + std::to_string(port);
    return host == bracketed(options.host) + port_text || host == "localhost" + port_text;
  }

  void add_cors(const http::Request& req, http::Response& res) const {
    if (!req.has_header("Origin")) return;
    const auto origin = req.header("Origin");
    for (const auto& pattern : options.allowed_origins) {
      if (origin_matches(pattern, origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        return;
      }
    }
  }

  void route(const http::Request& req, http::Response& res) {
    if (!host_allowed(req)) {
      res.status = 403;
      return;
    }
    if (req.path != kRoute) {
      res.status = 404;
      return;
    }
    if (req.method == "OPTIONS") {
      res.status = 204;
      add_cors(req, res);
      if (res.has_header("Access-Control-Allow-Origin")) {
        res.set_header("Access-Control-Allow-Methods", "GET, HEAD");
        res.set_header("Access-Control-Max-Age", "600");
      }
      return;
    }
    if (req.method == "HEAD") {
      res.status = 200;
      add_cors(req, res);
      res.set_header("Content-Type", std::string(kStreamType));
      res.set_header("Cache-Control", "no-store");
      return;
    }
    if (req.method != "GET") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD, OPTIONS");
      return;
    }
    serve_stream(req, res);
  }

  void serve_stream(const http::Request& req, http::Response& res) {
    auto client = std::make_shared<Client>();
    {
      std::lock_guard lock(m);
      if (stopped) {
        res.status = 503;
        return;
      }
      for (const auto& p : history.snapshot()) enqueue_locked(*client, p);
      clients.push_back(client);
    }
    res.status = 200;
    add_cors(req, res);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    auto preamble = std::make_shared<std::vector<std::uint8_t>>(stream_preamble());
    res.set_chunked_content_provider(
        std::string(kStreamType),
        [this, client, preamble](std::size_t offset, http::Sink& sink) { return pump(*client, *preamble, offset, sink); },
        [this, client](bool) { remove(client); });
  }

  // Writes what the client's queue holds; waits a little when it is empty.
  bool pump(Client& c, const std::vector<std::uint8_t>& preamble, std::size_t offset, http::Sink& sink) {
    if (offset == 0 && !sink.write(reinterpret_cast<const char*>(preamble.data()), preamble.size())) return false;
    std::vector<PacketPtr> out;
    {
      std::unique_lock lock(m);
      if (c.queue.empty() && !c.done) c.cv.wait_for(lock, kIdleCheck, [&] { return c.done || !c.queue.empty(); });
      if (c.done) {
        lock.unlock();
        sink.done();
        return true;
      }
      while (!c.queue.empty() && out.size() < kWriteBatch) {
        c.stats.queued_bytes -= c.queue.front()->bytes.size();
        out.push_back(std::move(c.queue.front()));
        c.queue.pop_front();
      }
    }
    // Nothing to send: an empty write would end the chunked stream, so only look whether the
    // browser is still there.
    if (out.empty()) return sink.is_writable();
    for (const auto& p : out) {
      if (!sink.write(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size())) return false;
    }
    std::lock_guard lock(m);
    c.stats.sent_messages += out.size();
    return true;
  }

  void remove(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(m);
    std::erase(clients, client);
    gone.notify_all();
  }
};

bool origin_matches(std::string_view pattern, std::string_view origin) {
  if (!pattern.ends_with(":*")) return pattern == origin;
  const auto prefix = pattern.substr(0, pattern.size() - 1);  // keeps the ":"
  if (!origin.starts_with(prefix)) return false;
  const auto port = origin.substr(prefix.size());
  return !port.empty() && port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

DataServer::DataServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DataServer::~DataServer() { stop(); }

Result<std::shared_ptr<DataServer>> DataServer::start(DataServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  auto* raw = impl.get();
  const auto max = raw->options.max_connections;
  http::ServerSettings settings{
      .handler = [raw](const http::Request& req, http::Response& res) { raw->route(req, res); },
      .new_queue = [max] { return std::make_unique<ConnectionThreads>(max); },
      // One request per connection: a stream ends its connection, and nothing waits on an idle one.
      .keep_alive_max_count = 1,
      // A connection that sends no request is let go soon.
      .keep_alive_timeout = std::chrono::seconds(1),
      .read_timeout = std::chrono::seconds(2),
      // A browser that has stopped reading for this long is let go (it reconnects and replays); it also bounds
      // how long a stop waits for such a browser.
      .write_timeout = std::chrono::seconds(2),
  };
  auto server = http::make_http_server(std::move(settings));
  if (!server) return fail(ErrorCode::System, server.error());
  raw->http = std::move(*server);

  errno = 0;
  const int port = raw->options.port == 0 ? raw->http->bind_to_any_port(raw->options.host)
                                          : (raw->http->bind_to_port(raw->options.host, raw->options.port) ? raw->options.port : -1);
  if (port < 0) {
    const int e = errno;
    return fail(ErrorCode::System, e != 0 ? std::string(std::strerror(e)) : "cannot listen on " + raw->options.host);
  }
  raw->port = static_cast<std::uint16_t>(port);
  try {
    raw->listener = std::thread([raw] {
      rt::set_current_thread_name("zarn_velna_server");
      raw->http->listen_after_bind();
      raw->listener_ended = true;
    });
  } catch (const std::system_error& e) {
    return fail(ErrorCode::System, e.what());
  }
  // stop() before the listener runs would leave it listening; wait until it does.
  while (!raw->http->is_running() && !raw->listener_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::shared_ptr<DataServer>(new DataServer(std::move(impl)));
}

std::uint16_t DataServer::port() const { return impl_->port; }

Result<void> DataServer::accept(std::span<const PacketPtr> batch) {
  std::lock_guard lock(impl_->m);
  if (impl_->stopped) return fail(ErrorCode::ServerStopped);
  for (const auto& p : batch) {
    impl_->history.add(p);
    for (const auto& c : impl_->clients) impl_->enqueue_locked(*c, p);
  }
  for (const auto& c : impl_->clients) c->cv.notify_one();
  return {};
}

void DataServer::stop() {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (const auto& c : impl_->clients) {
      c->done = true;
      c->cv.notify_one();
    }
  }
  {
    // Each stream ends with its last chunk before the socket closes, so that a browser sees an
    // end rather than a broken connection; one that has stopped reading is not waited for long.
    std::unique_lock lock(impl_->m);
    impl_->gone.wait_for(lock, kStopGrace, [&] { return impl_->clients.empty(); });
  }
  impl_->http->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

DataServerStats DataServer::stats() const {
  std::lock_guard lock(impl_->m);
  return {impl_->history.bytes(), impl_->history.messages(), impl_->history.dropped(), impl_->clients.size()};
}

std::vector<ClientStats> DataServer::clients() const {
  std::lock_guard lock(impl_->m);
  std::vector<ClientStats> out;
  for (const auto& c : impl_->clients) out.push_back(c->stats);
  return out;
}

}  // namespace zarn::velna
