#include "infra/log_dir.hpp"

#include <cstdlib>
#include <ctime>

#include "infra/home.hpp"

namespace zarn::cli::infra {
namespace {

// Each invalid UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
      char32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::expected<std::filesystem::path, Error> resolve_log_dir() {
  if (const char* dir = std::getenv("ZARN_LOGS_DIR"); dir != nullptr) return std::filesystem::path(dir);
  if (auto home = home_dir()) return *home / ".zarn" / "logs";
  return std::unexpected(Error("could not determine log directory"));
}

std::expected<std::string, Error> log_dir_text() {
  auto dir = resolve_log_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return lossy_utf8(dir->native());
}

std::string operation_log_file_name(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  const std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return "cli_" + std::string(date, n) + ".jsonl";
}

std::optional<std::filesystem::path> operation_log_path() {
  auto dir = resolve_log_dir();
  if (!dir) return std::nullopt;
  return *dir / operation_log_file_name(std::chrono::system_clock::now());
}

}  // namespace zarn::cli::infra
