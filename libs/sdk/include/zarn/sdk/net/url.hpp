#pragma once
// What the HTTP client decides from an address alone: its parts, whether its host is this machine, whether its
// scheme may be used, and the form of it that may be shown.

#include <optional>
#include <string>
#include <string_view>

#include "zarn/core/loopback.hpp"

namespace zarn::sdk::net {

// The parts of an absolute address that name where it goes; none when it does not parse.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address without its brackets
  std::string port;    // the scheme's default when the address names none
};
std::optional<UrlParts> parse_url(std::string_view url);

using core::is_loopback_host;

// https always; plain http only to a loopback address, or where plain http is the setting's own value.
bool scheme_allowed(std::string_view url, bool plain_http_is_default = false);

// The address without its query, fragment or credentials: the form errors and logs may show.
std::string shown_url(std::string_view url);

// Percent-encoding of everything but the unreserved characters: a query value or one path segment.
std::string url_encode(std::string_view text);

}  // namespace zarn::sdk::net
