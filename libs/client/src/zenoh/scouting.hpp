#pragma once
// Scouting beyond this host by UDP multicast, only as a user's configuration file asks for it
// (settings().multicast): a session answers SCOUTs with a HELLO naming its TCP locators, and sends
// SCOUTs of its own, linking with the sessions whose HELLO names a mode it autoconnects to.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session_core.hpp"

namespace zarn::client::zenoh::detail {

using ConnectFn = std::function<asio::awaitable<std::expected<void, Error>>(std::shared_ptr<SessionCore>, Endpoint)>;

// Starts the answering and the rounds of SCOUTs, and returns after the first round's wait for HELLOs, the
// sessions found by then linked; later rounds run until the session closes. A group or interface that cannot
// be used is a warning: the session opens without scouting beyond this host.
asio::awaitable<void> start_multicast_scouting(std::shared_ptr<SessionCore> core, ConnectFn connect);

// The IPv4 addresses an interface setting names: "auto" (every interface but loopback), or interface names
// and addresses separated by commas. Unknown names are left out.
std::vector<std::string> scouting_interfaces(const std::string& setting);

// The locators a HELLO carries for listening endpoints: TCP only, an unspecified host replaced by each of
// the scouting interfaces' addresses.
std::vector<std::string> hello_locators(const std::vector<std::string>& listening, const std::vector<std::string>& interfaces);

// The endpoint to link with for a HELLO's locator, seen from the datagram's source address: none for what
// cannot be reached from here (not TCP, or loopback of another host).
std::optional<Endpoint> reachable_locator(std::string_view locator, const std::string& source);

}  // namespace zarn::client::zenoh::detail
