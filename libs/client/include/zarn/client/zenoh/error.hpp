#pragma once
// The failures of the publish/subscribe layer: a fixed text per kind, with the input that failed.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::client::zenoh {

struct Error {
  enum class Kind : std::uint8_t {
    InvalidKeyExpr,
    UnknownConfigKey,
    InvalidConfigValue,
    NonLoopbackListen,
    UnsupportedEndpoint,
    ListenFailed,
    ConnectFailed,
    RuntimeDirectory,
    SessionClosed,
    ReplyKeyMismatch,
    ConfigFile,
  };
  Kind kind = Kind::SessionClosed;
  std::string input;  // the key, value, endpoint or path at fault; may add the system's reason after ": "

  static Error of(Kind k, std::string input = {}) { return {k, std::move(input)}; }
  // "<fixed text>" or "<fixed text>: <input>".
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

std::string_view to_string(Error::Kind k);

}  // namespace zarn::client::zenoh
