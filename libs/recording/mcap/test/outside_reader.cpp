/*
 * Runs a Node script as a child process through the shell and parses what it prints as JSON for
 * the tests. The reading functions build an argument list, hand it to run() and return the whole
 * report or the part their caller needs.
 */
#include "outside_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace zarn::recording::mcap::testing {
namespace {

// Inside single quotes the shell knows no escape, so each quote closes the string, adds an escaped
// quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A command that cannot start or ends badly records a failure without stopping the test and gives
// a null JSON; output that is not JSON makes parse() throw.
nlohmann::json run(const std::vector<std::string>& args) {
  std::string command = "node " + quoted(ZARN_MCAP_DUMP_SCRIPT);
  for (const auto& a : args) command += " " + quoted(a);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) != 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the outside reader failed (status " << status << ") on: " << command;
    return {};
  }
  return nlohmann::json::parse(out);
}

}  // namespace

nlohmann::json read_back(const std::filesystem::path& file) { return run({file.string()}); }

std::vector<nlohmann::json> read_many(std::span<const std::filesystem::path> files) {
  std::vector<std::string> args = {"--many"};
  for (const auto& f : files) args.push_back(f.string());
  const nlohmann::json report = run(args);
  // After a failed run the report is null, and at() on it would throw.
  if (!report.is_object()) return {};
  return report.at("files").get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> read_prefixes(const std::filesystem::path& file, std::span<const std::uint64_t> cuts) {
  std::vector<std::string> args = {"--partial", file.string()};
  for (auto cut : cuts) args.push_back(std::to_string(cut));
  const nlohmann::json report = run(args);
  std::vector<nlohmann::json> out;
  for (const auto& item : report.at("cuts")) out.push_back(item.at("stream"));
  return out;
}

nlohmann::json read_summary(const std::filesystem::path& file) { return run({"--summary", file.string()}); }

nlohmann::json read_partial(const std::filesystem::path& file) { return run({"--partial", file.string()}).at("stream"); }

// Two lowercase digits per byte, high half first: 0x1f gives "1f".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace zarn::recording::mcap::testing
