#include "telemetry/digest.hpp"

#include <openssl/sha.h>

#include "telemetry/text.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {

// libcrypto's own SHA-256 routines, not the EVP interface: the first EVP digest of a process sets up the provider
// machinery and reads the OpenSSL configuration, about 1.5 ms, and a command hashes only a few short texts.
// OpenSSL 3 marks these routines deprecated, though they remain its plain implementation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &ctx);
  return digest;
}
#pragma GCC diagnostic pop

std::string sha256_hex(std::string_view text) {
  const auto digest = sha256(text);
  return lower_hex(digest.data(), digest.size());
}

}  // namespace zarn::sdk::telemetry
