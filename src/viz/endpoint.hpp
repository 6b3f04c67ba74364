#pragma once
// Where and whether the viewer is served: the VELNA switch, the viewer address (loopback, --bind
// or the private address of the default route with --lan), the data server's URL and the live
// recording stream both viewers share.
//
//   check_viewer_enabled()
//   address = resolve_viewer_address(lan, bind)
//   live = open_viewer_stream("Zarn Glove " + sn, address, 16ms, 8 MiB)  // live.grpc_url for the page

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "viz/ip_address.hpp"
#include "zarn/velna/data_server.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::cli::viz {

// Fails when VELNA is set to "0", "false" or "off" (ASCII letters in any case, nothing trimmed).
std::expected<void, Error> check_viewer_enabled();
// The same rule on a given value (nullopt: not set).
std::expected<void, Error> check_viewer_enabled(std::optional<std::string_view> velna);

// The local addresses of the default IPv4 and IPv6 routes; either is missing when its probe fails.
struct DefaultRoutes {
  std::optional<IpAddress> v4;
  std::optional<IpAddress> v6;
};
// Connects a UDP socket to a documentation address of each family (which sends nothing) and reads
// the local address the system picked.
DefaultRoutes probe_default_routes();

// 10/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10; fc00::/7.
bool is_private_address(const IpAddress& a);

// 127.0.0.1 by default; `bind` as given unless unspecified; with `lan`, the first private address
// of the default routes, IPv4 first. `probe` stands in for the real probes in tests.
std::expected<IpAddress, Error> resolve_viewer_address(bool lan, const std::optional<IpAddress>& bind,
                                                       const std::function<DefaultRoutes()>& probe = probe_default_routes);

// "velna+http://{address}:{port}/proxy", IPv6 in brackets.
std::string grpc_url(const IpAddress& address, std::uint16_t port);
// The data server's host text: dotted IPv4, or IPv6 in brackets.
std::string viewer_host_text(const IpAddress& address);
// "http://{host text}:*": pages served from the viewer address on any port.
std::string allowed_origin_pattern(const IpAddress& address);

// The live stream, its data server and the URL the page reads. Releasing it stops the server.
struct ViewerStream {
  velna::RecordingStream stream;
  std::shared_ptr<velna::DataServer> server;
  std::string grpc_url;

  ViewerStream(velna::RecordingStream s, std::shared_ptr<velna::DataServer> srv, std::string url)
      : stream(std::move(s)), server(std::move(srv)), grpc_url(std::move(url)) {}
  ViewerStream(ViewerStream&&) noexcept = default;
  ViewerStream& operator=(ViewerStream&&) noexcept = default;
  ~ViewerStream();
};

// The live stream's batcher: flush every `flush_interval`, at 2 MiB pending, never on a row count,
// 8192 rows unsorted, 100 MiB in flight.
velna::BatcherConfig live_batcher(std::chrono::nanoseconds flush_interval);

// Starts the data server on (address, a port the system chooses, kept) with the memory limit and
// the one allowed origin, and opens the stream on it. Our stream has no automatic log-time
// timeline: the viewers log on their own timelines only. A bind failure is the system's error;
// any other failure is "failed to start the Velna live stream" over its cause.
std::expected<ViewerStream, Error> open_viewer_stream(const std::string& application_id, const IpAddress& address,
                                                      std::chrono::nanoseconds flush_interval, std::uint64_t memory_limit);

}  // namespace zarn::cli::viz
