// The two roads of `sub`: a typed subscription of a virtual topic, chosen by schema id through the conversion
// table, and a device stream decoded by schema id.
#include "commands/sub/sub.hpp"

namespace zarn::cli::sub {

std::expected<std::optional<std::unique_ptr<FrameSource>>, Error> open_virtual_source(const sdk::Device&,
                                                                                     std::string_view,
                                                                                     core::schemas::SchemaId) {
  return std::unexpected(Error("typed subscriptions of virtual topics are not part of this build"));
}

asio::awaitable<std::expected<std::unique_ptr<FrameSource>, Error>> open_raw_source(
    const sdk::Device&, std::string_view, std::optional<core::schemas::SchemaId>, core::schemas::PayloadEncoding) {
  co_return std::unexpected(Error("device streams are not part of this build"));
}

}  // namespace zarn::cli::sub
