#pragma once
// The configurations every session of the process is opened with, and the two process-wide
// settings that feed them (the link lease, the scouting address override). Sessions listen on
// loopback only: the base configuration names 127.0.0.1, and a listen endpoint off loopback is
// refused by Config::insert_json5, which fails the build here. Only a user's configuration file
// (ZARN_ZENOH_CONFIG) takes sessions beyond this host.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/zenoh/config.hpp"

namespace zarn::client::zenoh {

inline constexpr std::string_view kScoutingAddressVariable = "ZARN_ZENOH_SCOUTING_ADDRESS";
inline constexpr std::string_view kUserConfigVariable = "ZARN_ZENOH_CONFIG";

// The file ZARN_ZENOH_CONFIG names, read once per process: none without the variable. Every configuration
// below is built with it laid over; a file that cannot be used fails every build with its error.
const std::expected<std::optional<UserConfig>, Error>& user_zenoh_config();

// Milliseconds; written by the SDK manager before each connect, read by every new configuration.
std::atomic<std::uint64_t>& zenoh_link_lease_ms();

std::expected<Config, ClientError> build_zenoh_session_config();
// The same with the host's IPv4 addresses given (the form above lists them itself).
std::expected<Config, ClientError> build_zenoh_session_config(const std::vector<std::string>& ipv4_addresses);
std::expected<Config, ClientError> build_zenoh_session_config(const std::vector<std::string>& ipv4_addresses,
                                                              const std::optional<UserConfig>& user);
std::expected<Config, ClientError> build_router_connect_config(std::optional<std::string_view> router_endpoint,
                                                               bool multicast);
std::expected<Config, ClientError> build_sharing_session_config(std::optional<std::string_view> router_endpoint);
std::expected<Config, ClientError> build_router_mode_config(std::optional<std::string_view> listen_endpoint,
                                                            const std::vector<std::string>& connect_endpoints,
                                                            bool multicast);
std::expected<void, ClientError> apply_scouting_address(Config& config, std::optional<std::string_view> address);

// The validated override from the environment, computed once per process.
const std::optional<std::string>& scouting_address_override();
std::optional<std::string> parse_scouting_address(std::optional<std::string_view> value);

// What the process's sessions reach: "loopback" (this user's processes on this host), "network" (listening or
// connecting off loopback, or scouting by multicast, as the user's configuration file asks), or "off" (the file
// cannot be used, so no session opens).
struct SharingScope {
  std::string scope;
  std::optional<std::string> config_file;
  std::vector<std::string> listen;
  std::vector<std::string> connect;
  bool multicast_scouting = false;
  std::optional<std::string> error;
};
SharingScope sharing_scope();

// Every IPv4 interface address outside 127.0.0.0/8, in the order the system lists them.
std::vector<std::string> local_ipv4_addresses();

}  // namespace zarn::client::zenoh
