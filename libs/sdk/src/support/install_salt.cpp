// The install salt: read, or made under a temporary name and published with link(), which fails rather than
// replace a salt another process published first.
#include "zarn/sdk/support/install_salt.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "zarn/sdk/home_dir.hpp"

namespace zarn::sdk {
namespace {

constexpr std::size_t kSaltBytes = 32;

std::string salt_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source on a Linux host is not a state to go on in
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::string salt_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

int salt_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The salt in the file's text: exactly 64 hexadecimal digits, a final line feed allowed.
std::optional<std::string> read_salt(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[2 * kSaltBytes + 2];
  std::size_t len = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
    if (len == sizeof buf) break;
  }
  ::close(fd);
  std::string_view text(buf, len);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 2 * kSaltBytes) return std::nullopt;
  std::string salt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = salt_hex_value(text[i]);
    const int lo = salt_hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    salt.push_back(static_cast<char>(hi * 16 + lo));
  }
  return salt;
}

bool salt_write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a new salt under a temporary name and links it to the file's name; none when that fails for a reason
// other than a salt already there.
std::optional<std::string> create_salt(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string tmp = (file.parent_path() / ".install_salt.XXXXXX").string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::nullopt;
  const std::string salt = salt_random_bytes(kSaltBytes);
  const bool written = salt_write_all(fd, salt_hex(salt) + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  const bool linked = written && ::link(tmp.c_str(), file.c_str()) == 0;
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked) return salt;
  if (written && err == EEXIST) return read_salt(file);
  return std::nullopt;
}

}  // namespace

std::string load_or_create_install_salt(const std::filesystem::path& file) {
  if (auto salt = read_salt(file)) return *salt;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) {
    if (auto salt = create_salt(file)) return *salt;
  } else if (auto salt = read_salt(file)) {
    return *salt;  // another first user published it between the read above and the look
  }
  return salt_random_bytes(kSaltBytes);
}

const std::string& install_salt() {
  static const std::string salt = [] {
    const auto home = home_dir();
    if (!home) return salt_random_bytes(kSaltBytes);
    return load_or_create_install_salt(*home / ".zarn" / "install_salt");
  }();
  return salt;
}

}  // namespace zarn::sdk
