/*
 * Fetches a device's capability over Zenoh and turns it into one table of nodes and resources.
 * read_zenoh_capability first gets the summary, whose replies are merged into a single record. If
 * that record has no flag, the table is built from the record's own lists; if it has one, the flag
 * is the page encoding, and the node type pages and then the node pages are walked and joined by
 * build_capability. The decoders bring JSON and postcard pages into the same entry types, so the
 * walk does not depend on the encoding.
 */
#include "zarn/client/zenoh/capability/reader.hpp"

#include <fmt/format.h>

#include "zarn/client/capability/build.hpp"
#include "zarn/client/capability/native_pages.hpp"
#include "zarn/client/capability/payload_format.hpp"

namespace zarn::client::zenoh {
namespace {

// What the device's capability replies held, or that it refused them: its answer, whatever the road.
std::unexpected<ClientError> protocol(std::string text, bool answered = true) {
  ClientError e = ClientError::with_text(ClientError::Kind::Protocol, std::move(text));
  // A failed fetch hands on the source's own device_fault here; a bad page or record keeps the
  // default of true.
  e.device_fault = answered;
  return std::unexpected(std::move(e));
}

// "/arm/joint" becomes "arm/joint"; a text of slashes alone becomes empty.
std::string_view without_leading_slashes(std::string_view s) {
  const auto first = s.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// Tells whether a reply carries summary fields or only lists. Presence is what counts for flag and
// uptime_s, so an uptime of 0 is informative; device_id alone is not.
bool informative(const ZenohCapabilityResponse& r) {
  return r.flag || !r.serial_number.empty() || !r.firmware_version.empty() || r.uptime_s;
}

// The page's head and entries, whichever encoding it came in.
struct TypePage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<NodeTypeEntry> entries;
};
struct NodesPage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<NodeEntry> entries;
};

ResourceDescriptor descriptor_of(const ZenohResourceInfo& r) {
  // A JSON page may carry any byte as priority; the levels are 0 to 4 and 2 is the usual one.
  return {r.path, r.resource_id, r.schema_id, r.access,
          static_cast<std::uint8_t>(r.default_priority > kMaxDefaultPriority ? 2 : r.default_priority),
          static_cast<std::uint8_t>(r.internal ? 1 : 0)};
}

// The index serves the error texts only; walk checks that the page is the one asked for.
std::expected<TypePage, ClientError> decode_type_page(const PageBytes& bytes, std::uint8_t encoding, unsigned index) {
  TypePage out;
  if (encoding == kJsonPages) {
    auto page = read_node_type_page(as_text(bytes));
    if (!page) {
      return protocol(fmt::format("Failed to parse Zenoh capability node_types page {}: {}", index, page.error().to_string()));
    }
    out = {page->current_index, page->total_count, {}};
    for (const ZenohNodeTypeEntry& t : page->node_types) {
      NodeTypeEntry& e = out.entries.emplace_back();
      e.type_id = t.type_id;
      for (const ZenohResourceInfo& r : t.resources) e.resources.push_back(descriptor_of(r));
    }
    return out;
  }
  // Every encoding but kJsonPages lands here, so the caller has to refuse unknown ones beforehand.
  auto page = decode_node_type_page(bytes);
  if (!page) {
    return protocol(fmt::format("Failed to parse Zenoh capability node_types page {} as postcard: {}", index,
                                page.error().to_string()));
  }
  out = {page->head.current_index, page->head.total_count, {}};
  for (const NodeTypeRecord& t : page->node_types) {
    NodeTypeEntry& e = out.entries.emplace_back();
    e.type_id = t.type_id;
    for (const core::ResourceInfo& r : t.resources) {
      // The path is copied into a string of its own, because the decoded page ends with this
      // function.
      e.resources.push_back({std::string(r.path.view()), r.resource_id, r.schema_id, r.access, r.default_priority,
                             r.internal});
    }
  }
  return out;
}

std::expected<NodesPage, ClientError> decode_nodes_page(const PageBytes& bytes, std::uint8_t encoding, unsigned index) {
  NodesPage out;
  if (encoding == kJsonPages) {
    auto page = read_node_list_page(as_text(bytes));
    if (!page) {
      return protocol(fmt::format("Failed to parse Zenoh capability nodes page {}: {}", index, page.error().to_string()));
    }
    out = {page->current_index, page->total_count, {}};
    for (const ZenohNodeInfo& n : page->nodes) out.entries.push_back({n.path, n.node_id, n.type_id});
    return out;
  }
  auto page = decode_node_list_page(bytes);
  if (!page) {
    return protocol(fmt::format("Failed to parse Zenoh capability nodes page {} as postcard: {}", index,
                                page.error().to_string()));
  }
  out = {page->head.current_index, page->head.total_count, {}};
  for (const core::NodeInfo& n : page->nodes) out.entries.push_back({std::string(n.name.view()), n.node_id, n.type_id});
  return out;
}

// Pages of one kind from index 0: each must be the page asked for; the walk ends on a count of 0 or when the
// next index (held at 255) is not below the count, so at most 255 pages are asked for.
template <class Page, class Entry, class Decode>
std::expected<std::vector<Entry>, ClientError> walk(const CapabilitySource& source, std::string_view kind,
                                                    Decode decode) {
  std::vector<Entry> out;
  for (unsigned index = 0;;) {
    auto bytes = source.page(fmt::format("kind={}&index={}", kind, index));
    if (!bytes) {
      return protocol(fmt::format("Failed to get Zenoh capability {} page {}: {}", kind, index, bytes.error().to_string()),
                      bytes.error().device_fault);
    }
    std::expected<Page, ClientError> page = decode(*bytes, index);
    if (!page) return std::unexpected(std::move(page.error()));
    // This check is what makes the walk advance: a device that answered page 0 to every query
    // would otherwise have its entries appended without end.
    if (page->current_index != index) {
      return protocol(fmt::format("Zenoh capability {} page index mismatch: requested {}, got {}", kind, index,
                                  page->current_index));
    }
    for (Entry& e : page->entries) out.push_back(std::move(e));
    // Tested after the entries are taken, so a page that gives a count of 0 still contributes what
    // it holds.
    if (page->total_count == 0) return out;
    // With a count of 3, pages 0, 1 and 2 are read; after page 2 the next index is 3, which is not
    // below 3. The count is taken from the page just read, not remembered from the first.
    index = std::min(page->current_index + 1u, 255u);
    if (index >= page->total_count) return out;
  }
}

}  // namespace

// Joins the lists of all replies in the order they came, and takes the single fields from one
// reply only. A single reply that does not parse fails the whole merge.
std::expected<ZenohCapabilityResponse, ClientError> merge_capability_pages(const std::vector<PageBytes>& replies) {
  if (replies.empty()) return protocol("Zenoh capability response had no pages");
  std::vector<ZenohCapabilityResponse> records;
  records.reserve(replies.size());
  for (const PageBytes& reply : replies) {
    auto r = read_capability_response(as_text(reply));
    if (!r) return protocol("Failed to parse capability page: " + r.error().to_string());
    records.push_back(std::move(*r));
  }
  // Stays at the first reply when none is informative. If reply 0 has only resources and reply 1
  // has the serial number, head is 1, yet reply 0's resources still come first in the merged list.
  std::size_t head = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (informative(records[i])) {
      head = i;
      break;
    }
  }
  // Copied rather than moved, as the loop below still needs this record's lists; the copy's lists
  // are cleared so that they do not appear twice.
  ZenohCapabilityResponse merged = records[head];
  merged.resources.clear();
  merged.nodes.clear();
  for (ZenohCapabilityResponse& r : records) {
    for (auto& e : r.resources) merged.resources.push_back(std::move(e));
    for (auto& n : r.nodes) merged.nodes.push_back(std::move(n));
  }
  return merged;
}

// A summary record has no ids for its nodes and resources, so both are numbered by their place in
// the lists, starting at 1.
DeviceCapability capability_from_zenoh(const ZenohCapabilityResponse& record) {
  DeviceCapability cap;
  std::unordered_map<std::string, std::uint16_t> node_ids;
  for (std::size_t i = 0; i < record.nodes.size(); ++i) {
    const auto id = static_cast<std::uint16_t>(i + 1);
    std::string name(without_leading_slashes(record.nodes[i].path));
    // Must come before the name is moved into the entry. If two nodes share a name, resources go
    // to the later one, while both stay in cap.nodes.
    node_ids.insert_or_assign(name, id);
    cap.nodes.insert_or_assign(id, NodeEntry{std::move(name), id, 0});
  }
  for (std::size_t i = 0; i < record.resources.size(); ++i) {
    const ZenohCapabilityEntry& e = record.resources[i];
    ResourceEntry row;
    row.path = without_leading_slashes(e.path);
    row.json_schema = e.json_schema;
    row.resource_id = static_cast<std::uint16_t>(i + 1);
    // The first path segment names the node: "arm/joint" looks up "arm", and a path without a
    // slash is looked up whole. Without a match node_id keeps its default.
    if (auto node = node_ids.find(row.path.substr(0, row.path.find('/'))); node != node_ids.end()) {
      row.node_id = node->second;
    }
    const EntryFormat format = normalize_entry(row.path, e.schema_id, e.serde_format);
    row.schema_id = format.schema_id;
    row.format = static_cast<std::uint8_t>(format.format);
    row.internal = e.internal ? 1 : 0;
    row.source = kSourceZenoh;
    row.access = static_cast<std::uint8_t>((e.can_get ? access::kGet : 0) | (e.can_set ? access::kSet : 0) |
                                           (e.can_sub ? access::kSub : 0) | (e.can_pub ? access::kPub : 0) |
                                           (e.can_exec ? access::kExec : 0));
    // Also done before the row is moved. For a repeated path the index points to the last row,
    // though every row is kept.
    cap.path_index.insert_or_assign(row.path, row.resource_id);
    cap.resources.push_back(std::move(row));
  }
  return cap;
}

std::expected<ZenohCapability, ClientError> read_zenoh_capability(const CapabilitySource& source) {
  // If the query for the summary fails, an empty query is tried; when both fail, only the second
  // error is reported.
  auto replies = source.summary("kind=summary");
  if (!replies) replies = source.summary("");
  if (!replies) return protocol("Failed to get Zenoh capabilities: " + replies.error().to_string(), replies.error().device_fault);
  auto summary = merge_capability_pages(*replies);
  if (!summary) return std::unexpected(std::move(summary.error()));
  // The test is for presence, so a flag holding 0 still leads to the pages.
  if (!summary->flag) return ZenohCapability{*summary, capability_from_zenoh(*summary)};

  const std::uint8_t encoding = *summary->flag;
  auto types = walk<TypePage, NodeTypeEntry>(source, "node_types", [&](const PageBytes& bytes, unsigned index)
                                                                         -> std::expected<TypePage, ClientError> {
    // Checked once a page has arrived. An unknown encoding fails on page 0, so the walk over the
    // nodes, which has no such check, never starts with one.
    if (encoding != kJsonPages && encoding != kPostcardPages) {
      return protocol(fmt::format("Unsupported Zenoh capability node_types page encoding {}", encoding));
    }
    return decode_type_page(bytes, encoding, index);
  });
  if (!types) return std::unexpected(std::move(types.error()));
  auto nodes = walk<NodesPage, NodeEntry>(source, "nodes", [&](const PageBytes& bytes, unsigned index) {
    return decode_nodes_page(bytes, encoding, index);
  });
  if (!nodes) return std::unexpected(std::move(nodes.error()));

  DeviceCapability table = build_capability(std::move(*types), std::move(*nodes));
  // Pages carry no encoding: every row is postcard, but for the one legacy advertisement.
  for (ResourceEntry& row : table.resources) {
    const EntryFormat format = normalize_entry(row.path, row.schema_id, "");
    row.schema_id = format.schema_id;
    row.format = static_cast<std::uint8_t>(format.format);
  }
  return ZenohCapability{std::move(*summary), std::move(table)};
}

}  // namespace zarn::client::zenoh
