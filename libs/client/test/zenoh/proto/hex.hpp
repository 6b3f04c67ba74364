/*
 * Turns hexadecimal text into bytes and bytes back into lower-case text, so that tests can write
 * wire data readably and compare it.
 */
#pragma once
// Bytes written as hexadecimal text in tests ("1d 01 01", spaces ignored).

#include <string>
#include <string_view>

#include "zarn/client/zenoh/proto/zint.hpp"

namespace zarn::client::zenoh::proto::test {

inline Buffer hex(std::string_view s) {
  Buffer out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      // For "1d", 1 waits in hi until d arrives, giving 1 << 4 | 13 = 0x1d. Separators between the
      // two digits change nothing.
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(View b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

}  // namespace zarn::client::zenoh::proto::test
