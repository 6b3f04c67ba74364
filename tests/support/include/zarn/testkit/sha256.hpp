#pragma once
// The SHA-256 of bytes as lower-case hex, for tests that publish digests (the test links OpenSSL's libcrypto).

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace zarn::testkit {

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace zarn::testkit
