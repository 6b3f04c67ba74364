#include "zarn/client/zenoh/error.hpp"

namespace zarn::client::zenoh {

std::string_view to_string(Error::Kind k) {
  switch (k) {
    case Error::Kind::InvalidKeyExpr: return "invalid key expression";
    case Error::Kind::UnknownConfigKey: return "unknown configuration key";
    case Error::Kind::InvalidConfigValue: return "invalid configuration value";
    case Error::Kind::NonLoopbackListen:
      return "listen endpoint is not on loopback (sessions listen on this host only, for example tcp/127.0.0.1:0)";
    case Error::Kind::UnsupportedEndpoint: return "unsupported endpoint";
    case Error::Kind::ListenFailed: return "cannot listen";
    case Error::Kind::ConnectFailed: return "cannot connect";
    case Error::Kind::RuntimeDirectory: return "unsafe or unusable runtime directory";
    case Error::Kind::SessionClosed: return "session closed";
    case Error::Kind::ReplyKeyMismatch: return "reply key does not match the query";
    case Error::Kind::ConfigFile: return "Zenoh configuration file";
  }
  return "unknown error";
}

std::string Error::to_string() const {
  std::string out(zenoh::to_string(kind));
  if (!input.empty()) out += ": " + input;
  return out;
}

}  // namespace zarn::client::zenoh
