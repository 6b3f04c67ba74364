#include "telemetry/serial_digest.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "telemetry/paths.hpp"
#include "zarn/core/uuid.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {
namespace {

constexpr std::size_t kKeptSerials = 32;
constexpr std::size_t kDigestChars = 64;

bool is_hex_digest(std::string_view text) {
  return text.size() == kDigestChars &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One line per serial, "<digest> <serial>"; a serial with a space or a control character is never kept.
bool keepable_serial(std::string_view serial) {
  return !serial.empty() && std::ranges::none_of(serial, [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

std::vector<std::string> read_digest_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; lines.size() <= kKeptSerials && std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// The new list under a temporary name, then renamed over the old: a reader sees one list or the other.
void write_digest_lines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto temp = file.parent_path() / ("." + file.filename().string() + "-" + core::random_uuid());
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace

std::string serial_digest_hex(std::string_view serial, const std::filesystem::path& file) {
  if (!keepable_serial(serial)) return sha256_hex(serial);
  std::vector<std::string> lines = read_digest_lines(file);
  for (const auto& line : lines) {
    const std::string_view view(line);
    if (view.size() == kDigestChars + 1 + serial.size() && view[kDigestChars] == ' ' &&
        view.substr(kDigestChars + 1) == serial && is_hex_digest(view.substr(0, kDigestChars))) {
      return std::string(view.substr(0, kDigestChars));
    }
  }
  std::string digest = sha256_hex(serial);
  // The newest first; the oldest go once the list is full.
  std::erase_if(lines, [](const std::string& line) {
    return line.size() <= kDigestChars + 1 || !is_hex_digest(std::string_view(line).substr(0, kDigestChars));
  });
  lines.insert(lines.begin(), digest + " " + std::string(serial));
  if (lines.size() > kKeptSerials) lines.resize(kKeptSerials);
  write_digest_lines(file, lines);
  return digest;
}

std::string serial_digest_hex(std::string_view serial) {
  const auto home = home_dir();
  if (!home) return sha256_hex(serial);
  return serial_digest_hex(serial, serial_digests_file(*home));
}

}  // namespace zarn::sdk::telemetry
