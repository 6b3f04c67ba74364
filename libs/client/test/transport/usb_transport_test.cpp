/*
 * Runs the serial transport against a simulated device on a pseudo-terminal, so the real open,
 * read and framing paths work without hardware. A test starts the simulator, opens the transport
 * on its path, sends a discovery request and matches the decoded reply by sequence number. Faults
 * shape the simulator's replies, so they are set before the request they should affect. A log
 * capture likewise has to exist before the action whose records it checks.
 */
#include "zarn/client/transport/usb_transport.hpp"

#include <array>

#include "support.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {
namespace {

namespace log = rt::log;

std::unique_ptr<sim::Simulator> start_pty_sim() {
  sim::SimOptions o;
  o.udp_port.reset();
  o.pty = true;
  return start_sim(std::move(o));
}

// A failed open is recorded without ending the test; the null result lets the caller's ASSERT_TRUE
// stop before a dereference.
std::unique_ptr<UsbTransport> open_usb(const std::string& path) {
  auto t = UsbTransport::open(runtime()->context().get_executor(), path);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return t ? std::move(*t) : nullptr;
}

// recv until a frame comes or the time is up (each recv gives up after 100 ms on its own).
std::optional<Bytes> recv_usb_frame(UsbTransport& t, std::chrono::milliseconds within = 2s) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::array<std::uint8_t, 1500> buf{};
  // The deadline is checked only between reads, so a read begun just before it can overrun
  // `within` by its own 100 ms.
  while (std::chrono::steady_clock::now() < until) {
    auto n = run(t.recv(buf));
    EXPECT_TRUE(n.has_value());
    // An error ends the wait at once, while a count of zero only means silence and leads to
    // another read.
    if (!n) return std::nullopt;
    if (*n > 0) return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return std::nullopt;
}

// The DISCOVER reply to seq, whole and intact.
void expect_discover_reply(const std::optional<Bytes>& bytes, std::uint32_t seq, const std::string& what) {
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  ASSERT_TRUE(bytes) << what;
  auto f = core::decode_frame(*bytes);
  ASSERT_TRUE(f.has_value()) << what;
  EXPECT_EQ(f->header.msg_type, msg::DISCOVER_RESP) << what;
  EXPECT_EQ(f->header.seq, seq) << what;
}

void send(UsbTransport& t, const Bytes& bytes) { ASSERT_TRUE(run(t.send(bytes)).has_value()); }

TEST(UsbTransport, OpensThePortAndExchangesFrames) {
  auto sim = start_pty_sim();
  const std::string path = *sim->pty_path();
  log::Capture cap;
  auto t = open_usb(path);
  ASSERT_TRUE(t);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kUsb, "Opening USB port: " + path + " (baud: 115200)"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kUsb, "USB port opened: " + path + " (SN: None)"));  // a pty has no USB parent
  EXPECT_EQ(t->info(), (DiscoveryRecord{path, std::nullopt, std::nullopt, TransportKind::Usb, DeviceType::Unknown}));

  send(*t, discover_request(1));
  expect_discover_reply(recv_usb_frame(*t), 1, "plain");

  // close changes nothing.
  EXPECT_TRUE(run(t->close()).has_value());
  send(*t, discover_request(2));
  expect_discover_reply(recv_usb_frame(*t), 2, "after close");
}

// The device's faults on the serial link: what the host receives is the real frame each time.
TEST(UsbTransport, RecoversFramesFromAnUnevenStream) {
  auto sim = start_pty_sim();
  auto t = open_usb(*sim->pty_path());
  ASSERT_TRUE(t);
  Bytes plausible_false_start(18, 0x00);  // 0x5A, version 0x10, payload_len 4: swallows the real frame's head
  plausible_false_start[0] = 0x5A;
  plausible_false_start[1] = 0x10;
  // The oversized case below turns 1481 announced bytes into a 1501-byte frame, an overhead of 20.
  // By the same sum this header claims 24 bytes: its own 18 and the first 6 of the real reply.
  plausible_false_start[16] = 4;
  struct Case {
    const char* name;
    sim::ReplyRule rule;
  };
  std::vector<Case> cases(4);
  cases[0] = {"split 5/10/rest", {}};
  cases[0].rule.split = true;
  cases[1] = {"noise in front", {}};
  cases[1].rule.noise = {0x00, 0xFF, 0x13, 0x10, 0xA5};
  cases[2] = {"false magic announcing 1481 bytes", {}};
  cases[2].rule.false_magic = true;
  cases[3] = {"false magic with a plausible header", {}};
  cases[3].rule.noise = plausible_false_start;

  std::uint32_t seq = 10;
  for (const auto& c : cases) {
    sim::Faults f;
    f.rules = {c.rule};
    sim->set_faults(f);
    log::Capture cap;
    // The number rises before use, so the cases run with 11 to 14 and a late reply to an earlier
    // case cannot pass for the current one.
    send(*t, discover_request(++seq));
    expect_discover_reply(recv_usb_frame(*t), seq, c.name);
    // With reads of 100 ms, a 150 ms limit normally allows a second read to start, so about 200 ms
    // of silence is observed.
    EXPECT_FALSE(recv_usb_frame(*t, 150ms)) << c.name << ": nothing else came out";
    EXPECT_EQ(cap.count(log::Level::Warn, kUsb, "Frame too large: 1501 bytes (max=1500), skipping"),
              c.rule.false_magic ? 1u : 0u)
        << c.name;
  }
}

TEST(UsbTransport, SplitFrameComesWholeFromOneRecv) {
  auto sim = start_pty_sim();
  auto t = open_usb(*sim->pty_path());
  ASSERT_TRUE(t);
  sim::Faults f;
  f.rules.resize(1);
  f.rules[0].split = true;  // 5, 10 and the rest, 10 ms apart: within one 100 ms recv
  sim->set_faults(f);
  send(*t, discover_request(3));
  std::array<std::uint8_t, 1500> buf{};
  // A single direct read, because the retrying helper would hide a first read that returned empty
  // between the pieces. The two gaps add up to about 20 ms.
  auto n = run(t->recv(buf));
  ASSERT_TRUE(n.has_value());
  expect_discover_reply(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), 3, "one recv");
}

TEST(UsbTransport, TwoFramesInOneWriteComeOneByOne) {
  auto sim = start_pty_sim();
  auto t = open_usb(*sim->pty_path());
  ASSERT_TRUE(t);
  // This exchange gives the simulator a previous reply to repeat in the next write.
  send(*t, discover_request(1));
  expect_discover_reply(recv_usb_frame(*t), 1, "first");

  sim::Faults f;
  f.rules.resize(1);
  f.rules[0].two_in_one_write = true;
  sim->set_faults(f);
  send(*t, discover_request(2));
  expect_discover_reply(recv_usb_frame(*t), 1, "the copy of the previous reply");
  // The second is already in the parser: the next recv hands it out without waiting for the port.
  sim->set_faults([] { sim::Faults s; s.silent = true; return s; }());
  std::array<std::uint8_t, 1500> buf{};
  auto n = run(t->recv(buf));
  ASSERT_TRUE(n.has_value());
  expect_discover_reply(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), 2, "second");
}

TEST(UsbTransport, OverflowKeepsTheNewestBytes) {
  auto sim = start_pty_sim();
  auto t = open_usb(*sim->pty_path());
  ASSERT_TRUE(t);
  sim::Faults f;
  f.rules.resize(1);
  // None of the zeros can start a frame, and the reply comes behind them, so it survives only if
  // the oldest bytes are the ones dropped.
  f.rules[0].noise.assign(70'000, 0x00);
  sim->set_faults(f);
  log::Capture cap;
  send(*t, discover_request(4));
  expect_discover_reply(recv_usb_frame(*t, 5s), 4, "behind 70000 noise bytes");
  EXPECT_TRUE(cap.contains(log::Level::Warn, kUsb, "Frame parser buffer overflow, discarding old data. buffer="));
}

TEST(UsbTransport, SilenceEndsARecvAfter100ms) {
  auto sim = start_pty_sim();
  auto t = open_usb(*sim->pty_path());
  ASSERT_TRUE(t);
  std::array<std::uint8_t, 1500> buf{};
  const auto start = std::chrono::steady_clock::now();
  auto n = run(t->recv(buf));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  // The lower bound allows 5 ms of timing slack; the upper one leaves room for a loaded host.
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 1s);
}

TEST(UsbTransport, AShortBufferGetsTheFrameHeadAndTheRestIsGone) {
  auto sim = start_pty_sim();
  auto t = open_usb(*sim->pty_path());
  ASSERT_TRUE(t);
  send(*t, discover_request(1));
  std::array<std::uint8_t, 10> small{};
  std::size_t n = 0;
  // Each empty recv ends after 100 ms of silence; the reply may take far longer on a loaded host.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (n == 0 && std::chrono::steady_clock::now() < deadline) n = run(t->recv(small)).value_or(0);
  // A frame has at least the 20 bytes of overhead, so the 10-byte buffer is always filled.
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(small[0], core::kFrameMagic);
  // The cut-off tail must not turn up in later reads, neither as a remainder nor as a frame of its
  // own.
  EXPECT_FALSE(recv_usb_frame(*t, 200ms));
}

TEST(UsbTransport, APortIsHeldExclusively) {
  auto sim = start_pty_sim();
  const std::string path = *sim->pty_path();
  auto first = open_usb(path);
  ASSERT_TRUE(first);
  {
    log::Capture cap;
    auto second = UsbTransport::open(runtime()->context().get_executor(), path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, ClientError::Kind::Transport);
    EXPECT_TRUE(second.error().transport.to_string().starts_with("IO error: ")) << second.error().transport.to_string();
    EXPECT_TRUE(cap.contains(log::Level::Error, kUsb, "Failed to open serial port " + path + ": "));
  }
  // Destroying the holder is what releases the port; calling close would not, since the link stays
  // usable after it.
  first.reset();
  EXPECT_TRUE(open_usb(path));  // free again once the holder is gone
}

TEST(UsbTransport, AMissingPortFailsNamingIt) {
  log::Capture cap;
  auto t = UsbTransport::open(runtime()->context().get_executor(), "/dev/zarn-no-such-port");
  ASSERT_FALSE(t.has_value());
  // The returned error carries just the system's text; the path is found in the log record.
  EXPECT_EQ(t.error().transport.to_string(), "IO error: No such file or directory");
  EXPECT_TRUE(cap.contains(log::Level::Error, kUsb,
                           "Failed to open serial port /dev/zarn-no-such-port: No such file or directory"));
}

}  // namespace
}  // namespace zarn::client::test
