#include "telemetry/digest.hpp"

#include <openssl/evp.h>

#include "telemetry/text.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view text) {
  const auto digest = sha256(text);
  return lower_hex(digest.data(), digest.size());
}

}  // namespace zarn::sdk::telemetry
