#include "zarn/sim/zenoh_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "capability_pages.hpp"
#include "zarn/client/zenoh/capability/records.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/status.hpp"

namespace zarn::sim {
namespace {

namespace zn = client::zenoh;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kJsonNodesPerPage = 16;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string_view serde_format(Encoding e) {
  switch (e) {
    case Encoding::Postcard: return "postcard";
    case Encoding::Json: return "json";
    case Encoding::LeBytes: return "le_bytes";
  }
  return "postcard";
}

// "kind=nodes&index=3" -> ("nodes", 3); anything else -> none.
struct PageAsk {
  std::string kind;
  unsigned index = 0;
};
std::optional<PageAsk> page_ask(std::string_view params) {
  auto take = [&](std::string_view name) -> std::optional<std::string_view> {
    for (std::size_t at = 0; at <= params.size();) {
      auto end = params.find('&', at);
      if (end == std::string_view::npos) end = params.size();
      auto part = params.substr(at, end - at);
      if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
        return part.substr(name.size() + 1);
      }
      at = end + 1;
    }
    return std::nullopt;
  };
  auto kind = take("kind");
  auto index = take("index");
  if (!kind || !index || index->empty() || index->size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : *index) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 255) return std::nullopt;
  return PageAsk{std::string(*kind), n};
}

void write_zenoh_head(core::PostcardWriter& w, std::uint8_t total, std::uint8_t index, std::size_t entries) {
  w.put_varint(0);  // the request counter: this road has none
  w.put_u8(total);
  w.put_u8(index);
  w.put_varint(entries);
}

}  // namespace

struct ZenohDevice::Impl {
  DeviceModel& model;
  ZenohDeviceOptions options;
  std::string key;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  mutable std::mutex mu;
  ZenohDeviceCounts counts;
  std::vector<zn::Query> held;  // unanswered capability queries of a silent device

  std::optional<zn::Session> session;
  std::optional<zn::LivelinessToken> token;
  std::vector<zn::Queryable> queryables;
  struct Topic {
    std::string path;
    zn::Publisher publisher;
    std::uint32_t seq = 0;
  };
  std::vector<Topic> topics;
  std::optional<zn::Subscriber> commands;
  std::atomic<bool> stopping{false};
  std::thread worker;

  Impl(DeviceModel& m, ZenohDeviceOptions o) : model(m), options(std::move(o)) {}

  void bump(std::uint32_t ZenohDeviceCounts::*field) {
    std::lock_guard lock(mu);
    ++(counts.*field);
  }

  // ---- capability ----
  zn::ZenohCapabilityResponse identity_record() const {
    const Identity id = model.identity();
    zn::ZenohCapabilityResponse r;
    r.device_id = static_cast<std::uint16_t>(id.type);
    r.firmware_version = fmt::format("{}.{}.{}", id.firmware[0], id.firmware[1], id.firmware[2]);
    if (!options.faults.no_serial) r.serial_number = id.sn;
    r.uptime_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    return r;
  }

  zn::ZenohCapabilityResponse full_record() const {
    zn::ZenohCapabilityResponse r = identity_record();
    for (const Node& n : model.nodes()) {
      if (!n.name.empty()) r.nodes.push_back({n.name});
    }
    for (const Resource& res : model.resources()) {
      zn::ZenohCapabilityEntry e;
      e.path = model.full_path(res);
      e.schema_id = res.schema_id;
      e.can_get = has(res.access, Access::Get);
      e.can_set = has(res.access, Access::Set);
      e.can_sub = has(res.access, Access::Sub);
      e.can_pub = has(res.access, Access::Pub);
      e.can_exec = has(res.access, Access::Exec);
      e.internal = res.internal;
      e.serde_format = std::string(serde_format(res.encoding));
      r.resources.push_back(std::move(e));
    }
    return r;
  }

  std::uint8_t page_flag() const {
    if (options.faults.page_encoding_3) return 3;
    return options.capability == ZenohCapabilityForm::JsonPages ? 1 : 2;
  }

  // The node types in the order of their first node, each with that node's resources.
  std::vector<zn::ZenohNodeTypeEntry> json_node_types() const {
    std::vector<zn::ZenohNodeTypeEntry> out;
    const auto resources = model.resources();
    for (const Node& n : model.nodes()) {
      if (std::ranges::any_of(out, [&](const auto& t) { return t.type_id == n.type_id; })) continue;
      zn::ZenohNodeTypeEntry& t = out.emplace_back();
      t.type_id = n.type_id;
      for (const Resource& r : resources) {
        if (r.node_id != n.node_id) continue;
        t.resources.push_back({r.resource_id, r.path, static_cast<std::uint8_t>(r.access), r.schema_id,
                               r.default_priority, r.internal});
      }
    }
    return out;
  }

  std::optional<Bytes> json_page(std::string_view kind, unsigned index) const {
    const ZenohFaults& f = options.faults;
    const auto said = static_cast<std::uint8_t>(f.wrong_page_index ? index + 1 : index);
    if (kind == "node_types") {
      auto types = json_node_types();
      if (index >= types.size()) return std::nullopt;
      zn::ZenohNodeTypePage page{said, f.page_count.value_or(static_cast<std::uint8_t>(types.size())), {types[index]}};
      return bytes_of(zn::write_json(page));
    }
    const auto nodes = model.nodes();
    const std::size_t per_page = kJsonNodesPerPage;
    const std::size_t total = std::max<std::size_t>((nodes.size() + per_page - 1) / per_page, 1);
    if (index >= total) return std::nullopt;
    zn::ZenohNodeListPage page{said, f.page_count.value_or(static_cast<std::uint8_t>(total)), {}};
    for (std::size_t i = index * per_page; i < std::min(nodes.size(), (index + 1) * per_page); ++i) {
      page.nodes.push_back({nodes[i].node_id, nodes[i].type_id, nodes[i].name});
    }
    return bytes_of(zn::write_json(page));
  }

  std::optional<Bytes> postcard_page(std::string_view kind, unsigned index) const {
    const ZenohFaults& f = options.faults;
    Bytes body;
    core::PostcardWriter w(body);
    // Pages no sound device writes: a model refuses such names and paths, so they are written here by hand.
    if (kind == "nodes" && f.long_node_name && index == 0) {
      write_zenoh_head(w, 1, 0, 1);
      w.put_varint(kDeviceNode);
      w.put_u8(kDeviceNodeType);
      w.put_str(std::string(kMaxNodeName + 1, 'n'));
      return body;
    }
    if (kind == "nodes" && f.seventeen_nodes && index == 0) {
      write_zenoh_head(w, 1, 0, 17);
      for (unsigned n = 1; n <= 17; ++n) {
        w.put_varint(n);
        w.put_u8(kDeviceNodeType);
        w.put_str(fmt::format("node{}", n));
      }
      return body;
    }
    if (kind == "node_types" && f.long_resource_path && index == 0) {
      write_zenoh_head(w, 1, 0, 1);
      w.put_u8(kDeviceNodeType);
      w.put_varint(1);
      w.put_varint(1);
      w.put_str(std::string(kMaxResourcePath + 1, 'p'));
      w.put_u8(static_cast<std::uint8_t>(Access::Get));
      w.put_varint(0);
      w.put_u8(2);
      w.put_u8(0);
      return body;
    }
    auto page = capability_page(model, kind == "nodes" ? PageKind::Nodes : PageKind::NodeTypes, 0,
                                static_cast<std::uint8_t>(index));
    if (!page) return std::nullopt;
    // The head is a one-byte counter (0), the page count and the page index.
    if (f.page_count) (*page)[1] = *f.page_count;
    if (f.wrong_page_index) (*page)[2] = static_cast<std::uint8_t>(index + 1);
    return page;
  }

  void on_capability(zn::Query q) {
    const std::string params = q.parameters();
    auto ask = page_ask(params);
    if (params.empty()) {
      bump(&ZenohDeviceCounts::full);
    } else if (params == "kind=summary") {
      bump(&ZenohDeviceCounts::summary);
    } else if (ask && ask->kind == "node_types") {
      bump(&ZenohDeviceCounts::node_types);
    } else if (ask && ask->kind == "nodes") {
      bump(&ZenohDeviceCounts::nodes);
    }
    if (options.faults.silent_capability) {
      std::lock_guard lock(mu);
      held.push_back(std::move(q));
      return;
    }
    const std::string key = q.key_expr();
    if (params.empty() || (params == "kind=summary" && options.capability == ZenohCapabilityForm::Full)) {
      (void)q.reply(key, bytes_of(zn::write_json(full_record())));
      return;
    }
    if (params == "kind=summary") {
      zn::ZenohCapabilityResponse summary = identity_record();
      summary.flag = page_flag();
      (void)q.reply(key, bytes_of(zn::write_json(summary)));
      return;
    }
    if (!ask || (ask->kind != "node_types" && ask->kind != "nodes")) {
      (void)q.reply_err(bytes_of("unsupported capability query: " + params));
      return;
    }
    auto page = options.capability == ZenohCapabilityForm::JsonPages ? json_page(ask->kind, ask->index)
                                                                      : postcard_page(ask->kind, ask->index);
    if (!page) {
      (void)q.reply_err(bytes_of(fmt::format("no {} page {}", ask->kind, ask->index)));
      return;
    }
    (void)q.reply(key, std::move(*page));
  }

  // ---- resources ----
  void on_resource(zn::Query q) {
    const std::string prefix = fmt::format("zarn/{}/", key);
    std::string_view path = q.key_expr();
    if (!path.starts_with(prefix)) return;
    path.remove_prefix(prefix.size());
    if (path.starts_with('@')) return;  // the device's own keys have queryables of their own
    auto res = model.resource(path);
    if (!res) {
      (void)q.reply_err(bytes_of(fmt::format("not_found: {}", path)));
      return;
    }
    if (const auto& payload = q.payload()) {
      bump(&ZenohDeviceCounts::sets);
      WriteResult w = model.write(res->node_id, res->resource_id, *payload);
      if (w.drop_reply) return;  // the query goes unanswered, as a reply lost on the way
      if (w.status != core::StatusCode::Success) {
        (void)q.reply_err(bytes_of(fmt::format("{}: {}", core::to_string(w.status), path)));
        return;
      }
      (void)q.reply(q.key_expr(), std::move(w.reply));
      return;
    }
    bump(&ZenohDeviceCounts::gets);
    auto read = model.read(res->node_id, res->resource_id);
    if (!read) {
      (void)q.reply_err(bytes_of(fmt::format("{}: {}", core::to_string(read.error()), path)));
      return;
    }
    (void)q.reply(q.key_expr(), std::move(read->value));
  }

  // ---- time ----
  static Bytes i64_le(std::int64_t v) {
    Bytes out(8);
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    return out;
  }
  void on_time_sync(zn::Query q) {
    const auto& payload = q.payload();
    if (payload && *payload == bytes_of("probe")) {
      bump(&ZenohDeviceCounts::time_probes);
      auto utc = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
      Bytes reply = i64_le(utc());
      Bytes t3 = i64_le(utc());
      reply.insert(reply.end(), t3.begin(), t3.end());
      (void)q.reply(q.key_expr(), std::move(reply));
      return;
    }
    if (payload && payload->size() == 8) {
      bump(&ZenohDeviceCounts::time_applies);
      (void)q.reply(q.key_expr(), bytes_of("ok"));
      return;
    }
    (void)q.reply_err(bytes_of("bad time sync request"));
  }

  // ---- streams and commands, on the worker ----
  void run() {
    auto next = std::chrono::steady_clock::now();
    while (!stopping.load()) {
      while (commands) {
        auto s = commands->receiver().try_recv();
        if (!s) break;
        bump(&ZenohDeviceCounts::joint_commands);
        if (auto res = model.resource("joint_command")) (void)model.publish(res->node_id, res->resource_id, s->payload);
      }
      if (std::chrono::steady_clock::now() >= next) {
        next += options.stream_period;
        for (Topic& t : topics) {
          auto listening = t.publisher.matching_status();
          if (!listening || !*listening) continue;
          if (auto sample = model.sample(t.path, t.seq++)) (void)t.publisher.put(std::move(*sample));
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }
};

ZenohDevice::ZenohDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZenohDevice::~ZenohDevice() { stop(); }

std::expected<std::unique_ptr<ZenohDevice>, std::string> ZenohDevice::start(DeviceModel& model,
                                                                          ZenohDeviceOptions options) {
  auto impl = std::make_unique<Impl>(model, std::move(options));
  Impl& d = *impl;
  d.key = zn::sanitize_key_segment(model.identity().sn);

  zn::Config config;
  for (auto [k, v] : {std::pair<std::string_view, std::string>{"mode", "\"router\""},
                      {"listen/endpoints", fmt::format("[\"{}\"]", d.options.listen)},
                      {"scouting/multicast/enabled", d.options.scouting ? "true" : "false"}}) {
    if (auto ok = config.insert_json5(k, v); !ok) return std::unexpected(fmt::format("{}: {}", k, ok.error().to_string()));
  }
  auto session = zn::Session::open(config);
  if (!session) return std::unexpected("session: " + session.error().to_string());
  d.session.emplace(std::move(*session));

  auto fail = [&](std::string_view what, const zn::Error& e) {
    return std::unexpected(fmt::format("{}: {}", what, e.to_string()));
  };
  Impl* self = impl.get();
  auto cap = d.session->declare_queryable(zn::capability_key_expr(d.key), [self](zn::Query q) { self->on_capability(std::move(q)); });
  if (!cap) return fail("capability queryable", cap.error());
  d.queryables.push_back(std::move(*cap));
  auto time = d.session->declare_queryable(zn::time_sync_key_expr(d.key), [self](zn::Query q) { self->on_time_sync(std::move(q)); });
  if (!time) return fail("time-sync queryable", time.error());
  d.queryables.push_back(std::move(*time));
  auto res = d.session->declare_queryable(fmt::format("zarn/{}/**", d.key), [self](zn::Query q) { self->on_resource(std::move(q)); });
  if (!res) return fail("resource queryable", res.error());
  d.queryables.push_back(std::move(*res));

  for (const Resource& r : model.resources()) {
    if (!has(r.access, Access::Sub)) continue;
    const std::string path = model.full_path(r);
    auto pub = d.session->declare_publisher(zn::resource_key_expr(d.key, path), {.express = true});
    if (!pub) return fail("publisher " + path, pub.error());
    d.topics.push_back({path, std::move(*pub), 0});
  }
  auto commands = d.session->declare_subscriber(zn::resource_key_expr(d.key, "joint_command"));
  if (!commands) return fail("joint_command subscriber", commands.error());
  d.commands.emplace(std::move(*commands));

  auto token = d.session->declare_token(zn::alive_key_expr(d.key));
  if (!token) return fail("liveliness token", token.error());
  d.token.emplace(std::move(*token));
  d.worker = std::thread([self] { self->run(); });
  return std::unique_ptr<ZenohDevice>(new ZenohDevice(std::move(impl)));
}

void ZenohDevice::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->worker.joinable()) impl_->worker.join();
  impl_->token.reset();
  impl_->queryables.clear();
  impl_->topics.clear();
  impl_->commands.reset();
  {
    std::lock_guard lock(impl_->mu);
    impl_->held.clear();
  }
  if (impl_->session) impl_->session->close();
}

ZenohDeviceCounts ZenohDevice::counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

const std::string& ZenohDevice::key() const { return impl_->key; }

std::vector<std::string> ZenohDevice::locators() const {
  return impl_->session ? impl_->session->locators() : std::vector<std::string>{};
}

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
