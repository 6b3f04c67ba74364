// The viewer endpoint and the viz settings: the VELNA switch, the address rules with given default
// routes (no network needed), the URL texts, the live stream on a real data server, the defaults.
#include <gtest/gtest.h>

#include "viz/config.hpp"
#include "viz/endpoint.hpp"

namespace zarn::cli::viz {
namespace viz_endpoint_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test but still returns a default address, so the calling
// expression can finish.
IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

// Success gives an empty text, so a comparison with an expected message fails if the call
// unexpectedly succeeds. The auto parameter lets one helper serve results of different value
// types.
std::string error_of(const auto& r) { return r ? std::string() : r.error().alternate(); }

TEST(VizEndpoint, VelnaOffFalseOrZeroRefusesWithTheRawValue) {
  // The match ignores case, while the message repeats the value just as it was given.
  for (const auto* v : {"OFF", "False", "0", "off"}) {
    EXPECT_EQ(error_of(check_viewer_enabled(v)), std::string("viz cannot start while VELNA=") + v + "; unset VELNA or enable it");
  }
  // The whole value has to match: a leading space, an extra letter, "no" and the empty text all
  // leave the viewer enabled.
  for (const auto* v : {" off", "no", "", "1", "offf"}) EXPECT_TRUE(check_viewer_enabled(v)) << v;
  EXPECT_TRUE(check_viewer_enabled(std::nullopt));
}

TEST(VizEndpoint, BindTakesAConcreteAddressAsGiven) {
  // A probe without routes shows that neither the default nor an explicit --bind depends on the
  // network.
  auto none = [] { return DefaultRoutes{}; };
  EXPECT_EQ(resolve_viewer_address(false, std::nullopt, none).value(), ip("127.0.0.1"));
  for (const auto* a : {"::1", "127.0.0.1", "192.0.2.7"}) EXPECT_EQ(resolve_viewer_address(false, ip(a), none).value(), ip(a));
  EXPECT_EQ(error_of(resolve_viewer_address(false, ip("0.0.0.0"), none)), "--bind requires a concrete IP address, not 0.0.0.0");
  EXPECT_EQ(error_of(resolve_viewer_address(false, ip("::"), none)), "--bind requires a concrete IP address, not ::");
  EXPECT_EQ(error_of(resolve_viewer_address(true, ip("127.0.0.1"), none)), "--bind cannot be used with --lan");
}

TEST(VizEndpoint, LanTakesThePrivateDefaultRouteAddressIpv4First) {
  struct Case {
    std::optional<std::string> v4, v6;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"192.168.1.20", "fd12::7", "192.168.1.20"},
      {"203.0.113.9", "fd00::5", "fd00::5"},
      {"172.32.0.5", std::nullopt, ""},
      {"100.128.0.1", std::nullopt, ""},
      {"172.32.0.5", "2001:db8::4", ""},
      {"127.0.0.1", "::1", ""},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "fc00::1", "fc00::1"},
      // The ranges at their edges.
      {"10.255.255.255", std::nullopt, "10.255.255.255"},
      {"172.16.0.0", std::nullopt, "172.16.0.0"},
      {"172.31.255.255", std::nullopt, "172.31.255.255"},
      {"172.15.255.255", std::nullopt, ""},
      {"169.254.0.1", std::nullopt, "169.254.0.1"},
      {"100.64.0.0", std::nullopt, "100.64.0.0"},
      {"100.127.255.255", std::nullopt, "100.127.255.255"},
      {"100.63.255.255", std::nullopt, ""},
      {"192.167.1.1", "fe80::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v4.value_or("-") + " " + c.v6.value_or("-"));
    // The probe stands in for the system's route lookup, so each row decides which addresses the
    // machine appears to have.
    auto probe = [&] {
      return DefaultRoutes{c.v4 ? IpAddress::parse(*c.v4) : std::nullopt, c.v6 ? IpAddress::parse(*c.v6) : std::nullopt};
    };
    auto r = resolve_viewer_address(true, std::nullopt, probe);
    if (c.want.empty()) {
      EXPECT_EQ(error_of(r), "--lan found no private address on the default route");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, ip(c.want));
    }
  }
}

TEST(VizEndpoint, UrlHostTextAndOriginWriteIpv6InBrackets) {
  // Without the brackets the colons of an IPv6 address could not be told from the one before the
  // port.
  EXPECT_EQ(grpc_url(ip("fd00::5"), 40123), "velna+http://[fd00::5]:40123/proxy");
  // The origin pattern fixes scheme and host but leaves the port open with `*`.
  EXPECT_EQ(allowed_origin_pattern(ip("fd00::5")), "http://[fd00::5]:*");
  EXPECT_EQ(viewer_host_text(ip("fd00::5")), "[fd00::5]");
  EXPECT_EQ(grpc_url(ip("192.168.1.20"), 7), "velna+http://192.168.1.20:7/proxy");
  EXPECT_EQ(allowed_origin_pattern(ip("192.168.1.20")), "http://192.168.1.20:*");
  EXPECT_EQ(viewer_host_text(ip("192.168.1.20")), "192.168.1.20");
}

TEST(VizEndpoint, TheLiveStreamServesItsUrlWithTheSharedSettings) {
  for (const auto* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto live = open_viewer_stream("Zarn Glove SN1", ip(host), 16ms, 8u << 20);
    ASSERT_TRUE(live) << error_of(live);
    // The caller passes no port, so the test reads back the one in use and builds the expected URL
    // from it.
    const auto port = live->server->port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(live->grpc_url, grpc_url(ip(host), port));
    EXPECT_EQ(live->stream.application_id(), "Zarn Glove SN1");
    // The flush must come before the count, since a message still waiting in the stream would not
    // be in the server's history.
    ASSERT_TRUE(live->stream.flush());
    EXPECT_EQ(live->server->stats().history_messages, 1u);  // the recording's own message
    // The port is held: a second server cannot take it.
    auto again = velna::DataServer::start({.host = host, .port = port});
    // `live` is still in scope and holds the port, so this start has to fail.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Address already in use");
  }
  auto c = live_batcher(16ms);
  EXPECT_EQ(c.flush_interval, std::chrono::nanoseconds(16ms));
  // 2 MiB per flush. The row limit below is the largest 64-bit value and so out of reach, which
  // leaves interval and size to decide.
  EXPECT_EQ(c.flush_bytes, 2'097'152u);
  EXPECT_EQ(c.flush_rows, UINT64_MAX);
  EXPECT_EQ(c.max_rows_if_unsorted, 8192u);
  EXPECT_EQ(c.max_bytes_in_flight, 104'857'600u);
  // An address of no interface here is the system's own error, without context.
  EXPECT_EQ(error_of(open_viewer_stream("x", ip("192.0.2.1"), 16ms, 8u << 20)), "Cannot assign requested address");
}

TEST(VizConfig, DefaultsAreFixedAndTheRenderPeriodIsRounded) {
  const auto a = make_viz_config();
  // Two separate calls must agree, so no setting may depend on state or on the time of the call.
  EXPECT_EQ(a, make_viz_config());
  EXPECT_EQ(a.render_rate_hz, 60);
  EXPECT_EQ(a.grpc_memory_limit, 8'388'608u);
  EXPECT_EQ(a.flush_interval, 16ms);
  EXPECT_EQ(a.chart_window, 60s);
  EXPECT_EQ(a.pose_eye.position, (Vec3{0.02f, -0.27f, 0.085f}));
  EXPECT_EQ(a.series_colors[4], (Color{231, 76, 60, 255}));
  EXPECT_FALSE(a.line_grid_visible);
  // 1,000,000,000 ns / 60 is 16,666,666.67 and rounds up, while / 3 is 333,333,333.33 and rounds
  // down. Truncation would fail the first check, and always rounding up the second.
  EXPECT_EQ(duration_from_rate(60).count(), 16'666'667);
  EXPECT_EQ(duration_from_rate(3).count(), 333'333'333);
}

}  // namespace
}  // namespace viz_endpoint_test
}  // namespace zarn::cli::viz
