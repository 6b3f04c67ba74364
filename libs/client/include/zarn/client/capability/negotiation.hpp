#pragma once
// Capability negotiation: the table of a device, from its capability pages, swapped whole into its record.

#include <expected>

#include "zarn/client/capability/model.hpp"
#include "zarn/client/capability/page_walk.hpp"
#include "zarn/client/error.hpp"

namespace zarn::client {

class ClientDevice;

// The table the walked pages describe (build_capability over the node types and nodes, in page order).
DeviceCapability capability_from_pages(CapabilityPages pages);

// Asks a native device for its pages and installs the table they describe. Other backends have their table
// from their own connect: success at once. Failures: Session(NotEstablished) when the session is not
// established; the page walk's (page_walk.hpp). Any failure leaves the previous table in place.
std::expected<void, ClientError> negotiate_capabilities(ClientDevice& device);

}  // namespace zarn::client
