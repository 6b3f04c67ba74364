#pragma once
// Links between processes and with other Zenoh nodes: a Zenoh transport session over loopback TCP
// or a Unix socket (whose other end must be this user's), or over a connected UDP socket towards a
// device; and the discovery of this user's other sessions through a runtime directory of mode 0700.

#include <memory>
#include <string>

#include "session_core.hpp"

namespace zarn::client::zenoh::detail {

// Listens on the session's endpoints, joins the rendezvous directory when scouting is on, and
// connects to the configured endpoints (each must succeed) and to the discovered sessions.
std::expected<void, Error> open_links(const std::shared_ptr<SessionCore>& core);
asio::awaitable<std::expected<void, Error>> open_links_async(std::shared_ptr<SessionCore> core);

// Binds the session's fixed listen endpoints of the user's file while the handle lives (Session::hold_fixed_listen).
std::shared_ptr<void> hold_fixed_listen(const std::shared_ptr<SessionCore>& core);
// Whether an endpoint is one such: a TCP endpoint of the file with a port of its own.
bool fixed_listen(const SessionSettings& s, const Endpoint& e);

// This user's rendezvous directory, created when missing; refused when another user owns it or
// others may enter it.
std::expected<std::string, Error> runtime_directory();

// The user id of the process at the other end of a connected loopback TCP or Unix socket.
std::optional<unsigned> peer_uid(int fd);

}  // namespace zarn::client::zenoh::detail
