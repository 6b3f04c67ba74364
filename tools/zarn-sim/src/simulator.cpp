#include "zarn/sim/simulator.hpp"

#include <mutex>
#include <arpa/inet.h>
#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "device_protocol.hpp"
#include "fault_state.hpp"
#include "posix_io.hpp"
#include "serial_reader.hpp"
#include "stream_frames.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/transport/arrival_stamp.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

SimOptions::SimOptions() = default;
SimOptions::SimOptions(const SimOptions&) = default;
SimOptions::SimOptions(SimOptions&&) noexcept = default;
SimOptions& SimOptions::operator=(const SimOptions&) = default;
SimOptions& SimOptions::operator=(SimOptions&&) noexcept = default;
SimOptions::~SimOptions() = default;

std::string SimError::message() const {
  switch (kind) {
    case Kind::InvalidOption: return "invalid option: " + detail;
    case Kind::Socket: return "socket error: " + detail;
    case Kind::Pty: return "pseudo-terminal error: " + detail;
  }
  return detail;
}

namespace {

constexpr std::size_t kDatagramBuffer = 2048;  // larger than any frame, so an oversized datagram shows
constexpr auto kTick = 20ms;                    // session expiry and pty re-checks
constexpr auto kSplitGap = 10ms;
// A pty drops what the host has not read yet when the master closes: the last replies get this long first.
constexpr auto kSerialLinger = 100ms;
constexpr std::size_t kSplitPieces[] = {5, 10};
// Stream data the pty's reader has not taken yet beyond this much is lost, as on a serial line that cannot
// keep up; replies always queue.
constexpr std::size_t kSerialBacklog = 64 * 1024;

// A header with a valid magic and version that announces a 1481-byte payload: more than a frame can carry.
constexpr std::uint8_t kFalseMagic[core::kFrameHeaderLen] = {0x5A, 0x10, 0, 0, 0, 0, 0, 0, 0,
                                                             0,    0,    0, 0, 0, 0, 0, 0xC9, 0x05};

// The reply port a DISCOVER names; none when its payload does not say.
std::optional<std::uint16_t> discover_reply_port(const core::WireFrame& f) {
  core::PostcardReader r(f.payload.view());
  std::uint8_t kind = 0;
  std::uint16_t port = 0;
  if (!r.get_u8(kind) || !r.get_u16(port)) return std::nullopt;
  return port;
}

struct Outgoing {
  Clock::time_point due;
  std::uint64_t order = 0;
  LinkKind link = LinkKind::Udp;
  sockaddr_in dest{};
  std::vector<std::uint8_t> bytes;
  bool ends_reply = false;  // the last write of one reply
  bool stream = false;      // stream data: never logged, and dropped rather than queued on a full serial line
};

sockaddr_in address_of(const Peer& peer) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(peer.ip);
  a.sin_port = htons(peer.port);
  return a;
}

}  // namespace

struct Simulator::Impl {
  explicit Impl(SimOptions opts)
      : options(std::move(opts)),
        model(options.identity, options.seed, options.imu_mount_seed, options.hand_seed),
        protocol(model, ProtocolOptions{options.heartbeat_grant_ms, options.timeout_count_grant,
                                        options.first_session_id == 0 ? 1 : options.first_session_id,
                                        options.expire_sessions}) {
    faults.set(options.faults);
    model.set_emf_spatial(options.emf_spatial);
    model.set_emf_degrade(options.emf_degrade);
    model.set_sensor_faults(options.sensor_faults);
    if (options.emf_dropout) model.set_emf_dropout(options.emf_dropout->finger, options.emf_dropout->seconds);
    model.set_tactile_layout(options.tactile_layout);
    model.set_tactile_pattern(options.tactile_pattern);
    if (options.wear != WearMode{}) (void)model.wear(options.wear, true);  // a hand has no wearer to refuse
  }

  SimOptions options;
  std::mutex sensor_faults_mutex;  // over options.sensor_faults, which the control lines change
  DeviceModel model;
  DeviceProtocol protocol;
  FaultState faults;
  FrameLog log;
  in_addr bind_ip{};
  std::optional<UdpSocket> udp;
  std::optional<UdpSocket> discovery;
  std::optional<Pty> pty;
  rt::Fd wake;
  // Where the links listen, fixed at start (the device thread may close the links).
  std::optional<std::uint16_t> udp_port;
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::string> pty_path;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> disconnect_requested{false};

  mutable std::mutex state_mu;
  mutable std::condition_variable state_cv;
  bool disconnected = false;
  bool powered = true;
  std::optional<std::optional<std::chrono::milliseconds>> power_off_request;  // under state_mu

  std::mutex ticker_mu;
  std::vector<Ticker> tickers;

  // Owned by the device thread.
  std::vector<Outgoing> outbox;
  std::uint64_t next_order = 0;
  Clock::time_point serial_free_at{};
  std::vector<std::uint8_t> serial_pending;     // what a short write to the pty left over
  std::vector<std::uint8_t> last_serial_reply;  // for the two-frames-in-one-write fault
  SerialFrameReader serial_reader;
  Clock::time_point pty_quiet_until{};          // no host on the slave side: look again then
  std::optional<Clock::time_point> closing_at;  // a fault disconnects the device: it answers nothing more
  std::uint32_t stream_seq = 1;                 // the device's numbering of its stream frames
  struct Held {
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint32_t samples = 0;  // whole messages among them
  };
  std::map<std::uint16_t, Held> held;  // per stream: frames a fault holds back
  bool off = false;                            // powered off: no links but the deaf pty
  std::optional<Clock::time_point> back_at;    // when a powered-off device has booted again (none: never)

  void notify_wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void run();
  void read_datagrams(LinkKind link, int fd);
  void read_serial(Clock::time_point now);
  void on_frame(const core::WireFrame& frame, LinkKind link, const sockaddr_in& source, std::uint64_t received_us,
                Clock::time_point arrived);
  Announce announce(LinkKind link, const sockaddr_in& source) const;
  void apply(const ReplyPlan& plan, core::WireFrame& reply) const;
  void schedule_serial(const ReplyPlan& plan, std::vector<std::uint8_t> frame_bytes, Clock::time_point due);
  void push(Outgoing o) {
    o.order = next_order++;
    outbox.push_back(std::move(o));
  }
  void flush_due(Clock::time_point now);
  void send_streams(Clock::time_point now);
  void push_stream_frames(const Peer& peer, std::vector<std::vector<std::uint8_t>> frames, Clock::time_point now);
  void write_serial(std::span<const std::uint8_t> bytes, bool stream = false);
  void do_disconnect();
  void power_down(Clock::time_point now, std::optional<std::chrono::milliseconds> off_for);
  void power_up(Clock::time_point now);
  std::optional<Clock::time_point> run_tickers(Clock::time_point now);
};

// ---- The device thread ----------------------------------------------------------------------

void Simulator::Impl::run() {
  for (;;) {
    if (stopping.load()) return;
    auto now = Clock::now();
    if (!closing_at && faults.disconnect_now()) {
      outbox.clear();
      closing_at = now + (pty ? std::chrono::duration_cast<Clock::duration>(kSerialLinger) : Clock::duration{});
    }
    if (disconnect_requested.load() || (closing_at && now >= *closing_at)) {
      do_disconnect();
      return;
    }
    std::optional<std::optional<std::chrono::milliseconds>> power_request;
    {
      std::lock_guard lock(state_mu);
      power_request = std::exchange(power_off_request, std::nullopt);
    }
    if (power_request) power_down(now, *power_request);
    if (off && back_at && now >= *back_at) power_up(now);
    const auto ticker_due = run_tickers(now);
    // Frames that came while this thread was held up are heard before the session's liveness is judged.
    if (udp) read_datagrams(LinkKind::Udp, udp->fd.get());
    protocol.expire(now);
    flush_due(now);
    send_streams(now);
    flush_due(now);

    std::vector<pollfd> fds;
    fds.push_back({wake.get(), POLLIN, 0});
    if (udp) fds.push_back({udp->fd.get(), POLLIN, 0});
    if (discovery) fds.push_back({discovery->fd.get(), POLLIN, 0});
    const bool watch_pty = pty && now >= pty_quiet_until;
    if (watch_pty) {
      fds.push_back({pty->master.get(), static_cast<short>(POLLIN | (serial_pending.empty() ? 0 : POLLOUT)), 0});
    }

    auto wake_at = now + kTick;
    if (ticker_due) wake_at = std::min(wake_at, *ticker_due);
    if (off && back_at) wake_at = std::min(wake_at, *back_at);
    for (const auto& o : outbox) wake_at = std::min(wake_at, o.due);
    if (closing_at) wake_at = std::min(wake_at, *closing_at);
    if (auto d = serial_reader.deadline()) wake_at = std::min(wake_at, *d);
    if (auto d = protocol.next_stream_due()) wake_at = std::min(wake_at, *d);
    // Streams of up to a kilohertz need sub-millisecond waits.
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(wake_at - now),
                               std::chrono::nanoseconds{0});
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) return;

    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == wake.get()) {
        std::uint64_t n = 0;
        (void)!::read(wake.get(), &n, sizeof n);
      } else if (udp && p.fd == udp->fd.get()) {
        read_datagrams(LinkKind::Udp, p.fd);
      } else if (discovery && p.fd == discovery->fd.get()) {
        read_datagrams(LinkKind::Discovery, p.fd);
      } else if (pty && p.fd == pty->master.get()) {
        if (p.revents & POLLOUT) write_serial({});
        if (p.revents & POLLIN) read_serial(Clock::now());
        if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
          // Nobody holds the slave side (the host closed the port): forget any partial frame and look again later.
          serial_reader.reset();
          pty_quiet_until = Clock::now() + kTick;
        }
      }
    }
    if (pty) {
      std::uint64_t rejected = 0;
      while (auto frame = serial_reader.next(Clock::now(), rejected)) {
        on_frame(*frame, LinkKind::Serial, sockaddr_in{}, model.device_time_us(), Clock::now());
      }
      for (; rejected > 0; --rejected) log.add_rejected();
    }
  }
}

void Simulator::Impl::read_datagrams(LinkKind link, int fd) {
  std::uint8_t buf[kDatagramBuffer];
  for (;;) {
    sockaddr_in source{};
    const auto got = client::receive_stamped(fd, buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&source), sizeof source);
    const ssize_t n = got.size;
    if (n < 0) return;  // drained (or a transient error: the next poll tells)
    const std::uint64_t received_us = model.device_time_us();
    const auto size = static_cast<std::size_t>(n);
    auto frame = size <= sizeof buf ? core::decode_frame(std::span(buf, size))
                                    : std::unexpected(core::FrameError::PayloadTooLarge);
    // One datagram carries exactly one frame, nothing before or after it.
    if (!frame || size != frame->header.payload_len + core::kFrameOverhead) {
      log.add_rejected();
      continue;
    }
    on_frame(*frame, link, source, received_us, got.arrived);
  }
}

void Simulator::Impl::read_serial(Clock::time_point now) {
  std::uint8_t buf[1500];
  for (;;) {
    const ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
    if (n > 0) {
      serial_reader.push(std::span(buf, static_cast<std::size_t>(n)), now);
      continue;
    }
    if (n < 0 && errno == EIO) {  // the slave side was closed under us
      serial_reader.reset();
      pty_quiet_until = now + kTick;
    }
    return;
  }
}

Announce Simulator::Impl::announce(LinkKind link, const sockaddr_in& source) const {
  Announce a;
  a.data_port = options.identity.data_port.value_or(udp ? udp->port : 0);
  // Crossed 2.7: the hand speaks the plain protocol now, on its own port.
  if (a.data_port == kZenohHandPort && !speaks_zenoh(model.identity().firmware)) a.data_port = udp ? udp->port : 0;
  if (!udp) return a;
  in_addr ip = bind_ip;
  if (ip.s_addr == htonl(INADDR_ANY) && link != LinkKind::Serial) ip = local_address_towards(source);
  const std::uint32_t host = ntohl(ip.s_addr);
  a.ip = {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
          static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
  return a;
}

void Simulator::Impl::on_frame(const core::WireFrame& frame, LinkKind link, const sockaddr_in& source,
                               std::uint64_t received_us, Clock::time_point arrived) {
  if (off) return;  // a powered-off device neither hears nor logs
  // A hand on a firmware that speaks Zenoh (below 2.7, announcing port 7447) does not speak the plain protocol.
  if (link == LinkKind::Udp && options.identity.data_port == kZenohHandPort && speaks_zenoh(model.identity().firmware)) {
    return;
  }
  ReceivedFrame rec{link, link == LinkKind::Serial ? "pty" : format_endpoint(source), frame.header,
                    {frame.payload.view().begin(), frame.payload.view().end()}, Clock::now()};
  if (options.on_frame) options.on_frame(rec);
  log.add(std::move(rec));

  const std::uint8_t type = frame.header.msg_type;
  if (closing_at || faults.silent()) return;
  if (client::msg::is_stream_traffic(type) && link != LinkKind::Discovery) {
    protocol.on_stream_traffic(frame, {link, ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)}, Clock::now());
    return;
  }
  if (!DeviceProtocol::answers(type, link)) return;
  const ReplyPlan plan = faults.plan(type, link);

  RequestContext ctx;
  ctx.peer = {link, ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)};
  ctx.received_us = received_us;
  ctx.arrived = arrived;
  ctx.refuse = plan.status;
  ctx.use_cache = faults.reply_cache();
  ctx.announce = announce(link, source);
  auto reply = protocol.handle(frame, ctx);
  if (!reply || plan.drop) return;
  apply(plan, *reply);

  std::vector<std::uint8_t> bytes(core::kMaxFrameLen);
  auto n = core::encode_frame(*reply, bytes);
  if (!n) return;
  bytes.resize(*n);
  if (plan.bad_crc) bytes[bytes.size() - 2] ^= 0xFF;

  const auto due = Clock::now() + plan.delay;
  if (link == LinkKind::Serial) {
    schedule_serial(plan, std::move(bytes), due);
    return;
  }
  sockaddr_in dest = source;
  if (link == LinkKind::Discovery) {
    // A discovery reply goes to the port the request names, from the sender's address.
    if (auto port = discover_reply_port(frame); port && *port != 0) dest.sin_port = htons(*port);
  }
  push({due, 0, link, dest, std::move(bytes), true});
}

void Simulator::Impl::apply(const ReplyPlan& plan, core::WireFrame& reply) const {
  if (plan.reply_type) reply.header.msg_type = *plan.reply_type;
  if (plan.version && reply.payload.size() >= 3) reply.payload.data()[2] = *plan.version;
  if (plan.truncate && *plan.truncate < reply.payload.size()) {
    const std::vector<std::uint8_t> head(reply.payload.view().begin(),
                                         reply.payload.view().begin() + static_cast<std::ptrdiff_t>(*plan.truncate));
    (void)core::frame_set_payload(reply, head);
  }
}

void Simulator::Impl::schedule_serial(const ReplyPlan& plan, std::vector<std::uint8_t> frame_bytes,
                                      Clock::time_point due) {
  std::vector<std::uint8_t> whole = plan.noise;
  if (plan.false_magic) whole.insert(whole.end(), std::begin(kFalseMagic), std::end(kFalseMagic));
  if (plan.two_in_one_write) whole.insert(whole.end(), last_serial_reply.begin(), last_serial_reply.end());
  whole.insert(whole.end(), frame_bytes.begin(), frame_bytes.end());
  last_serial_reply = std::move(frame_bytes);

  // A serial line carries one reply after the other: a reply never starts inside another's pieces.
  due = std::max(due, serial_free_at);
  std::vector<std::vector<std::uint8_t>> pieces;
  if (plan.split) {
    std::size_t at = 0;
    for (std::size_t len : kSplitPieces) {
      if (whole.size() - at <= len) break;
      pieces.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at),
                          whole.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
    }
    pieces.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end());
  } else {
    pieces.push_back(std::move(whole));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    push({due, 0, LinkKind::Serial, {}, std::move(pieces[i]), i + 1 == pieces.size()});
    if (i + 1 < pieces.size()) due += kSplitGap;
  }
  serial_free_at = due;
}

void Simulator::Impl::flush_due(Clock::time_point now) {
  std::ranges::sort(outbox, [](const Outgoing& a, const Outgoing& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  std::size_t done = 0;
  for (; done < outbox.size() && outbox[done].due <= now; ++done) {
    Outgoing& o = outbox[done];
    if (o.link == LinkKind::Serial) {
      if (pty) write_serial(o.bytes, o.stream);
    } else {
      // Discovery replies leave from the session socket when there is one, so their source is the device's data
      // address (what a host takes when the reply announces no data port).
      const auto& sock = o.link == LinkKind::Udp || udp ? udp : discovery;
      if (sock) {
        (void)::sendto(sock->fd.get(), o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.dest),
                       sizeof o.dest);
        if (!o.stream) log.add_write({o.link, o.bytes, Clock::now()});
      }
    }
    if (o.ends_reply && faults.reply_sent()) {
      outbox.clear();  // the device is going: nothing after this reply leaves
      return;
    }
  }
  outbox.erase(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(done));
}

void Simulator::Impl::send_streams(Clock::time_point now) {
  auto due = protocol.take_due_streams(now);  // taken even when nothing is sent, so the schedules move on
  if (due.empty() || closing_at) return;
  if (faults.silent()) {
    for (const auto& d : due) protocol.count_withheld(d.stream_id);
    return;
  }
  std::vector<std::uint16_t> stopped;  // by a fault in this pass: the samples it still owes are never sent
  for (auto& d : due) {
    if (std::ranges::find(stopped, d.stream_id) != stopped.end()) continue;
    // A sample sent late is the device's state, and carries the device time, of when it was due: read from the
    // due instant itself, so a stream's stamps rise by its period however long this pass took to get here.
    const LiveData::Time t = model.at(d.at);
    auto data = model.sample(d.path, t, d.sample);
    if (!data) continue;
    const StreamPlan plan = faults.stream_plan(d.path);
    if (plan.stop) {
      protocol.stop_stream(d.stream_id);
      stopped.push_back(d.stream_id);
      if (auto later = held.find(d.stream_id); later != held.end()) {
        for (std::uint32_t i = 0; i < later->second.samples; ++i) protocol.count_withheld(d.stream_id);
        held.erase(later);
      }
      continue;
    }
    if (plan.drop) {
      protocol.count_withheld(d.stream_id);
      continue;
    }
    auto frames = device_stream_frames({d.session_id, d.node_id, d.stream_id, t.device_us}, *data, stream_seq);
    const bool whole = !(plan.lose_fragment && frames.size() > 1 && *plan.lose_fragment < frames.size());
    if (!whole) frames.erase(frames.begin() + *plan.lose_fragment);
    if (plan.reorder) {
      auto& later = held[d.stream_id];
      later.frames.insert(later.frames.end(), std::make_move_iterator(frames.begin()),
                          std::make_move_iterator(frames.end()));
      if (whole) ++later.samples;
      else protocol.count_withheld(d.stream_id);
      continue;
    }
    push_stream_frames(d.peer, std::move(frames), now);
    if (whole) protocol.count_sent(d.stream_id);
    else protocol.count_withheld(d.stream_id);
    if (auto later = held.find(d.stream_id); later != held.end()) {
      push_stream_frames(d.peer, std::move(later->second.frames), now);
      for (std::uint32_t i = 0; i < later->second.samples; ++i) protocol.count_sent(d.stream_id);
      held.erase(later);
    }
  }
}

void Simulator::Impl::push_stream_frames(const Peer& peer, std::vector<std::vector<std::uint8_t>> frames,
                                         Clock::time_point now) {
  // On the serial line a frame never starts inside the pieces of a reply that is being written.
  const auto due = peer.link == LinkKind::Serial ? std::max(now, serial_free_at) : now;
  for (auto& f : frames) push({due, 0, peer.link, address_of(peer), std::move(f), false, true});
}

void Simulator::Impl::write_serial(std::span<const std::uint8_t> bytes, bool stream) {
  if (stream && serial_pending.size() > kSerialBacklog) return;
  // Keep the byte order: new bytes queue behind what a short write left.
  serial_pending.insert(serial_pending.end(), bytes.begin(), bytes.end());
  if (serial_pending.empty()) return;
  const ssize_t n = ::write(pty->master.get(), serial_pending.data(), serial_pending.size());
  if (n < 0) {
    if (errno != EAGAIN) serial_pending.clear();  // no host on the other side: the bytes are lost, as on a wire
    return;
  }
  if (!stream) log.add_write({LinkKind::Serial, {serial_pending.begin(), serial_pending.begin() + n}, Clock::now()});
  serial_pending.erase(serial_pending.begin(), serial_pending.begin() + n);
}

void Simulator::Impl::do_disconnect() {
  udp.reset();
  discovery.reset();
  pty.reset();
  outbox.clear();
  held.clear();
  protocol.end_session();
  {
    std::lock_guard lock(state_mu);
    disconnected = true;
  }
  state_cv.notify_all();
}

void Simulator::Impl::power_down(Clock::time_point now, std::optional<std::chrono::milliseconds> off_for) {
  udp.reset();
  discovery.reset();
  outbox.clear();
  held.clear();
  serial_pending.clear();
  serial_reader.reset();
  protocol.end_session();
  off = true;
  back_at = off_for ? std::optional(now + *off_for) : std::nullopt;
  std::lock_guard lock(state_mu);
  powered = false;
}

void Simulator::Impl::power_up(Clock::time_point now) {
  // Back on the ports it had; one taken meanwhile is tried again a tick later.
  if (udp_port && !udp) {
    auto s = bind_udp(options.bind_address, *udp_port);
    if (s) udp = std::move(*s);
  }
  if (discovery_port && !discovery) {
    auto s = bind_udp(options.bind_address, *discovery_port);
    if (s) discovery = std::move(*s);
  }
  if ((udp_port && !udp) || (discovery_port && !discovery)) {
    back_at = now + kTick;
    return;
  }
  off = false;
  back_at.reset();
  std::lock_guard lock(state_mu);
  powered = true;
}

std::optional<Clock::time_point> Simulator::Impl::run_tickers(Clock::time_point now) {
  std::vector<Ticker> copy;
  {
    std::lock_guard lock(ticker_mu);
    copy = tickers;
  }
  std::optional<Clock::time_point> due;
  for (const auto& t : copy) {
    if (auto next = t(now); next && (!due || *next < *due)) due = next;
  }
  return due;
}

// ---- The handle -----------------------------------------------------------------------------

std::expected<std::unique_ptr<Simulator>, SimError> Simulator::start(SimOptions options) {
  using K = SimError::Kind;
  if (options.identity.sn.size() > kSerialLen) {
    return std::unexpected(
        SimError{K::InvalidOption, "serial number '" + options.identity.sn + "' is longer than 16 bytes"});
  }
  if (!options.udp_port && !options.pty) {
    return std::unexpected(SimError{K::InvalidOption, "no link: enable the UDP session socket or the pseudo-terminal"});
  }
  auto bind_ip = parse_ipv4(options.bind_address);
  if (!bind_ip) return std::unexpected(SimError{K::InvalidOption, bind_ip.error()});

  auto impl = std::make_unique<Impl>(std::move(options));
  impl->bind_ip = *bind_ip;
  const SimOptions& o = impl->options;
  if (o.udp_port) {
    auto s = bind_udp(o.bind_address, *o.udp_port);
    if (!s) return std::unexpected(SimError{K::Socket, s.error()});
    impl->udp_port = s->port;
    impl->udp = std::move(*s);
  }
  if (o.discovery_port) {
    auto s = bind_udp(o.bind_address, *o.discovery_port);
    if (!s) return std::unexpected(SimError{K::Socket, s.error()});
    impl->discovery_port = s->port;
    impl->discovery = std::move(*s);
  }
  if (o.pty) {
    auto p = open_pty();
    if (!p) return std::unexpected(SimError{K::Pty, p.error()});
    impl->pty_path = p->slave_path;
    impl->pty = std::move(*p);
  }
  impl->wake = rt::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake) return std::unexpected(SimError{K::Socket, "eventfd: " + os_error()});

  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Simulator::~Simulator() { stop(); }

void Simulator::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  impl_->notify_wake();
  impl_->thread.join();
  impl_->udp.reset();
  impl_->discovery.reset();
  impl_->pty.reset();
}

std::optional<std::uint16_t> Simulator::udp_port() const { return impl_->udp_port; }

std::string Simulator::udp_address() const {
  auto port = udp_port();
  if (!port) return {};
  return impl_->options.bind_address + ":" + std::to_string(*port);
}

const std::string& Simulator::bind_address() const { return impl_->options.bind_address; }

std::optional<std::uint16_t> Simulator::discovery_port() const { return impl_->discovery_port; }

std::optional<std::string> Simulator::pty_path() const { return impl_->pty_path; }

DeviceModel& Simulator::model() { return impl_->model; }
FrameLog& Simulator::log() { return impl_->log; }
const FrameLog& Simulator::log() const { return impl_->log; }

void Simulator::set_faults(Faults faults) {
  impl_->faults.set(std::move(faults));
  impl_->notify_wake();
}

Faults Simulator::faults() const { return impl_->faults.get(); }

void Simulator::disconnect() {
  if (!impl_->thread.joinable()) return;  // stopped: nothing is served any more
  impl_->disconnect_requested = true;
  impl_->notify_wake();
  wait_disconnected(5s);
}

bool Simulator::disconnected() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->disconnected;
}

bool Simulator::wait_disconnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state_mu);
  return impl_->state_cv.wait_for(lock, timeout, [&] { return impl_->disconnected; });
}

void Simulator::add_ticker(Ticker ticker) {
  {
    std::lock_guard lock(impl_->ticker_mu);
    impl_->tickers.push_back(std::move(ticker));
  }
  impl_->notify_wake();
}

void Simulator::power_off(std::optional<std::chrono::milliseconds> off_for) {
  {
    std::lock_guard lock(impl_->state_mu);
    impl_->power_off_request = off_for;
  }
  impl_->notify_wake();
}

bool Simulator::powered() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->powered;
}

bool speaks_zenoh(std::array<std::uint8_t, 3> firmware) {
  return firmware[0] < 2 || (firmware[0] == 2 && firmware[1] < 7);
}

bool Simulator::zenoh_up() const { return powered() && speaks_zenoh(impl_->model.identity().firmware); }

SessionView Simulator::session() const { return impl_->protocol.session(); }

std::optional<GloveTruth> Simulator::glove_truth(std::uint64_t device_time_us) {
  return impl_->model.glove_truth(device_time_us);
}

std::optional<ImuMountTruth> Simulator::imu_mount_truth() const { return impl_->model.imu_mount_truth(); }

void Simulator::set_emf_degrade(EmfDegrade how) { impl_->model.set_emf_degrade(how); }

SensorFaults Simulator::sensor_faults() const {
  std::lock_guard lock(impl_->sensor_faults_mutex);
  return impl_->options.sensor_faults;
}

void Simulator::set_sensor_faults(SensorFaults faults) {
  std::lock_guard lock(impl_->sensor_faults_mutex);
  impl_->options.sensor_faults = std::move(faults);
  impl_->model.set_sensor_faults(impl_->options.sensor_faults);
}
void Simulator::emf_dropout(std::size_t finger, double seconds) { impl_->model.set_emf_dropout(finger, seconds); }
void Simulator::set_tactile_layout(TactileLayout layout) { impl_->model.set_tactile_layout(layout); }
void Simulator::tactile_press(std::optional<TactilePress> press) { impl_->model.set_tactile_press(press); }

std::optional<std::string> Simulator::wearer_hand_urdf() {
  const Identity id = impl_->model.identity();
  if (id.type != DeviceType::Glove) return std::nullopt;
  return sim::wearer_hand_urdf(id.hand == Handedness::Right, impl_->options.hand_seed);
}

std::expected<std::uint64_t, std::string> Simulator::wear(const WearMode& mode) { return impl_->model.wear(mode); }

std::vector<StreamView> Simulator::streams() const { return impl_->protocol.streams(); }

void Simulator::set_heartbeat_grant(std::optional<std::uint16_t> interval_ms, std::optional<std::uint8_t> count) {
  impl_->protocol.set_heartbeat_grant(interval_ms, count);
}

}  // namespace zarn::sim
