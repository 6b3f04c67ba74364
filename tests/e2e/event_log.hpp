#pragma once
// What a run of zarn leaves behind in its home: the command event log and the queued usage events.
#include <zlib.h>

#include <zarn/nlohmann_json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_process.hpp"

namespace zarn::e2e {

using Json = nlohmann::ordered_json;

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The event log files of the log directory.
inline std::vector<std::filesystem::path> log_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

inline std::vector<Json> log_records(const std::filesystem::path& dir) {
  std::vector<Json> records;
  for (const auto& file : log_files(dir)) {
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
  }
  return records;
}

// Every queued usage event, as the text of the queue files (each a gzip stream of framed records).
inline std::string telemetry_queue_text(const std::filesystem::path& home) {
  std::string text;
  const std::filesystem::path queue = home / ".zarn" / "telemetry" / "cli" / "queue";
  if (!std::filesystem::is_directory(queue)) return text;
  for (const auto& entry : std::filesystem::directory_iterator(queue)) {
    gzFile f = gzopen(entry.path().c_str(), "rb");
    if (f == nullptr) continue;
    char buf[4096];
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    text += '\n';
  }
  return text;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

}  // namespace zarn::e2e
