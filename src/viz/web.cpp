#include "viz/web.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "viz/web_assets.hpp"
#include "zarn/runtime/process.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/velna/http_server.hpp"

namespace zarn::cli::viz {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript";

constexpr std::array kRoutes = {
    WebRoute{"/", "wrapper.html", kHtml},
    WebRoute{"/index.html", "wrapper.html", kHtml},
    WebRoute{"/viewer/", "index.html", kHtml},
    WebRoute{"/viewer/index.html", "index.html", kHtml},
    WebRoute{"/viewer/favicon.ico", "favicon.ico", "image/x-icon"},
    WebRoute{"/viewer/apple-touch-icon.png", "apple-touch-icon.png", "image/png"},
    WebRoute{"/viewer/sw.js", "sw.js", kJs},
    WebRoute{"/viewer/velna_viewer.js", "velna_viewer.js", kJs},
    WebRoute{"/viewer/velna_viewer_bg.wasm", "velna_viewer_bg.wasm", "application/wasm"},
    WebRoute{"/signed-in", "no-sign-in.html", kHtml},
    WebRoute{"/signed-out", "no-sign-in.html", kHtml},
};

// A route with its file's bytes.
struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::span<const unsigned char> bytes;
};

// Every route with its embedded file; a route without one would be a build fault.
std::vector<Asset> build_assets() {
  std::vector<Asset> out;
  const auto files = embedded_viewer_files();
  for (const auto& r : kRoutes) {
    auto f = std::ranges::find(files, r.file, &EmbeddedFile::name);
    if (f != files.end()) out.push_back({r.path, r.content_type, f->bytes});
  }
  return out;
}

// Runs each connection on the server's own thread: requests are answered one at a time.
class SameThread final : public velna::http::ConnectionQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The server thread's work: each request answered from the route table.
void answer(const std::vector<Asset>& assets, const velna::http::Request& req, velna::http::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    return;
  }
  const std::string_view target = req.target;
  const auto path = target.substr(0, target.find('?'));
  auto a = std::ranges::find(assets, path, &Asset::path);
  if (a == assets.end()) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_header("velna-final-length", std::to_string(a->bytes.size()));
  // Written straight from the embedded bytes; a HEAD answer carries the length and no body.
  const auto bytes = a->bytes;
  res.set_content_provider(bytes.size(), std::string(a->content_type), [bytes](std::size_t offset, std::size_t length, velna::http::Sink& sink) {
    return sink.write(reinterpret_cast<const char*>(bytes.data() + offset), length);
  });
}

void serve_web_viewer(velna::http::Server& server) {
  rt::set_current_thread_name("zarn_viz_web_viewer");
  server.listen_after_bind();
}

// xdg-open with the URL as its one argument, no shell; its output goes nowhere (ours may be JSON).
void open_in_browser(const std::string& url) {
  auto child = rt::process::spawn({.program = "xdg-open", .args = {url}, .env = rt::process::current_environment()});
  if (!child) return;
  const pid_t pid = child->pid;
  // Reaped in the background, so that no zombie stays behind for the run.
  try {
    std::thread([pid] {
      (void)rt::process::wait(pid);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

struct WebViewer::Impl {
  std::vector<Asset> assets;
  std::unique_ptr<velna::http::Server> server;
  std::thread thread;
  std::string url;
  std::uint16_t port = 0;
  std::atomic<bool> ended{false};  // the server thread has left its loop

  ~Impl() {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
};

std::span<const WebRoute> web_routes() { return kRoutes; }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string web_viewer_url(const IpAddress& address, std::uint16_t port, const std::vector<std::string>& grpc_urls) {
  std::string url = "http://" + address.url_host() + ":" + std::to_string(port);
  while (url.ends_with('/')) url.pop_back();
  url += "?theme=dark";
  for (const auto& g : grpc_urls) url += "&url=" + percent_encode(g);
  return url;
}

WebViewer::WebViewer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebViewer::WebViewer(WebViewer&&) noexcept = default;
WebViewer& WebViewer::operator=(WebViewer&&) noexcept = default;
WebViewer::~WebViewer() = default;

const std::string& WebViewer::url() const { return impl_->url; }
std::uint16_t WebViewer::port() const { return impl_->port; }

std::expected<WebViewer, Error> start_web_viewer(const IpAddress& address, const std::vector<std::string>& grpc_urls, bool open_browser) {
  if (address.is_unspecified()) {
    return std::unexpected(Error("web viewer host must be a concrete IP address, not " + address.text()));
  }
  auto impl = std::make_unique<WebViewer::Impl>();
  impl->assets = build_assets();
  const auto* assets = &impl->assets;
  auto server = velna::http::make_http_server({
      .handler = [assets](const velna::http::Request& req, velna::http::Response& res) { answer(*assets, req, res); },
      .new_queue = [] { return std::make_unique<SameThread>(); },
      // One request per connection, and a connection that sends nothing is let go soon, so that no browser holds
      // the only thread.
      .keep_alive_max_count = 1,
      .keep_alive_timeout = std::chrono::seconds(1),
      .read_timeout = std::chrono::seconds(1),
      .write_timeout = std::chrono::seconds(5),
  });
  if (!server) return std::unexpected(Error("failed to start the Web Viewer server: " + server.error()));
  impl->server = std::move(*server);
  errno = 0;
  const int port = impl->server->bind_to_any_port(address.text());
  if (port < 0) {
    const int e = errno;
    return std::unexpected(Error(std::string("failed to bind the Web Viewer server: ") + (e != 0 ? std::strerror(e) : "cannot listen on " + address.text())));
  }
  if (port == 0 || port > 65535) return std::unexpected(Error("Web Viewer server did not bind an IP socket"));
  impl->port = static_cast<std::uint16_t>(port);
  try {
    impl->thread = std::thread([raw = impl.get()] {
      serve_web_viewer(*raw->server);
      raw->ended = true;
    });
  } catch (const std::system_error&) {
    return std::unexpected(Error("failed to start the Web Viewer server thread"));
  }
  // Released before the thread listens, the server could not be stopped: wait until it does.
  while (!impl->server->is_running() && !impl->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl->url = web_viewer_url(address, impl->port, grpc_urls);
  if (open_browser) open_in_browser(impl->url);
  return WebViewer(std::move(impl));
}

}  // namespace zarn::cli::viz
