// File helpers: flash-log names, sorted listings, the tactile model's identity.
#include "zarn/sdk/support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "support/errno_text.hpp"
#include "zarn/sdk/home_dir.hpp"

namespace zarn::sdk {
namespace fs = std::filesystem;

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<fs::path> default_flash_log_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".zarn" / "logs";
}

std::string sanitize_file_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character, already replaced by its lead byte
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "unknown" : out;
}

std::expected<UniqueFile, std::system_error> create_unique_flash_log_file(const fs::path& dir, std::string_view first,
                                                                          std::string_view second) {
  constexpr int kCandidates = 1000;
  for (int n = 1; n <= kCandidates; ++n) {
    const std::string name = n == 1 ? fmt::format("flash_{}_{}.jsonl", first, second)
                                    : fmt::format("flash_{}_{}-{}.jsonl", first, second, n);
    const fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::system_error(errno, std::generic_category(), path.string()));
    }
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::system_error(e, std::generic_category(), path.string()));
    }
    return UniqueFile{f, path};
  }
  return std::unexpected(std::system_error(
      std::make_error_code(std::errc::file_exists),
      fmt::format("flash_{}_{}: all {} candidate file names are taken", first, second, kCandidates)));
}

std::expected<std::vector<fs::path>, std::system_error> list_dir_sorted(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::vector<fs::path>{};
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  if (ec) return std::unexpected(std::system_error(ec, dir.string()));
  std::ranges::sort(out);
  return out;
}

TactileModelIdentity tactile_model_identity(std::string_view directory) {
  TactileModelIdentity id{fs::path(directory), std::nullopt};
  if (directory.empty() || directory.front() != '/') return id;
  std::error_code ec;
  fs::path file = id.directory / "contact.json";
  if (!fs::exists(file, ec)) file = id.directory / "contact.safetensors";
  auto t = fs::last_write_time(file, ec);
  if (!ec) id.modified = t;
  return id;
}

}  // namespace zarn::sdk
