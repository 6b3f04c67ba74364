/*
 * Computes SHA-256 through OpenSSL's EVP interface, for bytes in memory and for files. Both paths
 * take a fresh context, feed it and let one helper finish it as hexadecimal text, with an `ok`
 * flag carrying a failure of any step to the end. A failure in memory gives an empty string.
 */
#include "infra/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace zarn::cli::infra {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext new_context() {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A context that fails to initialise becomes null, so callers have one test for both failures.
  if (ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string final_hex(EVP_MD_CTX* ctx, bool& ok) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; ok && i < size; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const DigestContext ctx = new_context();
  bool ok = ctx != nullptr && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1;
  return ok ? final_hex(ctx.get(), ok) : std::string();
}

std::expected<std::string, FileHashFailure> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileHashFailure::Open);
  const DigestContext ctx = new_context();
  bool ok = ctx != nullptr;
  std::array<char, 65'536> buf{};
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and a success, even for an empty file; a negative count is a
      // read error.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  std::string hex = ok ? final_hex(ctx.get(), ok) : std::string();
  // `final_hex` may clear `ok`, so the test comes after it. `Read` therefore also covers digest
  // failures.
  if (!ok) return std::unexpected(FileHashFailure::Read);
  return hex;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace zarn::cli::infra
