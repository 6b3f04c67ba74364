/*
 * Tells whether a numeric address is loopback, any 127.x.x.x or IPv6 ::1; host names are not
 * resolved, so "localhost" gives false.
 */
#include "zarn/core/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace zarn::core {

bool is_loopback_host(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace zarn::core
