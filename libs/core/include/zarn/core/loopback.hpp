#pragma once
// Whether a host is this machine: the one rule every listener and HTTP caller uses.

#include <string_view>

namespace zarn::core {

// 127.0.0.0/8 or ::1, written as an address (a name is not trusted to stay local).
bool is_loopback_host(std::string_view host);

}  // namespace zarn::core
