/*
 * Turns a device's capability record into encoded reply pages and picks the page that a query's
 * parameters ask for. build_bridge_capability_pages parses the record, places each resource under
 * the longest node path covering it, splits the groups into type entries and encodes these and the
 * node list page by page. The original record is kept beside the pages, and it is the sole reply
 * when it cannot be parsed. select_capability_reply returns pointers into the built pages, so
 * these must outlive the use of the reply.
 */
#include "zarn/client/zenoh/capability/bridge_pages.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zarn/client/capability/native_pages.hpp"
#include "zarn/client/zenoh/capability/records.hpp"

namespace zarn::client::zenoh {
namespace {

constexpr std::string_view kPathTooLong = "Cannot share this device: a path is too long.";

std::unexpected<CapabilityPagesError> fail(std::string message) {
  return std::unexpected(CapabilityPagesError{std::move(message)});
}

std::unexpected<CapabilityPagesError> limit(std::string_view what, std::size_t value, std::size_t max) {
  return fail(fmt::format("Bridge capability {} {} exceeds protocol maximum {}", what, value, max));
}

std::string_view trim_slashes(std::string_view s) {
  const auto first = s.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  // Only the ends are trimmed: "/a/b/" gives "a/b", and a path of nothing but slashes gives an
  // empty view.
  return s.substr(first, s.find_last_not_of('/') - first + 1);
}

std::uint8_t access_bits(const ZenohCapabilityEntry& e) {
  // A resource with get and sub, for example, becomes 0x01 | 0x04 = 0x05.
  return static_cast<std::uint8_t>((e.can_get ? 0x01 : 0) | (e.can_set ? 0x02 : 0) | (e.can_sub ? 0x04 : 0) |
                                   (e.can_pub ? 0x08 : 0) | (e.can_exec ? 0x10 : 0));
}

// The node a path belongs to: the longest non-root node covering it, the later of two as long; else the root.
std::size_t node_of(std::string_view path, const std::vector<BridgeNode>& nodes) {
  // Index 0 stands both for the root and for "nothing found yet". With the nodes "a" and "a/b",
  // the path "a/b/c" goes to "a/b", "a/bc" to "a" and "x" to the root.
  std::size_t best = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (path_under_node(path, nodes[i].path) && (best == 0 || nodes[i].path.size() >= nodes[best].path.size())) {
      best = i;
    }
  }
  return best;
}

// Encodes into the scratch buffer and keeps an exact-size copy.
template <class Page, class Encode>
std::expected<PageBytes, CapabilityPagesError> encode_page(const Page& page, Encode encode,
                                                           std::array<std::uint8_t, kPageBufferSize>& scratch) {
  auto n = encode(page, scratch);
  if (!n) return fail("Bridge capability page encoding: " + n.error().to_string());
  return PageBytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
}

// The page number of a selector: an unsigned decimal, one leading '+' allowed; anything else is 0.
std::size_t page_index(std::optional<std::string_view> text) {
  // "+12" gives 12, while "-1", "1x" and an empty value give 0, so a malformed index selects the
  // first page and is not refused.
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. 18446744073709551615 still passes; with a
    // final 6 the bound drops to 1844674407370955160, one below value, and the result is 0.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value > SIZE_MAX ? 0 : static_cast<std::size_t>(value);
}

}  // namespace

bool path_under_node(std::string_view resource_path, std::string_view node_path) {
  // The character after the prefix must be a slash, so "a/b" lies under "a" but "ab" does not. The
  // size comparison comes first and keeps the index in range.
  return resource_path.starts_with(node_path) &&
         (resource_path.size() == node_path.size() || resource_path[node_path.size()] == '/');
}

std::optional<std::string_view> find_selector_parameter(std::string_view parameters, std::string_view key) {
  while (true) {
    const auto amp = parameters.find('&');
    const std::string_view piece = parameters.substr(0, amp);
    // The first piece with the key wins, and one without '=' is passed over. In
    // "kind=nodes&index=2" the key "index" gives "2", a view into parameters.
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    parameters.remove_prefix(amp + 1);
  }
}

std::expected<CapabilityPages, CapabilityPagesError> build_bridge_capability_pages(PageBytes record) {
  if (record.empty()) return fail("Bridge capability record is empty");
  auto parsed = read_capability_response(as_text(record));
  // An unreadable record is no error: without pages, select_capability_reply sends the record
  // whole whatever the parameters are.
  if (!parsed) return CapabilityPages{std::move(record), std::nullopt};

  std::vector<ZenohCapabilityEntry> resources = std::move(parsed->resources);
  // Must come before the IDs are made, as they are positions plus one cast to 16 bits.
  if (resources.size() > kMaxBridgeResources) return limit("resource ID", resources.size(), kMaxBridgeResources);

  // The root takes index 0, and a node's index is also its node_id. Entries that trim to nothing
  // mean the root again and are skipped below, as are repeated paths.
  std::vector<BridgeNode> nodes{{"/", 0, 0}};
  for (const ZenohNodeEntry& entry : parsed->nodes) {
    const std::string_view path = trim_slashes(entry.path);
    if (path.empty() || std::any_of(nodes.begin(), nodes.end(), [&](const BridgeNode& n) { return n.path == path; })) {
      continue;
    }
    if (nodes.size() == kMaxBridgeNodes) return limit("node type ID", kMaxBridgeNodes, kMaxBridgeNodes - 1);
    const auto id = static_cast<std::uint16_t>(nodes.size());
    // The type ID is the node ID cut to 8 bits, so the IDs stay distinct only while
    // kMaxBridgeNodes is at most 256.
    nodes.push_back({std::string(path), id, static_cast<std::uint8_t>(id)});
  }

  PagedCapability paged;
  // The lists have been taken over by now and travel in the pages, so the summary carries the rest
  // of the record with both lists empty.
  parsed->resources.clear();
  parsed->nodes.clear();
  parsed->flag = kPostcardPages;
  const std::string summary = write_json(*parsed);
  paged.summary.assign(summary.begin(), summary.end());

  std::vector<std::vector<BridgeResourceRecord>> placed(nodes.size());
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const ZenohCapabilityEntry& e = resources[i];
    const std::string_view path = trim_slashes(e.path);
    const std::size_t node = node_of(path, nodes);
    std::string_view relative = path;
    // Under "a/b" the path "a/b/c" becomes "c". A path equal to its node is handled apart, because
    // substr from one past its end would throw.
    if (node != 0) relative = path.size() == nodes[node].path.size() ? "" : path.substr(nodes[node].path.size() + 1);
    placed[node].push_back({std::string(relative), static_cast<std::uint16_t>(i + 1), e.schema_id, e.internal,
                            access_bits(e), 2});
  }

  std::vector<NodeTypeRecord> entries;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    // A group larger than kResourcesPerTypeEntry spreads over several entries with the same
    // type_id; at 10 per entry, 23 resources would give 10, 10 and 3. A node without resources
    // gets none.
    for (std::size_t start = 0; start < placed[n].size(); start += kResourcesPerTypeEntry) {
      NodeTypeRecord& entry = entries.emplace_back();
      entry.type_id = nodes[n].type_id;
      const std::size_t end = std::min(placed[n].size(), start + kResourcesPerTypeEntry);
      for (std::size_t k = start; k < end; ++k) {
        const BridgeResourceRecord& r = placed[n][k];
        auto info = core::ResourceInfo::create(r.resource_id, r.relative_path, r.access, r.schema_id,
                                               r.default_priority);
        if (!info) return fail(std::string(kPathTooLong));
        info->internal = r.internal ? 1 : 0;
        entry.resources.push_back(std::move(*info));
      }
    }
  }
  // Keeps at least one type page, so index 0 has an answer even for a device without resources.
  if (entries.empty()) entries.emplace_back();
  if (entries.size() > kMaxTypeEntries) return limit("node type page count", entries.size(), kMaxTypeEntries);

  std::array<std::uint8_t, kPageBufferSize> scratch;
  const auto type_pages = static_cast<std::uint8_t>(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    NodeTypePage page{{0, type_pages, static_cast<std::uint8_t>(k)}, {std::move(entries[k])}};
    auto bytes = encode_page(page, encode_node_type_page, scratch);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    paged.node_type_pages.push_back(std::move(*bytes));
  }

  // Rounds up: at 10 per page, 21 nodes would need (21 + 9) / 10 = 3 pages. The root is always in
  // the list, so there is at least one.
  const std::size_t node_pages = (nodes.size() + kBridgeNodesPerPage - 1) / kBridgeNodesPerPage;
  for (std::size_t k = 0; k < node_pages; ++k) {
    NodeListPage page{{0, static_cast<std::uint8_t>(node_pages), static_cast<std::uint8_t>(k)}, {}};
    for (std::size_t i = k * kBridgeNodesPerPage; i < std::min(nodes.size(), (k + 1) * kBridgeNodesPerPage); ++i) {
      auto info = core::NodeInfo::create(nodes[i].node_id, nodes[i].type_id, nodes[i].path);
      if (!info) return fail(std::string(kPathTooLong));
      page.nodes.push_back(std::move(*info));
    }
    auto bytes = encode_page(page, encode_node_list_page, scratch);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    paged.node_pages.push_back(std::move(*bytes));
  }

  return CapabilityPages{std::move(record), std::move(paged)};
}

// A null result means that no page fits: the kind is absent or unknown, or the index is past the
// last page. The query worker answers it with a refusal.
const PageBytes* select_capability_reply(const CapabilityPages& pages, std::string_view parameters) {
  if (parameters.empty() || !pages.paged) return &pages.full_record;
  const auto kind = find_selector_parameter(parameters, "kind");
  if (!kind) return nullptr;
  const std::size_t index = page_index(find_selector_parameter(parameters, "index"));
  const PagedCapability& paged = *pages.paged;
  if (*kind == "summary") return &paged.summary;
  if (*kind == "node_types") return index < paged.node_type_pages.size() ? &paged.node_type_pages[index] : nullptr;
  if (*kind == "nodes") return index < paged.node_pages.size() ? &paged.node_pages[index] : nullptr;
  return nullptr;
}

}  // namespace zarn::client::zenoh
