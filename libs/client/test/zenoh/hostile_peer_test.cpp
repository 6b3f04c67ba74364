// A session that streams at 1 kHz to a well-behaved link while a hostile peer, speaking Zenoh's wire
// protocol from this test, floods it: each flood closes only the hostile link, the stream keeps its
// pace, and the streaming process's memory comes back once the flood has gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "child_process.hpp"
#include "session_fixture.hpp"
#include "transport/peer.hpp"
#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/client/zenoh/proto/codec.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace testing;
using namespace proto;
using transport::test::read_batch;
using transport::test::wait_end_of_stream;
using transport::test::write_batch;

int connect_tcp(const std::string& locator) {  // "tcp/127.0.0.1:PORT"
  const auto port = std::stoi(locator.substr(locator.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Buffer encoded(const TransportMessage& m) {
  Buffer b;
  Writer w(b);
  encode(w, m);
  return b;
}

// The hostile end of one link: a handshake as a connecting peer, then whatever the case sends.
struct RawPeer {
  int fd = -1;
  std::uint64_t sn = 0;
  explicit RawPeer(const std::string& locator) : fd(connect_tcp(locator)) {}
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
  }

  // Sends INIT syn; true when an INIT ack came back (false: refused, as a CLOSE or the link's end).
  bool init(std::uint8_t version = kProtocolVersion, std::optional<std::uint16_t> batch = std::nullopt) {
    Init syn;
    syn.version = version;
    for (std::uint8_t i = 0; i < 16; ++i) syn.zid.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    if (batch) syn.sizes = InitSizes{Resolution{}, *batch};
    write_batch(fd, encoded(syn));
    auto ack = read_batch(fd);
    if (!ack) return false;
    Reader r(*ack);
    auto m = decode_transport(r);
    const auto* init = std::get_if<Init>(&m);
    if (!init || !init->ack) return false;
    cookie.assign(init->cookie.begin(), init->cookie.end());
    return true;
  }
  bool open() {
    if (!init()) return false;
    // A long lease of our own: only a bound, never our silence, may end the link.
    write_batch(fd, encoded(Open{false, 60'000, 0, View(cookie), {}}));
    return read_batch(fd).has_value();
  }
  // Network messages in frames of at most ~60 kB, as fast as the socket takes them.
  void send_all(std::size_t n, const std::function<NetworkMessage(std::size_t)>& make) {
    Buffer body;
    auto out = [&] {
      Buffer batch = encoded(Frame{true, sn++, std::nullopt, View(body)});
      body.clear();
      try {
        write_batch(fd, batch);
        return true;
      } catch (const std::exception&) {
        return false;  // closed on us: the flood has been refused
      }
    };
    for (std::size_t i = 0; i < n; ++i) {
      Writer w(body);
      encode(w, make(i));
      if (body.size() > 60'000 && !out()) return;
    }
    if (!body.empty()) (void)out();
  }
  Buffer cookie;
};

#if defined(__has_feature)
#define ZARN_TEST_HAS_FEATURE(f) __has_feature(f)
#else
#define ZARN_TEST_HAS_FEATURE(f) 0
#endif

// AddressSanitizer holds freed memory in its quarantine and never hands it back, so a process's size
// says nothing of what a flood left held there.
#if defined(__SANITIZE_ADDRESS__) || ZARN_TEST_HAS_FEATURE(address_sanitizer)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

// The stream's longest pause: 100 ms as built; ThreadSanitizer slows every step of refusing a flood
// several times over, so on a loaded host its build gets the margin the instrumentation takes.
#if defined(__SANITIZE_THREAD__) || ZARN_TEST_HAS_FEATURE(thread_sanitizer)
constexpr std::int64_t kLongestGapMs = 300;
#else
constexpr std::int64_t kLongestGapMs = 100;
#endif

std::size_t rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// The streaming process and the well-behaved link: the test's own session, subscribed to the stream;
// a thread notes the longest pause between two samples.
struct Rig {
  ChildProcess child{{ZARN_ZENOH_PEER, "stream"}};
  std::string locator;
  std::optional<Session> session;
  std::optional<Subscriber> sub;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longest_gap_ms{0};
  std::atomic<std::uint64_t> received{0};
  std::thread watcher;

  Rig() {
    auto l = child.line(10s);
    if (!l || !l->starts_with("ready ")) return;
    locator = l->substr(6);
    session.emplace(Session::open(Config{}).value());
    sub.emplace(session->declare_subscriber("zarn/SN1/rate").value());
    watcher = std::thread([this] {
      auto last = std::chrono::steady_clock::now();
      while (!stop) {
        auto s = sub->receiver().blocking_recv_for(200ms);
        auto now = std::chrono::steady_clock::now();
        if (s) {
          if (received++ > 0) {
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (gap > longest_gap_ms) longest_gap_ms = gap;
          }
          last = now;
        }
      }
    });
  }
  ~Rig() {
    stop = true;
    if (watcher.joinable()) watcher.join();
  }
  // The stream has settled: samples come, and the process's memory is what it holds while streaming.
  bool streaming() { return eventually([&] { return received > 200; }, 5s); }
  // A line of the child's records containing text, within d.
  bool said(std::string_view text, std::chrono::milliseconds d = 5s) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = child.line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!l) return false;
      if (l->find(text) != std::string::npos) return true;
    }
    return false;
  }
};

std::string key(std::size_t i) { return "zarn/SN1/x" + std::to_string(i) + "/**"; }
std::string str(std::size_t i) { return "zarn/SN1/k" + std::to_string(i); }

struct Flood {
  const char* name;
  std::size_t count;
  const char* record;  // what the streaming process says as it closes the link
  std::function<NetworkMessage(std::size_t)> make;
};

// Declarations kept for the string views of the wire expressions they are encoded from.
thread_local std::string scratch;
WireExpr wire(std::string k) {
  scratch = std::move(k);
  return WireExpr{0, std::string_view(scratch), false};
}

TEST(HostilePeer, EachFloodClosesOnlyItsLinkAndTheStreamKeepsItsPace) {
  const Flood floods[] = {
      {"20,000 subscribers", 20'000, "more than 4096 subscribers",
       [](std::size_t i) -> NetworkMessage { return Declare{{}, {}, DeclareSubscriber{static_cast<std::uint32_t>(i + 1), wire(key(i))}}; }},
      {"subscribers at 10x the bound", 40'960, "more than 4096 subscribers",
       [](std::size_t i) -> NetworkMessage { return Declare{{}, {}, DeclareSubscriber{static_cast<std::uint32_t>(i + 1), wire(key(i))}}; }},
      {"queryables at 10x the bound", 40'960, "more than 4096 queryables",
       [](std::size_t i) -> NetworkMessage {
         return Declare{{}, {}, DeclareQueryable{static_cast<std::uint32_t>(i + 1), wire(key(i)), std::nullopt}};
       }},
      {"tokens at 10x the bound", 40'960, "more than 4096 liveliness tokens",
       [](std::size_t i) -> NetworkMessage { return Declare{{}, {}, DeclareToken{static_cast<std::uint32_t>(i + 1), wire(str(i))}}; }},
      {"key expressions at 10x the bound", 40'960, "a key expression declaration refused",
       [](std::size_t i) -> NetworkMessage {
         return Declare{{}, {}, DeclareKeyExpr{static_cast<std::uint16_t>(i % 65535 + 1), wire(str(i))}};
       }},
      {"long keys past the byte budget", 2'000, "keys passed 1048576 bytes",
       [](std::size_t i) -> NetworkMessage {
         return Declare{{}, {}, DeclareSubscriber{static_cast<std::uint32_t>(i + 1), wire(str(i) + "/" + std::string(1000, 'a'))}};
       }},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    Rig rig;
    ASSERT_FALSE(rig.locator.empty());
    ASSERT_TRUE(rig.streaming());
    // A first flood pages in the code that refuses one (mapped pages that stay, however small the
    // process): the start is taken after it, so that what is measured is what a flood leaves held.
    auto flood = [&] {
      RawPeer hostile(rig.locator);
      ASSERT_TRUE(hostile.open());
      hostile.send_all(f.count, f.make);
      EXPECT_TRUE(rig.said(f.record)) << "a record of why the link was closed";
      EXPECT_TRUE(wait_end_of_stream(hostile.fd, 5000)) << "the flooding link is closed";
    };
    flood();
    std::this_thread::sleep_for(200ms);
    const auto start_kb = rss_kb(rig.child.pid());
    flood();

    const auto before = rig.received.load();
    ASSERT_TRUE(eventually([&] { return rig.received > before + 300; }, 5s)) << "the stream goes on";
    EXPECT_LE(rig.longest_gap_ms.load(), kLongestGapMs);
    if (kMemoryTells)
      EXPECT_TRUE(eventually([&] { return rss_kb(rig.child.pid()) <= start_kb * 11 / 10; }, 5s))
          << "memory: " << start_kb << " kB at the start, " << rss_kb(rig.child.pid()) << " kB now";
  }
}

TEST(HostilePeer, HalfOpenLinksAreDroppedAndTheirMemoryComesBack) {
  Rig rig;
  ASSERT_FALSE(rig.locator.empty());
  ASSERT_TRUE(rig.streaming());
  auto flood = [&] {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) fds.push_back(connect_tcp(rig.locator));
    // Past the cap a connection is closed at once; the rest once the accept time-out has passed.
    for (int fd : fds) EXPECT_TRUE(wait_end_of_stream(fd, 10'000));
    for (int fd : fds) ::close(fd);
  };
  flood();  // pages in the code (see above)
  std::this_thread::sleep_for(200ms);
  const auto start_kb = rss_kb(rig.child.pid());
  const auto start = std::chrono::steady_clock::now();
  flood();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "each within the accept time-out of 2 s, or at once";
  EXPECT_LE(rig.longest_gap_ms.load(), kLongestGapMs);
  if (kMemoryTells)
    EXPECT_TRUE(eventually([&] { return rss_kb(rig.child.pid()) <= start_kb * 11 / 10; }, 5s))
        << "memory: " << start_kb << " kB at the start, " << rss_kb(rig.child.pid()) << " kB now";
  RawPeer late(rig.locator);
  EXPECT_TRUE(late.open()) << "a link after the flood is served";
}

TEST(HostilePeer, AFrameLongerThanTheAgreedBatchClosesTheLink) {
  Rig rig;
  ASSERT_FALSE(rig.locator.empty());
  RawPeer hostile(rig.locator);
  ASSERT_TRUE(hostile.init(kProtocolVersion, 2048));
  write_batch(hostile.fd, encoded(Open{false, 60'000, 0, View(hostile.cookie), {}}));
  ASSERT_TRUE(read_batch(hostile.fd));
  const std::uint8_t prefix[2] = {0xa0, 0x0f};  // 4000 bytes announced
  ASSERT_EQ(::send(hostile.fd, prefix, 2, MSG_NOSIGNAL), 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.said("BATCH.length"));
  EXPECT_TRUE(wait_end_of_stream(hostile.fd, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "long before the lease of 60 s";
}

TEST(HostilePeer, AnotherProtocolVersionIsRefusedWithBothVersions) {
  Rig rig;
  ASSERT_FALSE(rig.locator.empty());
  RawPeer hostile(rig.locator);
  EXPECT_FALSE(hostile.init(0x08));
  EXPECT_TRUE(rig.said("INIT.version: invalid value (0x08, ours 0x09)"));
  EXPECT_TRUE(wait_end_of_stream(hostile.fd, 5000));
}

}  // namespace
}  // namespace zarn::client::zenoh
