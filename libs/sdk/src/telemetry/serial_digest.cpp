#include "telemetry/serial_digest.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/atomic_file.hpp"
#include "telemetry/paths.hpp"
#include "zarn/sdk/telemetry/context.hpp"

namespace zarn::sdk::telemetry {
namespace {

constexpr std::size_t kKeptSerials = 32;
constexpr std::size_t kDigestChars = 64;
constexpr std::size_t kKeyChars = 16;

bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a line is found by: a 64-bit FNV-1a of the serial, so that the file names no serial number (the digest is
// what telemetry reports anyway) and a look-up needs no digest library.
std::string key_of(std::string_view serial) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : serial) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

// One line per serial, "<digest> <key>"; any other line (an older form that named the serial) is dropped.
bool is_entry(std::string_view line) {
  return line.size() == kDigestChars + 1 + kKeyChars && line[kDigestChars] == ' ' &&
         is_hex(line.substr(0, kDigestChars), kDigestChars) && is_hex(line.substr(kDigestChars + 1), kKeyChars);
}

std::vector<std::string> read_digest_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; lines.size() <= kKeptSerials && std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// The new list under a temporary name (0600, as the rest of the user's private state), renamed over the old: a
// reader sees one list or the other.
void write_digest_lines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  (void)sdk::log::replace_file_atomically(file, text, {.mode = 0600});
}

}  // namespace

std::string serial_digest_hex(std::string_view serial, const std::filesystem::path& file) {
  const std::string key = key_of(serial);
  std::vector<std::string> lines = read_digest_lines(file);
  const bool tidy = std::ranges::all_of(lines, is_entry);
  for (const auto& line : lines) {
    if (tidy && std::string_view(line).substr(kDigestChars + 1) == key) return line.substr(0, kDigestChars);
  }
  std::string digest = sha256_hex(serial);
  // The newest first; the oldest go once the list is full.
  std::erase_if(lines, [&](const std::string& line) {
    return !is_entry(line) || std::string_view(line).substr(kDigestChars + 1) == key;
  });
  lines.insert(lines.begin(), digest + " " + key);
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
