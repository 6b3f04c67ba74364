/*
 * Opens sessions along the paths the client can take: the one shared by the process, attaching to
 * a device that another session already holds, and a router of its own linked to the device. The
 * coroutines are run to their end from the test thread by run(), and the device is played by a
 * second session or a token in the same process. Time limits are part of the checks, since a probe
 * that waits out its time-out could still return the right session.
 */
#include "zarn/client/zenoh/session_open.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "session_fixture.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace testing;
namespace log = zarn::rt::log;

rt::RuntimeHandle test_runtime() {
  rt::RuntimeOptions o;
  o.workers = 2;
  return rt::Runtime::multi_thread(std::move(o)).value();
}

template <class T>
T run(asio::awaitable<T> op) {
  // A static in a function template exists once per T, so operations with the same result type
  // share a runtime of two workers, which lives until the process exits.
  static auto rt = test_runtime();
  return rt->block_on(std::move(op));
}

TEST(SessionOpen, ConcurrentFirstCallersShareOneSession) {
  auto rt = test_runtime();
  // Two tasks on two workers may both find no shared session yet; both must come back with the
  // same pointer.
  auto h1 = rt::spawn(rt, init_zenoh_session());
  auto h2 = rt::spawn(rt, init_zenoh_session());
  auto a = h1.join_blocking().value();
  auto b = h2.join_blocking().value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(shared_zenoh_session(), *a);
  EXPECT_EQ(run(init_zenoh_session())->get(), a->get());
}

// Exit code of the child below: an open that ended after the exit had closed the shared session.
int open_after_exit() {
  auto r = run(init_zenoh_session());
  if (r) return 4;  // a session handed out and kept while the process goes
  // 3 is the expected end: the open failed and nothing was stored. 5 means that the open reported
  // failure but left a shared session behind.
  return shared_zenoh_session() ? 5 : 3;
}

TEST(SessionOpen, AnOpenThatEndsAfterTheExitClosedTheSharedSessionKeepsNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child of its own, where the shared session is not yet built
  EXPECT_EXIT(
      {
        // What an open needs is built first, so that it outlives the handler below; the shared session after it,
        // so that the exit closes that before the handler runs, as for an open under way on another runtime.
        (void)run(open_session_with_timeout(build_zenoh_session_config().value())).value();
        std::atexit([] { std::_Exit(open_after_exit()); });
        if (!run(init_zenoh_session())) std::_Exit(6);
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(SessionOpen, AutoAttachesToAProcessThatHoldsTheDevice) {
  auto holder = Session::open(Config{}).value();
  auto token = holder.declare_token("zarn/SN9/@alive").value();
  auto start = std::chrono::steady_clock::now();
  // The token on the @alive key of SN9 is what the probe finds. The open then stops there, so the
  // endpoint in connect_endpoints is not needed although it is given.
  auto r = run(open_zenoh_session({.router_endpoint = std::nullopt, .listen_endpoint = "tcp/127.0.0.1:0",
                                   .connect_endpoints = {"udp/192.168.1.50:7447"}, .serial = "SN9", .role = 0,
                                   .share = true}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->attached);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(r->session->mode(), WhatAmI::Peer) << "the probe session itself, no router";
}

TEST(SessionOpen, AutoWithoutHolderOrEndpointsAttachesAsClient) {
  auto start = std::chrono::steady_clock::now();
  auto r = run(open_zenoh_session({.router_endpoint = std::nullopt, .listen_endpoint = "tcp/127.0.0.1:0",
                                   .connect_endpoints = {}, .serial = "NOBODY", .role = 0, .share = false}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->attached);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the probe ends as soon as its query does";
}

TEST(SessionOpen, RouterRoleConnectsToTheDeviceAndListens) {
  auto device = Session::open(Config{}).value();
  auto r = run(open_zenoh_session({.router_endpoint = std::nullopt, .listen_endpoint = "tcp/127.0.0.1:0",
                                   .connect_endpoints = {device.locators().at(0)}, .serial = "SN7", .role = 1,
                                   .share = true}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->attached);
  EXPECT_EQ(r->session->mode(), WhatAmI::Router);
  // Port 0 in the request is replaced by the port the system chose, so the check below stops
  // before the number.
  ASSERT_EQ(r->session->locators().size(), 1u);
  EXPECT_TRUE(r->session->locators()[0].starts_with("tcp/127.0.0.1:"));
}

TEST(SessionOpen, ListenOffLoopbackFallsBackToARouterWithoutListening) {
  log::Capture cap;
  auto device = Session::open(Config{}).value();
  auto r = run(open_zenoh_session({.router_endpoint = std::nullopt, .listen_endpoint = "tcp/0.0.0.0:0",
                                   .connect_endpoints = {device.locators().at(0)}, .serial = "SN7", .role = 1,
                                   .share = true}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->attached);
  // The refused listen address costs the listener, not the session: the open still succeeds, with
  // no address to reach it at.
  EXPECT_TRUE(r->session->locators().empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_client::zenoh::session",
                           "router listen on tcp/0.0.0.0:0 failed (Protocol error: Failed to set listen endpoints: listen "
                           "endpoint is not on loopback"));
}

// A loopback UDP port that nobody holds: a device there never answers, and sends nothing elsewhere.
std::string silent_udp_endpoint() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at zero by the braces, so bind picks a free one and getsockname reads it
  // back, in network byte order. Closing the socket gives the port up, so that datagrams sent
  // there find no reader.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return "udp/127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(SessionOpen, DeviceThatDoesNotAnswerCannotBeReached) {
  log::Capture cap;
  const auto device = silent_udp_endpoint();
  auto r = run(open_zenoh_session({.router_endpoint = std::nullopt, .listen_endpoint = "tcp/127.0.0.1:0",
                                   .connect_endpoints = {device}, .serial = "SN8", .role = 2, .share = false}));
  ASSERT_TRUE(r) << "attach only: a client, no router";
  EXPECT_TRUE(r->attached);
  // The same silent device with role 1: there is no attached client to fall back on, so the open
  // fails and the error names the endpoint.
  auto direct = run(open_zenoh_session({.router_endpoint = std::nullopt, .listen_endpoint = "tcp/127.0.0.1:0",
                                        .connect_endpoints = {device}, .serial = "SN8", .role = 1, .share = false}));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().to_string().starts_with("Protocol error: Failed to open Zenoh session: cannot connect: " + device))
      << direct.error().to_string();
  // A failure to connect must not be taken for a failure to listen, which would log the fallback
  // warning.
  EXPECT_FALSE(cap.contains(log::Level::Warn, "zarn_client::zenoh::session", "router listen on"));
}

TEST(SessionOpen, RuntimesAreBuiltOnce) {
  auto b = bridge_runtime();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get(), bridge_runtime()->get());
  EXPECT_EQ(custom_backend_runtime().get(), custom_backend_runtime().get());
  EXPECT_EQ(fallback_runtime().get(), fallback_runtime().get());
}

}  // namespace
}  // namespace zarn::client::zenoh
