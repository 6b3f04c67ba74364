/*
 * Opens regular files for reading and either loads them up to a limit or hashes them. Both readers
 * go through open_source_file, so they share its refusal of links and other file types, then loop
 * over read in 64 KiB pieces, retrying when a signal interrupts. The digest path feeds each piece
 * to a Sha256Stream and counts bytes as it goes, so size and hash describe the same read.
 */
#include "user_bundle/source_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "support/errno_text.hpp"

namespace zarn::sdk {

std::expected<rt::Fd, std::string> open_source_file(const std::filesystem::path& path, int dir) {
  // Non-blocking as well: a pipe put in a file's place cannot stall the open; the check below refuses it.
  rt::Fd fd(::openat(dir < 0 ? AT_FDCWD : dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_text(errno));
  struct stat st {};
  // The type is taken from the open descriptor, not the path, so it describes the very file that
  // will be read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  ::fcntl(fd.get(), F_SETFL, O_RDONLY);
  return fd;
}

std::expected<SourceBytes, std::string> read_source_file(const std::filesystem::path& path, std::uint64_t limit,
                                                         int dir) {
  auto fd = open_source_file(path, dir);
  if (!fd) return std::unexpected(fd.error());
  SourceBytes out;
  std::uint8_t buf[65536];
  while (out.bytes.size() <= limit) {
    // One byte beyond the limit is asked for, to tell a file of exactly `limit` bytes from a
    // longer one. With a limit of 100000 the reads ask for at most 65536 and then 34465 bytes,
    // ending at 100001.
    const std::size_t room = std::min<std::uint64_t>(sizeof buf, limit + 1 - out.bytes.size());
    const ssize_t n = ::read(fd->get(), buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), buf, buf + n);
  }
  out.over_limit = out.bytes.size() > limit;
  return out;
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  // A constructor without exceptions has no way to report failure, and a stream that cannot hash
  // is of no use, so the process ends.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256Stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0x3F is written as "3f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::expected<FileDigest, std::string> digest_source_file(const std::filesystem::path& path) {
  auto fd = open_source_file(path);
  if (!fd) return std::unexpected(fd.error());
  Sha256Stream sha;
  FileDigest out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    sha.update({buf, static_cast<std::size_t>(n)});
    out.size += static_cast<std::uint64_t>(n);
  }
  out.sha256 = sha.hex();
  return out;
}

}  // namespace zarn::sdk
