#pragma once
// Links between processes and with other Zenoh nodes: a Zenoh transport session over loopback TCP
// or a Unix socket (whose other end must be this user's), or over a connected UDP socket towards a
// device; and the discovery of this user's other sessions through a runtime directory of mode 0700.

#include <memory>
#include <string>

#include "session_core.hpp"

namespace zarn::client::zenoh::detail {

// Listens on the session's endpoints, joins the rendezvous directory when scouting is on, and
// connects to the configured endpoints (each must succeed). This user's other sessions are linked
// with on need (link_for), not as the session opens.
std::expected<void, Error> open_links(const std::shared_ptr<SessionCore>& core);
asio::awaitable<std::expected<void, Error>> open_links_async(std::shared_ptr<SessionCore> core);

// Binds the session's fixed listen endpoints of the user's file while the handle lives (Session::hold_fixed_listen).
std::shared_ptr<void> hold_fixed_listen(const std::shared_ptr<SessionCore>& core);
// Whether an endpoint is one such: a TCP endpoint of the file with a port of its own.
bool fixed_listen(const SessionSettings& s, const Endpoint& e);

// How a session uses a key: a query (get, liveliness get), a declaration of interest (a subscriber, a
// liveliness subscriber) that later holders must find too, an offer (a queryable, a token), which others find
// where they look, or samples it publishes (a put, a publisher), which its device's subscribers must receive
// from it directly: a holder passes on no other session's samples.
enum class KeyUse : std::uint8_t { Query, Interest, Offer, Publish };
// The device a key is about ("zarn/<sn>/..."): its serial, "*" for a key over every device, none for a key
// outside the devices.
std::optional<std::string> device_of(std::string_view key);
// Links with the sessions of the rendezvous directory that a use of key needs: for a device's key
// ("zarn/<sn>/..."), the holder of that device (whose token names it in the directory) and any router, or,
// while the device has no holder, the first of its takeover queue; for a key over every device, every
// holder; for any other key, every session (an offer or samples: once). An interest in a device's key links
// with the sessions that publish on the device's keys too, and samples on a device's keys (from a session that
// does not hold it) with the sessions interested in the device. Both are written in the directory, so that a
// holder, subscriber or publisher that comes later links with us. Waits for the links, except on the layer's
// own thread.
// Gives the sessions it linked with for a key over every device: a look that only asks (a liveliness get) lets
// them go again once it has its answer (let_go), so that a scan leaves no link behind.
std::vector<Zid> link_for(const std::shared_ptr<SessionCore>& core, std::string_view key, KeyUse use);
void let_go(const std::shared_ptr<SessionCore>& core, const std::vector<Zid>& fresh);
// This session's own token came or went: a device's "@alive" and "@node/<n>" tokens name the session in
// the directory, so that the sessions that need it find it.
void own_token_changed(SessionCore& core, const std::string& key, bool added);
// Why the holder of the device (its key-safe serial) refused this session's last link; none when it did not.
std::optional<std::string> link_refusal(const SessionCore& core, std::string_view sn);

// This user's rendezvous directory, created when missing; refused when another user owns it or
// others may enter it.
std::expected<std::string, Error> runtime_directory();

// The user id of the process at the other end of a connected loopback TCP or Unix socket.
std::optional<unsigned> peer_uid(int fd);

}  // namespace zarn::client::zenoh::detail
