#pragma once
// Reading the capability of a device that another process shares: the summary (or, when that query fails,
// the full record), then, when the summary announces pages, every node-type page and every node page,
// each checked to be the page asked for; the pages are then expanded into the same table the native
// negotiation builds. Every failure is a Protocol error with its fixed text.
//
//   CapabilitySource source{.summary = ask_all, .page = ask_first};   // queries on "zarn/<sn>/@capability"
//   auto cap = read_zenoh_capability(source);                         // cap->table.resources ...

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "zarn/client/capability/model.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/zenoh/capability/bridge_pages.hpp"
#include "zarn/client/zenoh/capability/records.hpp"

namespace zarn::client::zenoh {

struct CapabilitySource {
  // Every reply to one query with these parameters, in arrival order: "kind=summary", then "".
  std::function<std::expected<std::vector<PageBytes>, ClientError>(std::string_view parameters)> summary{};
  // The reply to one page query: "kind=node_types&index=<n>" or "kind=nodes&index=<n>".
  std::function<std::expected<PageBytes, ClientError>(std::string_view parameters)> page{};
};

struct ZenohCapability {
  ZenohCapabilityResponse summary;  // the merged replies
  DeviceCapability table;
};

std::expected<ZenohCapability, ClientError> read_zenoh_capability(const CapabilitySource& source);

// The replies to a summary or full-record query as one record: the lists concatenated in reply order, the
// identity from the first reply that has a flag, a serial number, a firmware version or an uptime (else the
// first reply).
std::expected<ZenohCapabilityResponse, ClientError> merge_capability_pages(const std::vector<PageBytes>& replies);

// The table of an unpaged record: rows numbered from 1 in list order, each in its node (numbered from 1)
// by its first path segment, with the encoding its `serde_format` names.
DeviceCapability capability_from_zenoh(const ZenohCapabilityResponse& record);

}  // namespace zarn::client::zenoh
