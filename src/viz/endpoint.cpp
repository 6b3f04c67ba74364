/*
 * Decides whether the viewer may start, picks the address it is served from, and opens the data
 * server with the recording stream on top of it. The address comes from the caller or from probing
 * the system's default routes, and then goes into the listening host, the allowed origin and the
 * page's URL alike. Failures come back as Error values. On success the returned ViewerStream owns
 * the pair, and its destructor stops the server.
 */
#include "viz/endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zarn::cli::viz {

namespace {

// Works byte by byte on A to Z only, so the result doesn't depend on the locale and bytes of
// multibyte characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A UDP socket of the family, connected to `to`; the local address the system chose for it.
std::optional<IpAddress> probe(int family, const sockaddr* to, socklen_t to_len) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IpAddress> out;
  sockaddr_storage any{};
  // Only the family is set, which leaves the wildcard address and port 0. Bind therefore fixes no
  // address, and connect makes the system choose one by its routing table. getsockname has to come
  // last, as before the connect it would still report the wildcard.
  any.ss_family = static_cast<sa_family_t>(family);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // The storage type is larger than either address type, so bind gets the length that belongs to
  // the family.
  const socklen_t any_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) == 0 && ::connect(fd, to, to_len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, 4);
      out = IpAddress::v4(b);
    } else {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
      out = IpAddress::v6(b);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<void, Error> check_viewer_enabled(std::optional<std::string_view> velna) {
  if (!velna) return {};
  // Only the comparison uses the lowered copy, and the message quotes the value as it was set:
  // "Off" is refused as VELNA=Off. Other values, such as "no", pass.
  const auto lower = ascii_lower(*velna);
  if (lower == "0" || lower == "false" || lower == "off") {
    return std::unexpected(Error("viz cannot start while VELNA=" + std::string(*velna) + "; unset VELNA or enable it"));
  }
  return {};
}

std::expected<void, Error> check_viewer_enabled() {
  const char* v = std::getenv("VELNA");
  // getenv gives null for an unset variable, and a string_view must not be built from null, so
  // that case becomes nullopt and passes the check.
  return check_viewer_enabled(v ? std::optional<std::string_view>(v) : std::nullopt);
}

DefaultRoutes probe_default_routes() {
  // Both probes run before either result is looked at.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9);
  // Port and IPv4 address go in network byte order, hence htons and htonl; the IPv6 address is
  // filled byte by byte and needs no swap.
  v4.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  v6.sin6_addr.s6_addr[0] = 0x20;  // 2001:db8::1
  v6.sin6_addr.s6_addr[1] = 0x01;
  v6.sin6_addr.s6_addr[2] = 0x0d;
  v6.sin6_addr.s6_addr[3] = 0xb8;
  v6.sin6_addr.s6_addr[15] = 0x01;
  DefaultRoutes r;
  r.v4 = probe(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  r.v6 = probe(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  return r;
}

bool is_private_address(const IpAddress& a) {
  const auto& b = a.bytes();
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
  if (a.is_v6()) return (b[0] & 0xFE) == 0xFC;
  // The masks test ranges of the second byte. After 172, & 0xF0 accepts 16 to 31 (20 gives 16, 32
  // gives 32); after 100, & 0xC0 accepts 64 to 127 (100 gives 64, 128 gives 128).
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 100 && (b[1] & 0xC0) == 64);
}

std::expected<IpAddress, Error> resolve_viewer_address(bool lan, const std::optional<IpAddress>& bind,
                                                       const std::function<DefaultRoutes()>& probe_routes) {
  if (!lan) {
    if (!bind) return IpAddress::v4({127, 0, 0, 1});
    if (bind->is_unspecified()) return std::unexpected(Error("--bind requires a concrete IP address, not " + bind->text()));
    return *bind;
  }
  // Refused before probing, so conflicting options open no sockets.
  if (bind) return std::unexpected(Error("--bind cannot be used with --lan"));
  const auto routes = probe_routes();
  // A route that is missing or has a public address is skipped rather than ending the search, so a
  // public IPv4 address still lets a private IPv6 one be chosen.
  for (const auto& a : {routes.v4, routes.v6}) {
    if (a && is_private_address(*a)) return *a;
  }
  return std::unexpected(Error("--lan found no private address on the default route"));
}

std::string grpc_url(const IpAddress& address, std::uint16_t port) {
  return "velna+http://" + address.url_host() + ":" + std::to_string(port) + "/proxy";
}

std::string viewer_host_text(const IpAddress& address) { return address.url_host(); }

std::string allowed_origin_pattern(const IpAddress& address) { return "http://" + viewer_host_text(address) + ":*"; }

ViewerStream::~ViewerStream() {
  // The pointer is null once the object has been moved from, so the emptied source doesn't stop
  // the server its new owner is using. Members outlive the destructor body, so the server stops
  // before the stream member is destroyed.
  if (server) server->stop();
}

velna::BatcherConfig live_batcher(std::chrono::nanoseconds flush_interval) {
  velna::BatcherConfig c;
  c.flush_interval = flush_interval;
  c.flush_bytes = 2'097'152;
  c.flush_rows = velna::BatcherConfig::kNever;
  c.max_rows_if_unsorted = 8192;
  c.max_bytes_in_flight = 104'857'600;
  return c;
}

std::expected<ViewerStream, Error> open_viewer_stream(const std::string& application_id, const IpAddress& address,
                                                      std::chrono::nanoseconds flush_interval, std::uint64_t memory_limit) {
  auto failed = [](const velna::Error& e) {
    return std::unexpected(Error::caused_by("failed to start the Velna live stream", Error(e.message())));
  };
  // The server binds and keeps the port: no other process can take it between choosing and
  // listening. The socket takes the address without brackets.
  auto server = velna::DataServer::start({.host = address.text(),
                                          .port = 0,
                                          .memory_limit = memory_limit,
                                          .allowed_origins = {allowed_origin_pattern(address)}});
  // A bind failure is the system's own error, as choosing a port would have given it.
  if (!server && server.error().code == velna::ErrorCode::System) return std::unexpected(Error(server.error().message()));
  // System errors have already returned above, so only the other start failures get the live
  // stream message.
  if (!server) return failed(server.error());
  auto stream = velna::RecordingStreamBuilder(application_id).batcher(live_batcher(flush_interval)).open(*server);
  if (!stream) {
    (*server)->stop();
    // No ViewerStream exists yet to stop the server in its destructor, which is why this path
    // stops it by hand.
    return failed(stream.error());
  }
  // The port was chosen by the system, so it is known only from the running server. It must be
  // read before the next line moves the server pointer away.
  auto url = grpc_url(address, (*server)->port());
  return ViewerStream(std::move(*stream), std::move(*server), std::move(url));
}

}  // namespace zarn::cli::viz
