/*
 * Works out a device's answers to Zenoh queries from the DeviceModel, without touching a session.
 * Each query method returns a ZenohAnswer whose kind tells the session layer whether to reply,
 * send an error, hold the query or let it go. Capability queries lead to one full record, or to a
 * summary whose flag announces the page encoding, followed by numbered pages in JSON or Postcard.
 * Resource queries and joint commands go through the model by path. The configured faults alter or
 * withhold capability answers, and the counters, guarded by a mutex, note what was asked.
 */
#include "zenoh_answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "capability_pages.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/status.hpp"

namespace zarn::sim {
namespace {

namespace zn = client::zenoh;
using Bytes = std::vector<std::uint8_t>;

// Applies to the JSON node list alone; JSON node types go one to a page, and capability_page
// divides the Postcard pages.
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
  // Kept as a copy, so the result does not depend on the query's parameter text.
  std::string kind;
  unsigned index = 0;
};
// The two parameters may come in either order, other parameters are ignored, and the first of a
// repeated name counts. The index must be one to three digits and at most 255, because page
// numbers travel in one byte: "007" gives 7, while "256" and "0001" give none.
std::optional<PageAsk> page_ask(std::string_view params) {
  auto take = [&](std::string_view name) -> std::optional<std::string_view> {
    // The bound includes params.size() so that an empty part after a final '&' is still looked at;
    // the step to end + 1 then passes the bound and ends the loop.
    for (std::size_t at = 0; at <= params.size();) {
      auto end = params.find('&', at);
      if (end == std::string_view::npos) end = params.size();
      auto part = params.substr(at, end - at);
      // The '=' must follow the name directly, so asking for "kind" does not match "kinds=nodes".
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

// The head of the pages written by hand in postcard_page. It must keep the layout of
// capability_page, where the page count and index sit at bytes 1 and 2.
void write_zenoh_head(core::PostcardWriter& w, std::uint8_t total, std::uint8_t index, std::size_t entries) {
  w.put_varint(0);  // the request counter: this road has none
  w.put_u8(total);
  w.put_u8(index);
  w.put_varint(entries);
}

ZenohAnswer reply(std::string_view key, Bytes payload) {
  return {ZenohAnswer::Kind::Reply, std::string(key), std::move(payload)};
}
ZenohAnswer error(std::string_view text) { return {ZenohAnswer::Kind::Error, {}, bytes_of(text)}; }

// Lowest byte first, whatever the byte order of the machine: 258 is 0x0102 and gives 2, 1 and six
// zeros. The cast to unsigned makes the shifts move plain bits for negative values too.
Bytes i64_le(std::int64_t v) {
  Bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  return out;
}

}  // namespace

// The key segment is derived once from the serial number and then stays fixed. The no_serial fault
// leaves it alone and only drops the number from the record. The model is held by reference and
// must outlive this object.
ZenohKeySpace::ZenohKeySpace(DeviceModel& model, ZenohDeviceOptions options)
    : model_(model), options_(std::move(options)), key_(zn::sanitize_key_segment(model.identity().sn)) {}

// Takes a pointer to the counter's member, so all counters share this one locked increment.
void ZenohKeySpace::bump(std::uint32_t ZenohDeviceCounts::*field) {
  std::lock_guard lock(mu_);
  ++(counts_.*field);
}

// Copies under the lock, so the counters belong to one moment.
ZenohDeviceCounts ZenohKeySpace::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

// The part common to the summary and the full record. Uptime uses the steady clock, so a change of
// the wall clock does not make it jump.
zn::ZenohCapabilityResponse ZenohKeySpace::identity_record() const {
  const Identity id = model_.identity();
  zn::ZenohCapabilityResponse r;
  r.device_id = static_cast<std::uint16_t>(id.type);
  r.firmware_version = fmt::format("{}.{}.{}", id.firmware[0], id.firmware[1], id.firmware[2]);
  if (!options_.faults.no_serial) r.serial_number = id.sn;
  r.uptime_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
  return r;
}

zn::ZenohCapabilityResponse ZenohKeySpace::full_record() const {
  zn::ZenohCapabilityResponse r = identity_record();
  for (const Node& n : model_.nodes()) {
    // Nodes without a name are left out here, while json_page lists them with their empty name.
    if (!n.name.empty()) r.nodes.push_back({n.name});
  }
  for (const Resource& res : model_.resources()) {
    zn::ZenohCapabilityEntry e;
    e.path = model_.full_path(res);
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

// Tells the client how to decode the pages it will ask for: 1 goes with json_page and 2 with
// postcard_page. The fault's 3 matches neither.
std::uint8_t ZenohKeySpace::page_flag() const {
  if (options_.faults.page_encoding_3) return 3;
  return options_.capability == ZenohCapabilityForm::JsonPages ? 1 : 2;
}

// The node types in the order of their first node, each with that node's resources.
std::vector<zn::ZenohNodeTypeEntry> ZenohKeySpace::json_node_types() const {
  std::vector<zn::ZenohNodeTypeEntry> out;
  const auto resources = model_.resources();
  for (const Node& n : model_.nodes()) {
    // A type already in the list is skipped, so its resources come from its first node. Nodes of
    // types 5, 7, 5 give two entries, and the third node adds nothing.
    if (std::ranges::any_of(out, [&](const auto& t) { return t.type_id == n.type_id; })) continue;
    zn::ZenohNodeTypeEntry& t = out.emplace_back();
    t.type_id = n.type_id;
    for (const Resource& r : resources) {
      // Resources are matched by node, not by type; otherwise a type with two nodes would list
      // each of its resources twice.
      if (r.node_id != n.node_id) continue;
      t.resources.push_back({r.resource_id, r.path, static_cast<std::uint8_t>(r.access), r.schema_id,
                             r.default_priority, r.internal});
    }
  }
  return out;
}

// Any kind but "node_types" is treated as the node list; capability() lets no other kind through.
// The index is checked against the real number of pages, so the page_count fault changes what a
// page claims and not which pages exist.
std::optional<Bytes> ZenohKeySpace::json_page(std::string_view kind, unsigned index) const {
  const ZenohFaults& f = options_.faults;
  // The wrong index appears in the page alone; the content is still that of the page asked for.
  const auto said = static_cast<std::uint8_t>(f.wrong_page_index ? index + 1 : index);
  if (kind == "node_types") {
    auto types = json_node_types();
    if (index >= types.size()) return std::nullopt;
    zn::ZenohNodeTypePage page{said, f.page_count.value_or(static_cast<std::uint8_t>(types.size())), {types[index]}};
    return bytes_of(zn::write_json(page));
  }
  const auto nodes = model_.nodes();
  const std::size_t per_page = kJsonNodesPerPage;
  // Rounds up: 17 nodes give (17 + 15) / 16 = 2 pages, the second with one node. The minimum of 1
  // lets a device without nodes answer page 0 with an empty list instead of an error.
  const std::size_t total = std::max<std::size_t>((nodes.size() + per_page - 1) / per_page, 1);
  if (index >= total) return std::nullopt;
  zn::ZenohNodeListPage page{said, f.page_count.value_or(static_cast<std::uint8_t>(total)), {}};
  for (std::size_t i = index * per_page; i < std::min(nodes.size(), (index + 1) * per_page); ++i) {
    page.nodes.push_back({nodes[i].node_id, nodes[i].type_id, nodes[i].name});
  }
  return bytes_of(zn::write_json(page));
}

std::optional<Bytes> ZenohKeySpace::postcard_page(std::string_view kind, unsigned index) const {
  const ZenohFaults& f = options_.faults;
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
    // One character over the limit, the smallest path that breaks it.
    w.put_str(std::string(kMaxResourcePath + 1, 'p'));
    w.put_u8(static_cast<std::uint8_t>(Access::Get));
    w.put_varint(0);
    w.put_u8(2);
    w.put_u8(0);
    return body;
  }
  // The counter is passed as 0, which keeps it to one byte; a longer varint would shift the two
  // bytes patched below.
  auto page = capability_page(model_, kind == "nodes" ? PageKind::Nodes : PageKind::NodeTypes, 0,
                              static_cast<std::uint8_t>(index));
  if (!page) return std::nullopt;
  // The head is a one-byte counter (0), the page count and the page index.
  if (f.page_count) (*page)[1] = *f.page_count;
  if (f.wrong_page_index) (*page)[2] = static_cast<std::uint8_t>(index + 1);
  return page;
}

// With the Full form a summary query gets the full record at once. Page queries are still answered
// under that form, in Postcard.
ZenohAnswer ZenohKeySpace::capability(std::string_view key, std::string_view params) {
  auto ask = page_ask(params);
  // Counting comes before the silent fault, so a query that is held still shows in the counters.
  // Queries that match no form are not counted.
  if (params.empty()) {
    bump(&ZenohDeviceCounts::full);
  } else if (params == "kind=summary") {
    bump(&ZenohDeviceCounts::summary);
  } else if (ask && ask->kind == "node_types") {
    bump(&ZenohDeviceCounts::node_types);
  } else if (ask && ask->kind == "nodes") {
    bump(&ZenohDeviceCounts::nodes);
  }
  if (options_.faults.silent_capability) return {ZenohAnswer::Kind::Held, {}, {}};
  if (params.empty() || (params == "kind=summary" && options_.capability == ZenohCapabilityForm::Full)) {
    return reply(key, bytes_of(zn::write_json(full_record())));
  }
  if (params == "kind=summary") {
    zn::ZenohCapabilityResponse summary = identity_record();
    summary.flag = page_flag();
    return reply(key, bytes_of(zn::write_json(summary)));
  }
  if (!ask || (ask->kind != "node_types" && ask->kind != "nodes")) {
    return error("unsupported capability query: " + std::string(params));
  }
  auto page = options_.capability == ZenohCapabilityForm::JsonPages ? json_page(ask->kind, ask->index)
                                                                     : postcard_page(ask->kind, ask->index);
  if (!page) return error(fmt::format("no {} page {}", ask->kind, ask->index));
  return reply(key, std::move(*page));
}

// A payload that is present but empty is still a SET; only a missing one makes a GET. A key
// outside this device's prefix returns the default answer, which is Skip.
ZenohAnswer ZenohKeySpace::resource(std::string_view key, const std::optional<std::span<const std::uint8_t>>& payload) {
  const std::string prefix = fmt::format("zarn/{}/", key_);
  std::string_view path = key;
  if (!path.starts_with(prefix)) return {};
  path.remove_prefix(prefix.size());
  if (path.starts_with('@')) return {};  // the device's own keys have queryables of their own
  auto res = model_.resource(path);
  if (!res) return error(fmt::format("not_found: {}", path));
  if (payload) {
    bump(&ZenohDeviceCounts::sets);
    WriteResult w = model_.write(res->node_id, res->resource_id, *payload);
    // Tested before the status, so a dropped reply hides a failed write as well as a successful
    // one.
    if (w.drop_reply) return {ZenohAnswer::Kind::Lost, {}, {}};
    if (w.status != core::StatusCode::Success) return error(fmt::format("{}: {}", core::to_string(w.status), path));
    return reply(key, std::move(w.reply));
  }
  bump(&ZenohDeviceCounts::gets);
  auto read = model_.read(res->node_id, res->resource_id);
  if (!read) return error(fmt::format("{}: {}", core::to_string(read.error()), path));
  return reply(key, std::move(read->value));
}

ZenohAnswer ZenohKeySpace::time_sync(std::string_view key, const std::optional<std::span<const std::uint8_t>>& payload) {
  if (payload && std::ranges::equal(*payload, std::string_view("probe"))) {
    bump(&ZenohDeviceCounts::time_probes);
    auto utc = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // The clock is read twice, once for each half of the 16-byte reply: two little-endian counts
    // of microseconds since the epoch.
    Bytes out = i64_le(utc());
    Bytes t3 = i64_le(utc());
    out.insert(out.end(), t3.begin(), t3.end());
    return reply(key, std::move(out));
  }
  // The length alone marks this request; "probe" has five bytes, so the two cannot be confused.
  if (payload && payload->size() == 8) {
    bump(&ZenohDeviceCounts::time_applies);
    return reply(key, bytes_of("ok"));
  }
  return error("bad time sync request");
}

// A sample has no asker to tell, so the result of the publish is dropped, and a model without this
// resource ignores the sample after counting it.
void ZenohKeySpace::joint_command(std::span<const std::uint8_t> payload) {
  bump(&ZenohDeviceCounts::joint_commands);
  if (auto res = model_.resource("joint_command")) (void)model_.publish(res->node_id, res->resource_id, payload);
}

}  // namespace zarn::sim
