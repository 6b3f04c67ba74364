// The data server on loopback: what a browser that connects late receives and in which order, the
// history's memory limit, slow browsers, the read-only and Host rules, CORS and stopping.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "http_reader.hpp"
#include "zarn/velna/data_server.hpp"
#include "zarn/velna/layout.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::velna {
namespace {

using namespace std::chrono_literals;
using test::HttpReader;

// One frame at 60 Hz: 1,000,000,000 / 60 = 16,666,666.7, rounded up.
constexpr std::int64_t kFrameNs = 16'666'667;

// The host and the allowed origins are overwritten whatever the caller passes; the other options,
// such as the limits, are kept.
std::shared_ptr<DataServer> start_server(DataServerOptions o = {}) {
  o.host = "127.0.0.1";
  o.allowed_origins = {"http://127.0.0.1:*"};
  auto s = DataServer::start(std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

RecordingStream open_stream(const std::shared_ptr<DataServer>& server) {
  // The server itself is the stream's sink, so once a flush succeeds the server has accepted
  // everything logged before it.
  auto s = RecordingStreamBuilder("Zarn Glove SN1").batcher(BatcherConfig::live()).open(server);
  EXPECT_TRUE(s);
  return std::move(*s);
}

// A static scene (view coordinates, an asset, then a newer asset with every component at the same
// entity) and a layout.
void log_scene(RecordingStream& s) {
  // Together with the stream's recording message this leaves six messages in the history: the
  // recording, two layout messages, their activation and two static entities. The tests below use
  // that 6 as the index of the first frame.
  ASSERT_TRUE(s.log_static("world", ViewCoordinates::right_forward_up()));
  ASSERT_TRUE(s.log_static("world/hand", Asset3D{std::vector<std::uint8_t>(1000, 1), "model/stl", Color{1, 2, 3, 255}}));
  // Carries the same components as the asset above, so none of the older packet's components stays
  // live and the history removes it.
  ASSERT_TRUE(s.log_static("world/hand", Asset3D{std::vector<std::uint8_t>(500, 2), "model/stl", Color{4, 5, 6, 255}}));
  LayoutStream layout("Zarn Glove SN1");
  ASSERT_TRUE(layout.log("viewport", ViewportRecord{"container/x"}));
  ASSERT_TRUE(layout.log("time_panel", PanelRecord{PanelState::Expanded, "device_time"}));
  ASSERT_TRUE(s.send_layout(layout.take(), layout.id()));
}

// Frames 0..n-1 after `first`: a point cloud at each time.
void log_frames(RecordingStream& s, int first, int n, std::size_t points = 21) {
  for (int i = first; i < first + n; ++i) {
    // The time is set before the log call because a message copies the timelines as they stand.
    // Frame i gets i * kFrameNs, which lets a test recognise a frame by its time alone.
    ASSERT_TRUE(s.set_time_duration_ns("sensor_time", i * kFrameNs));
    Points3D p;
    p.positions.assign(points, Vec3{0.01f * i, 0, 0});
    ASSERT_TRUE(s.log("world/hand/skeleton", p));
  }
}

// Uses at, so a message without times, such as a static one, throws instead of reading past the
// end.
std::int64_t time_of(const Message& m) { return m.times.at(0).value; }

// What a browser gets on connecting: the recording, the layout (its activation last), the static
// scene with the replaced component gone, then every timed frame in log order.
void expect_replay(const std::vector<Message>& got, int frames) {
  // Stops here on a wrong count, since the lines below index into the messages.
  ASSERT_EQ(got.size(), 1u + 3u + 2u + static_cast<std::size_t>(frames));
  EXPECT_EQ(got[0].kind, MessageKind::Recording);
  EXPECT_EQ(got[1].kind, MessageKind::Layout);
  EXPECT_EQ(got[1].entity_path, "viewport");
  EXPECT_EQ(got[2].entity_path, "time_panel");
  EXPECT_EQ(got[3].kind, MessageKind::Activate);
  EXPECT_EQ(got[4].entity_path, "world");
  EXPECT_EQ(got[5].entity_path, "world/hand");
  // A length of 500 identifies the newer asset; the replaced one had 1000 bytes.
  EXPECT_EQ(got[5].component("Asset3D.blob")->shape, std::vector<std::uint64_t>{500});
  for (int i = 0; i < frames; ++i) {
    const auto& m = got[6 + static_cast<std::size_t>(i)];
    ASSERT_FALSE(m.is_static);
    EXPECT_EQ(time_of(m), i * kFrameNs);
  }
}

// Checks that replay and live data join without a gap or a repeat, and that a second reader gets
// the full history after the first has left.
TEST(VelnaDataServer, ALateBrowserGetsLayoutStaticHistoryThenLiveAndSoDoesTheNextOne) {
  auto server = start_server();
  auto s = open_stream(server);
  log_scene(s);
  log_frames(s, 0, 180);  // three seconds at 60 Hz
  // Without the flush, frames could still be waiting in the batcher when the browser connects, and
  // would then arrive as live data.
  ASSERT_TRUE(s.flush());

  {
    auto a = HttpReader::connect(server->port());
    a.get_proxy(server->port());
    ASSERT_TRUE(a.read_head());
    EXPECT_EQ(a.status(), 200);
    // 6 scene messages and 180 frames make 186.
    expect_replay(a.read_messages(186), 180);
    log_frames(s, 180, 5);
    ASSERT_TRUE(s.flush());
    // The count is a running total for the connection, not a number of further messages: 186
    // already read and 5 live ones make 191.
    const auto& live = a.read_messages(191);
    ASSERT_EQ(live.size(), 191u);
    // Five frames starting at 180 end with frame 184.
    EXPECT_EQ(time_of(live.back()), 184 * kFrameNs);
    EXPECT_FALSE(a.stream_error());
  }
  // The first browser has gone (a reload); the next one gets the same, the live frames included.
  auto b = HttpReader::connect(server->port());
  b.get_proxy(server->port());
  ASSERT_TRUE(b.read_head());
  expect_replay(b.read_messages(191), 185);
  // The server may notice the closed connection only after a while, so the count is polled for up
  // to two seconds. The check after the loop decides the result either way.
  for (auto deadline = std::chrono::steady_clock::now() + 2s; server->clients().size() != 1 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server->clients().size(), 1u);
}

// Fills the history well past its limit and checks that the layout and static scene survive whole
// while the timed frames lose their oldest part.
TEST(VelnaDataServer, HistoryPastTheMemoryLimitLosesOnlyTheOldestTimedData) {
  // About 1 KiB a frame; the static asset alone is most of the limit.
  auto server = start_server({.memory_limit = 64 * 1024});
  auto s = open_stream(server);
  log_scene(s);
  // This asset pins 48 of the 64 KiB, which leaves less than 16 KiB for 200 frames of about 1 KiB.
  // It is the third static entity, so it is replayed at index 6 and the frames start at 7.
  ASSERT_TRUE(s.log_static("world/big", Asset3D{std::vector<std::uint8_t>(48 * 1024, 7), "model/stl", std::nullopt}));
  log_frames(s, 0, 200, 80);
  ASSERT_TRUE(s.flush());
  const auto stats = server->stats();
  EXPECT_LE(stats.history_bytes, 64u * 1024);
  EXPECT_GT(stats.history_dropped, 0u);

  auto a = HttpReader::connect(server->port());
  a.get_proxy(server->port());
  ASSERT_TRUE(a.read_head());
  const auto& got = a.read_messages(stats.history_messages);
  ASSERT_EQ(got.size(), stats.history_messages);
  ASSERT_GT(got.size(), 8u);
  EXPECT_EQ(got[3].kind, MessageKind::Activate);
  EXPECT_EQ(got[6].entity_path, "world/big");
  EXPECT_EQ(got[6].component("Asset3D.blob")->shape, std::vector<std::uint64_t>{48 * 1024});
  // The newest frames, back to back up to the last one logged.
  const auto timed = got.size() - 7;
  // Every frame is either replayed or counted as dropped. If 15 are kept, 185 were dropped and the
  // first one replayed is frame 200 - 15 = 185.
  EXPECT_EQ(timed + stats.history_dropped, 200u);
  for (std::size_t i = 0; i < timed; ++i) EXPECT_EQ(time_of(got[7 + i]), static_cast<std::int64_t>(200 - timed + i) * kFrameNs);
}

// One browser connects and never reads, while another reads everything as it is logged. Only the
// stalled one may lose messages, and the logger must not be held up.
TEST(VelnaDataServer, ABrowserThatNeverReadsSlowsNeitherTheLoggerNorAnotherBrowser) {
  // Each browser's queue holds 64 frames of 64 KiB: the reading one has 128 ms of slack at one frame
  // every 2 ms, the stalled one overflows past what the socket buffers hold.
  constexpr std::size_t kPoints = 5461;
  constexpr int kFrames = 200;
  auto server = start_server({.client_queue_bytes = 4u << 20});
  auto s = open_stream(server);
  log_scene(s);
  ASSERT_TRUE(s.flush());

  auto stalled = HttpReader::connect(server->port(), 4096);
  stalled.get_proxy(server->port());
  // Waits until the server has registered the stalled browser, so that it comes first in the
  // client list checked at the end.
  for (auto deadline = std::chrono::steady_clock::now() + 2s; server->stats().clients == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  auto reader = HttpReader::connect(server->port());
  reader.get_proxy(server->port());
  ASSERT_TRUE(reader.read_head());
  // The reader takes the stored scene before logging starts, so every frame reaches it live.
  ASSERT_EQ(reader.read_messages(6).size(), 6u);

  const auto start = std::chrono::steady_clock::now();
  // Logs from a second thread because this one has to keep reading, or the reader's own queue
  // would fill up as well.
  std::thread logger([&] {
    for (int i = 0; i < kFrames; ++i) {
      log_frames(s, i, 1, kPoints);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(s.flush());
  });
  const auto& got = reader.read_messages(6 + kFrames, 30s);
  // Joined before the clock is read, so the elapsed time covers both the logger with its flush and
  // the reader.
  logger.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.size(), 6u + kFrames);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(time_of(got[6 + static_cast<std::size_t>(i)]), i * kFrameNs);
  // The stream itself dropped nothing, so the losses counted below happened in the stalled
  // browser's queue.
  EXPECT_EQ(s.dropped_messages(), 0u);
  // 200 frames with a 2 ms pause each; a logger held up by the stalled browser would wait for its
  // socket (seconds).
  EXPECT_LT(elapsed, 5s);
  const auto clients = server->clients();
  ASSERT_EQ(clients.size(), 2u);
  // Entry 0 is the stalled browser and entry 1 the reader, in the order they connected.
  EXPECT_GT(clients[0].dropped_messages, 0u);
  EXPECT_LE(clients[0].queued_bytes, 4u << 20);
  EXPECT_EQ(clients[1].dropped_messages, 0u);
}

TEST(VelnaDataServer, OnlyReadsOfTheProxyRouteAreServed) {
  auto server = start_server();
  httplib::Client c("127.0.0.1", server->port());
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // The path is checked before the method: a POST to an unknown path gives 404, and only a wrong
  // method on the right path gives 405. Paths match exactly, so a trailing slash or different case
  // is a 404.
  for (const auto& k : {Case{"POST", "/proxy", 405}, Case{"PUT", "/proxy", 405}, Case{"DELETE", "/proxy", 405},
                        Case{"PATCH", "/proxy", 405}, Case{"GET", "/", 404}, Case{"GET", "/proxy/", 404},
                        Case{"GET", "/PROXY", 404}, Case{"POST", "/other", 404}, Case{"HEAD", "/proxy", 200}}) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    // The writing methods carry a body, so the refusal is also tested with data attached.
    if (std::string(k.method) != "GET" && std::string(k.method) != "HEAD") req.body = "{\"cmd\":\"x\"}";
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_TRUE(res->body.empty());
  }
}

// The refused origins differ from the allowed one in one respect each: another host, a longer host
// that merely begins with the allowed address, and another scheme.
TEST(VelnaDataServer, CorsEchoesOnlyTheViewerAddressOnAnyPort) {
  auto server = start_server();
  httplib::Client c("127.0.0.1", server->port());
  for (auto [origin, echoed] : {std::pair{"http://127.0.0.1:5555", true}, std::pair{"http://evil.example:1", false},
                                std::pair{"http://127.0.0.1.evil.example:1", false}, std::pair{"https://127.0.0.1:5555", false}}) {
    SCOPED_TRACE(origin);
    for (const auto* method : {"HEAD", "OPTIONS"}) {
      httplib::Request req;
      req.method = method;
      req.path = "/proxy";
      req.headers = {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}};
      auto res = c.send(req);
      ASSERT_TRUE(res);
      // The client gives an empty string for a missing header, so the refused cases expect no
      // allowed origin to be named.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), echoed ? origin : "");
    }
  }
  // A browser's GET carries the same answer on the stream itself.
  auto a = HttpReader::connect(server->port());
  a.send("GET /proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\nOrigin: http://127.0.0.1:40000\r\n\r\n");
  ASSERT_TRUE(a.read_head());
  EXPECT_EQ(a.header("access-control-allow-origin"), "http://127.0.0.1:40000");
}

// The star stands for a port of one to five digits. The refused cases have an empty port, a path
// after it, six digits, a longer host, no port at all and a letter in the port. The bracketed IPv6
// host shows that its own colons do not confuse the match.
TEST(VelnaDataServer, OriginPatternsMatchAPortAndNothingElse) {
  EXPECT_TRUE(origin_matches("http://[fd00::5]:*", "http://[fd00::5]:8080"));
  EXPECT_TRUE(origin_matches("http://a:1", "http://a:1"));
  for (const auto* o : {"http://127.0.0.1:", "http://127.0.0.1:80/x", "http://127.0.0.1:123456", "http://127.0.0.10:5",
                        "http://127.0.0.1", "http://127.0.0.1:8a"}) {
    EXPECT_FALSE(origin_matches("http://127.0.0.1:*", o)) << o;
  }
}

// The Host header has to name the bound address or localhost, in any letter case, together with
// the right port. A missing port, a wrong port and a foreign name all get 403.
TEST(VelnaDataServer, OnLoopbackOnlyTheBoundAddressOrLocalhostWithThePortMayBeTheHost) {
  auto server = start_server();
  const auto port = std::to_string(server->port());
  for (auto [host, status] : {std::pair{"127.0.0.1:" + port, 200}, std::pair{"localhost:" + port, 200},
                              std::pair{"LocalHost:" + port, 200}, std::pair{"evil.example:" + port, 403},
                              std::pair{std::string("127.0.0.1"), 403}, std::pair{std::string("localhost:1"), 403}, std::pair{std::string(), 403}}) {
    SCOPED_TRACE(host);
    auto a = HttpReader::connect(server->port());
    // An empty host leaves the header out altogether instead of sending it blank.
    a.send("HEAD /proxy HTTP/1.1\r\n" + (host.empty() ? std::string() : "Host: " + host + "\r\n") + "\r\n");
    ASSERT_TRUE(a.read_head());
    EXPECT_EQ(a.status(), status);
  }
}

TEST(VelnaDataServer, StoppingWithABrowserConnectedEndsItsStreamPromptly) {
  auto server = start_server();
  auto s = open_stream(server);
  log_scene(s);
  ASSERT_TRUE(s.flush());
  auto a = HttpReader::connect(server->port());
  a.get_proxy(server->port());
  ASSERT_TRUE(a.read_head());
  ASSERT_EQ(a.read_messages(6).size(), 6u);

  const auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Asks for more messages than will ever come, so the call returns on the end of the stream or
  // after two seconds; the next check tells which it was.
  a.read_messages(1000, 2s);
  EXPECT_TRUE(a.ended());
  // The stream's next delivery fails: the sink is gone.
  ASSERT_TRUE(s.log_static("world", ViewCoordinates::right_up_back()));
  // The log call above still succeeds because it only queues. The sink's refusal shows up when the
  // batcher delivers, and the flush is what waits for that result.
  auto r = s.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::SinkFailed);
}

TEST(VelnaDataServer, ABindFailureIsTheSystemsError) {
  // Calls DataServer::start directly for the failing servers, since start_server expects success.
  auto first = start_server();
  auto second = DataServer::start({.host = "127.0.0.1", .port = first->port()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Address already in use");
  // This address is reserved for documentation, so no interface of the machine is expected to hold
  // it and the bind is refused.
  auto foreign = DataServer::start({.host = "192.0.2.1"});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "Cannot assign requested address");
}

}  // namespace
}  // namespace zarn::velna
