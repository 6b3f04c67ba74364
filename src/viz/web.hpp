#pragma once
// The web viewer server: serves the embedded viewer page over plain HTTP/1 from a thread of its
// own, on the viewer address and a port the system chooses, and builds the URL that is printed
// and opened. Releasing the handle stops the server and joins its thread.
//
//   auto web = start_web_viewer(address, {live.grpc_url}, !args.no_open);  // web->url()

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "viz/ip_address.hpp"

namespace zarn::cli::viz {

struct WebRoute {
  std::string_view path;          // matched exactly, case-sensitive, the query cut off
  std::string_view file;          // an embedded file's name
  std::string_view content_type;
};
// The nine routes, answered for GET and HEAD.
std::span<const WebRoute> web_routes();

// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// "http://{host}:{port}?theme=dark" and "&url={percent-encoded}" for each data URL.
std::string web_viewer_url(const IpAddress& address, std::uint16_t port, const std::vector<std::string>& grpc_urls);

class WebViewer {
 public:
  struct Impl;
  explicit WebViewer(std::unique_ptr<Impl> impl);
  WebViewer(WebViewer&&) noexcept;
  WebViewer& operator=(WebViewer&&) noexcept;
  // Unblocks the server and waits for its thread.
  ~WebViewer();

  const std::string& url() const;
  std::uint16_t port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Refuses an unspecified address before any socket is opened; binds (address, 0); starts the
// server thread; opens the URL in the default browser when asked (xdg-open, a failure ignored).
std::expected<WebViewer, Error> start_web_viewer(const IpAddress& address, const std::vector<std::string>& grpc_urls, bool open_browser);

}  // namespace zarn::cli::viz
