/*
 * Splits a URL into lower-cased scheme and host plus a port, and decides from those parts whether
 * its scheme may be used. Separate helpers strip user info, query and fragment from a URL, and
 * percent-encode text. No state is shared; shown_url scans the raw text itself, so it also handles
 * strings parse_url rejects.
 */
#include "zarn/sdk/net/url.hpp"

#include <algorithm>

namespace zarn::sdk::net {
namespace {

std::string lower_text(std::string_view v) {
  std::string out(v);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts out{.scheme = lower_text(url.substr(0, sep)), .host = {}, .port = {}};
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  // The last '@' ends the user info, so "u:p@h:81" leaves "h:81" and the password's colon is not
  // taken for the port's.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8080" gives host "::1"
  // and port "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower_text(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = authority.find(':');
    out.host = lower_text(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  out.port = !port.empty() ? std::string(port) : out.scheme == "https" ? "443" : out.scheme == "http" ? "80" : "";
  return out;
}

bool scheme_allowed(std::string_view url, bool plain_http_is_default) {
  const auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && (plain_http_is_default || is_loopback_host(parts->host));
}

std::string shown_url(std::string_view url) {
  url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto authority_end = std::min(url.find('/', sep + 3), url.size());
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < sep) return std::string(url);
  return std::string(url.substr(0, sep + 3)) + std::string(url.substr(at + 1));
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that bytes above 0x7F index kHex within range: 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

}  // namespace zarn::sdk::net
