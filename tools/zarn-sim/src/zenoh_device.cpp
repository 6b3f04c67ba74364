/*
 * Runs a simulated device on a real Zenoh session. Query callbacks pass each request to the
 * ZenohKeySpace and carry its answer back, while one worker thread takes joint commands, streams
 * topic samples and, when a Simulator is given, closes and reopens the session as its Zenoh state
 * changes. start opens the session before the worker exists; stop joins the worker before closing,
 * so the two do not handle the session at once. Command-line settings are translated into
 * ZenohDeviceOptions at the end.
 */
#include "zarn/sim/zenoh_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <thread>

#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zenoh_answers.hpp"

namespace zarn::sim {
namespace {

namespace zn = client::zenoh;
using namespace std::chrono_literals;

// The span does not own its bytes, so the handlers finish with it before they move the query on.
std::optional<std::span<const std::uint8_t>> payload_of(const zn::Query& q) {
  if (!q.payload()) return std::nullopt;
  return std::span<const std::uint8_t>(*q.payload());
}

}  // namespace

// Members are destroyed in reverse order, so the token, queryables, publishers and subscriber go
// before the session they were declared on. The key must follow space, from which it is
// initialised.
struct ZenohDevice::Impl {
  ZenohKeySpace space;
  std::string key;
  const Simulator* sim = nullptr;  // when given, the session follows its power and firmware

  // Guards held, which is filled from query callbacks and emptied by close.
  std::mutex mu;
  std::vector<zn::Query> held;  // unanswered capability queries of a silent device

  // Opened and closed on the worker only (and by start and stop, when no worker runs).
  std::optional<zn::Session> session;
  std::optional<zn::LivelinessToken> token;
  std::vector<zn::Queryable> queryables;
  struct Topic {
    std::string path;
    zn::Publisher publisher;
    // The number of the next sample. It starts again at 0 when the session is reopened, because
    // close drops the topics.
    std::uint32_t seq = 0;
  };
  std::vector<Topic> topics;
  std::optional<zn::Subscriber> commands;
  std::vector<std::string> endpoints;  // the session's locators, kept while it is closed
  std::atomic<bool> stopping{false};
  std::thread worker;

  Impl(DeviceModel& m, ZenohDeviceOptions o) : space(m, std::move(o)), key(space.key()) {}

  // Moves one answer of the key space onto the query.
  void answer(zn::Query q, ZenohAnswer a) {
    switch (a.kind) {
      case ZenohAnswer::Kind::Reply: (void)q.reply(a.key, std::move(a.payload)); break;
      case ZenohAnswer::Kind::Error: (void)q.reply_err(std::move(a.payload)); break;
      // The query has to be stored to stay open. With Lost and Skip it goes out of scope at the
      // end of this function without a reply.
      case ZenohAnswer::Kind::Held: {
        std::lock_guard lock(mu);
        held.push_back(std::move(q));
        break;
      }
      case ZenohAnswer::Kind::Lost:
      case ZenohAnswer::Kind::Skip: break;
    }
  }
  // The answer is worked out as a separate step because the key and parameters are read from q,
  // which the next line moves away.
  void on_capability(zn::Query q) {
    auto a = space.capability(q.key_expr(), q.parameters());
    answer(std::move(q), std::move(a));
  }
  void on_resource(zn::Query q) {
    auto a = space.resource(q.key_expr(), payload_of(q));
    answer(std::move(q), std::move(a));
  }
  void on_time_sync(zn::Query q) {
    auto a = space.time_sync(q.key_expr(), payload_of(q));
    answer(std::move(q), std::move(a));
  }

  // The session, its queryables, publishers, subscriber and token, as the device declares them on boot.
  std::expected<void, std::string> open() {
    zn::Config config;
    // The values are parsed as JSON5, so strings need quotes of their own inside the text, while
    // true and false go in bare.
    for (auto [k, v] : {std::pair<std::string_view, std::string>{"mode", "\"router\""},
                        {"listen/endpoints", fmt::format("[\"{}\"]", space.options().listen)},
                        {"scouting/multicast/enabled", space.options().scouting ? "true" : "false"}}) {
      if (auto ok = config.insert_json5(k, v); !ok) return std::unexpected(fmt::format("{}: {}", k, ok.error().to_string()));
    }
    auto opened = zn::Session::open(config);
    if (!opened) return std::unexpected("session: " + opened.error().to_string());
    session.emplace(std::move(*opened));
    auto fail = [&](std::string_view what, const zn::Error& e) {
      return std::unexpected(fmt::format("{}: {}", what, e.to_string()));
    };
    auto cap = session->declare_queryable(zn::capability_key_expr(key), [this](zn::Query q) { on_capability(std::move(q)); });
    if (!cap) return fail("capability queryable", cap.error());
    queryables.push_back(std::move(*cap));
    auto time = session->declare_queryable(zn::time_sync_key_expr(key), [this](zn::Query q) { on_time_sync(std::move(q)); });
    if (!time) return fail("time-sync queryable", time.error());
    queryables.push_back(std::move(*time));
    // The pattern covers everything below the device's key; the key space skips paths that begin
    // with '@', which the two queryables above answer.
    auto res = session->declare_queryable(fmt::format("zarn/{}/**", key), [this](zn::Query q) { on_resource(std::move(q)); });
    if (!res) return fail("resource queryable", res.error());
    queryables.push_back(std::move(*res));

    DeviceModel& model = space.model();
    for (const Resource& r : model.resources()) {
      // Only resources that can be subscribed to get a publisher, and with it a place in the
      // stream.
      if (!has(r.access, Access::Sub)) continue;
      const std::string path = model.full_path(r);
      auto pub = session->declare_publisher(zn::resource_key_expr(key, path), {.express = true});
      if (!pub) return fail("publisher " + path, pub.error());
      topics.push_back({path, std::move(*pub), 0});
    }
    auto subscribed = session->declare_subscriber(zn::resource_key_expr(key, "joint_command"));
    if (!subscribed) return fail("joint_command subscriber", subscribed.error());
    commands.emplace(std::move(*subscribed));

    // The token comes last, so the device does not announce itself alive before its queryables,
    // publishers and subscriber have been declared.
    auto alive = session->declare_token(zn::alive_key_expr(key));
    if (!alive) return fail("liveliness token", alive.error());
    token.emplace(std::move(*alive));
    endpoints = session->locators();
    return {};
  }

  // Undoes open, starting with the token so that the device stops counting as alive before its
  // services go. It copes with a half-open or already closed state, which happens when stop
  // follows a failed reopening.
  void close() {
    token.reset();
    queryables.clear();
    topics.clear();
    commands.reset();
    {
      std::lock_guard lock(mu);
      held.clear();
    }
    if (session) session->close();
    session.reset();
  }

  // ---- streams, commands and the power, on the worker ----
  void run() {
    auto next = std::chrono::steady_clock::now();
    bool up = true;
    bool told = false;
    while (!stopping.load()) {
      // A reboot ends the session; booted below 2.7 the device opens a new one, past 2.7 it speaks Zenoh no more.
      if (sim && sim->zenoh_up() != up) {
        up = !up;
        if (!up) {
          close();
        } else if (auto ok = open(); !ok) {
          // Its port is someone else's now: it tries again on the next turns.
          if (!told) std::fprintf(stderr, "zarn-sim: zenoh: cannot open the session again after the reboot: %s\n", ok.error().c_str());
          told = true;
          close();
          // Leaves up different from zenoh_up(), so the next turn tries to open again. The told
          // flag keeps these repeated attempts to one message until an opening succeeds.
          up = false;
        } else {
          told = false;
        }
      }
      // Takes all waiting commands before any sample is made, so the stream reflects the newest
      // one. While the session is closed there is no subscriber and the loop is skipped.
      while (commands) {
        auto s = commands->receiver().try_recv();
        if (!s) break;
        space.joint_command(s->payload);
      }
      if (std::chrono::steady_clock::now() >= next) {
        // Counts from the planned time and not from now, so late turns do not slow the stream:
        // with a 10 ms period, a round due at 10 but run at 12 is followed by one due at 20, not
        // 22.
        next += space.options().stream_period;
        for (Topic& t : topics) {
          auto listening = t.publisher.matching_status();
          // Without a subscriber no sample is made and the sequence number stands still.
          if (!listening || !*listening) continue;
          if (auto sample = space.model().sample(t.path, t.seq++)) (void)t.publisher.put(std::move(*sample));
        }
      }
      // Limits how often the loop turns, and so how soon it notices a command, a power change or a
      // stop.
      std::this_thread::sleep_for(2ms);
    }
  }
};

ZenohDevice::ZenohDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The worker must be joined first: destroying a running std::thread ends the program.
ZenohDevice::~ZenohDevice() { stop(); }

// The first opening happens on the caller's thread, so its failure can be returned from start. The
// worker gets a raw pointer, which stays valid because moving the unique_ptr does not move the
// Impl.
std::expected<std::unique_ptr<ZenohDevice>, std::string> ZenohDevice::launch(std::unique_ptr<Impl> impl) {
  if (auto ok = impl->open(); !ok) return std::unexpected(ok.error());
  Impl* self = impl.get();
  impl->worker = std::thread([self] { self->run(); });
  return std::unique_ptr<ZenohDevice>(new ZenohDevice(std::move(impl)));
}

std::expected<std::unique_ptr<ZenohDevice>, std::string> ZenohDevice::start(DeviceModel& model,
                                                                          ZenohDeviceOptions options) {
  return launch(std::make_unique<Impl>(model, std::move(options)));
}

std::expected<std::unique_ptr<ZenohDevice>, std::string> ZenohDevice::start(Simulator& sim, ZenohDeviceOptions options) {
  auto impl = std::make_unique<Impl>(sim.model(), std::move(options));
  // Set before launch, since the worker reads it from its first turn. The simulator must outlive
  // the device.
  impl->sim = &sim;
  return launch(std::move(impl));
}

void ZenohDevice::stop() {
  // The exchange lets one call through; later ones, such as the destructor's after an explicit
  // stop, return at once.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->worker.joinable()) impl_->worker.join();
  impl_->close();
}

ZenohDeviceCounts ZenohDevice::counts() const { return impl_->space.counts(); }

const std::string& ZenohDevice::key() const { return impl_->key; }

// close leaves the endpoints in place, so they can still be read after stop.
std::vector<std::string> ZenohDevice::locators() const { return impl_->endpoints; }

// Returns none on success and the error text otherwise; a refused value leaves the options as they
// were. Faults add up over repeated calls, and the value given with "--zenoh-scouting" is not
// looked at.
std::optional<std::string> apply_zenoh_setting(ZenohDeviceOptions& o, std::string_view option, std::string_view value) {
  if (option == "--zenoh-listen") {
    o.listen = std::string(value);
    return std::nullopt;
  }
  if (option == "--zenoh-scouting") {
    o.scouting = true;
    return std::nullopt;
  }
  if (option == "--zenoh-capability") {
    if (value == "full") o.capability = ZenohCapabilityForm::Full;
    else if (value == "json-pages") o.capability = ZenohCapabilityForm::JsonPages;
    else if (value == "postcard-pages") o.capability = ZenohCapabilityForm::PostcardPages;
    else return "expected full, json-pages or postcard-pages, got '" + std::string(value) + "'";
    return std::nullopt;
  }
  if (option == "--zenoh-fault") {
    ZenohFaults& f = o.faults;
    if (value == "silent-capability") f.silent_capability = true;
    else if (value == "wrong-page-index") f.wrong_page_index = true;
    else if (value == "page-encoding-3") f.page_encoding_3 = true;
    else if (value == "17-nodes") f.seventeen_nodes = true;
    else if (value == "long-node-name") f.long_node_name = true;
    else if (value == "long-resource-path") f.long_resource_path = true;
    else if (value == "no-serial") f.no_serial = true;
    else if (value.starts_with("page-count=")) {
      // Skips the 11 characters of "page-count=". The length check keeps the sum small: "300"
      // passes it and is refused by the range check below, while "0255" is already too long.
      auto n = value.substr(11);
      unsigned v = 0;
      if (n.empty() || n.size() > 3 || !std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; })) {
        return "page-count takes a number from 0 to 255, got '" + std::string(n) + "'";
      }
      for (char c : n) v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 255) return "page-count takes a number from 0 to 255, got '" + std::string(n) + "'";
      f.page_count = static_cast<std::uint8_t>(v);
    } else {
      return "expected silent-capability, wrong-page-index, page-encoding-3, 17-nodes, page-count=N, long-node-name, "
             "long-resource-path or no-serial, got '" + std::string(value) + "'";
    }
    return std::nullopt;
  }
  return "not a Zenoh device option: " + std::string(option);
}

}  // namespace zarn::sim
