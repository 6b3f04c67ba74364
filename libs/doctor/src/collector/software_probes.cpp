// The three local probes: what each program prints, read strictly.
#include <algorithm>

#include <zarn/nlohmann_json.hpp>

#include "diagnosis/text.hpp"
#include "zarn/doctor/collector/software.hpp"

namespace zarn::doctor {
namespace {

// Marks the one stdout line that holds the answer, so text printed during the import is passed
// over. The script below spells out the same prefix, and the two must change together.
constexpr std::string_view kSdkPrefix = "ZARN_SDK_PROBE ";

// Looks the module up without importing it, then imports it; one protocol line either way.
constexpr std::string_view kSdkScript = R"py(import importlib.util, json
def emit(record):
    print("ZARN_SDK_PROBE " + json.dumps(record, separators=(",", ":")))
if importlib.util.find_spec("zarn_sdk") is None:
    emit({"status": "not_installed"})
else:
    try:
        import zarn_sdk
        emit({"status": "installed", "version": getattr(zarn_sdk, "__version__", None),
              "commit": getattr(zarn_sdk, "__commit__", None)})
    except Exception as e:
        emit({"status": "failed", "error": str(e)})
)py";

// Upper-case digits are refused. An empty string passes, so callers check the length as well.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The rest of the first line that begins with the prefix, trimmed.
std::optional<std::string_view> first_line_value(std::string_view text, std::string_view prefix) {
  // The result is a view into `text` and must not outlive it. Returning false from the callback
  // ends the walk at the first match.
  std::optional<std::string_view> out;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return true;
    out = trim(line.substr(prefix.size()));
    return false;
  });
  return out;
}

// Takes 7 to 40 lower-case hex digits, so a short commit passes: "commit: 1a2b3c4" gives 1a2b3c4,
// while the six digits of "commit: 1a2b3c" give none.
std::optional<std::string> commit_of(std::string_view text) {
  const auto c = first_line_value(text, "commit: ");
  if (!c || c->size() < 7 || c->size() > 40 || !is_lower_hex(*c)) return std::nullopt;
  return std::string(*c);
}

// Prefers a "version: " line that parses, then falls back to the first word anywhere that does.
// For "zarn v1.4.2" the word "zarn" is passed over, and "v1.4.2" loses its "v" and gives 1.4.2.
std::optional<std::string> version_of(std::string_view text) {
  if (const auto v = first_line_value(text, "version: "); v && !v->empty() && core::parse_semver(*v)) {
    return std::string(*v);
  }
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    const std::string_view word = core::trim_leading_v(text.substr(i, j - i));
    if (!word.empty() && core::parse_semver(word)) return std::string(word);
    // Moves to the end of the word just tried; the spaces after it are skipped on the next round.
    // Trailing spaces give an empty last word, which is ignored.
    i = j;
  }
  return std::nullopt;
}

// Stdout trimmed, or stderr trimmed when stdout is empty.
std::string run_text(const ProbeOutput& out) {
  const auto o = trim(out.stdout_text);
  return std::string(o.empty() ? trim(out.stderr_text) : o);
}

// Only a program that could not be found counts as not installed; a timeout, a non-zero exit or
// excess output is a failure.
SoftwareCurrent from_runner_error(const ProbeCommandError& e) {
  return e.not_found ? SoftwareCurrent::not_installed(e.message) : SoftwareCurrent::failed(e.message);
}

}  // namespace

// Output without a readable version is reported as not installed, not as failed. A missing commit
// is no obstacle.
SoftwareCurrent probe_cli(ProbeClock::time_point deadline) {
  const auto run = run_probe_command("zarn", {"--version"}, "zarn --version", deadline);
  if (!run) return from_runner_error(run.error());
  const std::string text = run_text(*run);
  auto commit = commit_of(text);
  auto version = version_of(text);
  if (!version) return SoftwareCurrent::not_installed("zarn --version: 无法从输出解析版本");
  if (commit && commit->size() < 40) {
    // The long form names the full commit; any failure keeps the short one.
    if (const auto long_run = run_probe_command("zarn", {"--version", "--long"}, "zarn --version --long", deadline)) {
      // Replaces the short commit only with a full one of 40 digits. The second run shares the
      // deadline, so running out of time here costs the long form and not the result.
      if (auto full = commit_of(run_text(*long_run)); full && full->size() == 40) commit = std::move(full);
    }
  }
  return SoftwareCurrent::installed(std::move(*version), std::move(commit));
}

SoftwareCurrent probe_sdk(ProbeClock::time_point deadline) {
  // The script travels as a single argument with no shell in between, so its quotes and line
  // breaks need no escaping.
  const auto run = run_probe_command("python3", {"-c", std::string(kSdkScript)}, "python3 zarn_sdk probe", deadline);
  if (!run) return from_runner_error(run.error());
  // Points into run->stdout_text, which lives until the function returns.
  std::optional<std::string_view> record;
  int records = 0;
  for_each_line(run->stdout_text, [&](std::string_view line) {
    if (line.starts_with(kSdkPrefix)) {
      ++records;
      record = line.substr(kSdkPrefix.size());
    }
    return true;
  });
  // Two records are refused as well as none, since neither could be trusted over the other. This
  // check also ensures that `record` is set before it is dereferenced below.
  if (records != 1) return SoftwareCurrent::failed("python3 zarn_sdk probe: expected exactly one protocol record");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*record);
  } catch (const nlohmann::json::exception& e) {
    return SoftwareCurrent::failed(std::string("python3 zarn_sdk probe: invalid JSON: ") + e.what());
  }
  const auto status = j.is_object() && j.contains("status") && j["status"].is_string() ? j["status"].get<std::string>() : "";
  if (status == "not_installed") return SoftwareCurrent::not_installed("zarn_sdk 未安装");
  if (status == "failed") {
    // The conditional yields a temporary, which the const reference keeps alive. A missing or
    // non-string error gets the general text.
    const auto& error = j.contains("error") ? j["error"] : nlohmann::json();
    return SoftwareCurrent::failed(error.is_string() ? error.get<std::string>() : "SDK import failed");
  }
  if (status != "installed") return SoftwareCurrent::failed("python3 zarn_sdk probe: invalid status");
  // A module without __version__ is reported by the script as null, so it ends here even though
  // its import worked.
  if (!j.contains("version") || !j["version"].is_string()) {
    return SoftwareCurrent::failed("python3 zarn_sdk probe: missing version");
  }
  auto version = j["version"].get<std::string>();
  if (!core::parse_semver(version)) return SoftwareCurrent::failed("python3 zarn_sdk probe: invalid version");
  std::optional<std::string> commit;
  // A null commit or the word "unknown" still counts as installed, just without a commit. Anything
  // else must be the full 40 digits; unlike commit_of, this accepts no short form.
  if (j.contains("commit") && !j["commit"].is_null()) {
    const auto& c = j["commit"];
    if (!c.is_string()) return SoftwareCurrent::failed("python3 zarn_sdk probe: invalid commit");
    auto text = c.get<std::string>();
    if (text != "unknown") {
      if (text.size() != 40 || !is_lower_hex(text)) return SoftwareCurrent::failed("python3 zarn_sdk probe: invalid commit");
      commit = std::move(text);
    }
  }
  return SoftwareCurrent::installed(std::move(version), std::move(commit));
}

SoftwareCurrent probe_verude(ProbeClock::time_point deadline) {
  // The doubled backslashes pass \t and \n on as two characters each, and dpkg-query expands them
  // itself. An installed package prints "install ok installed", a tab and its version.
  const auto run = run_probe_command("dpkg-query", {"-W", "-f=${Status}\\t${Version}\\n", "zarn-verude"},
                                     "dpkg-query zarn-verude", deadline);
  if (!run) {
    if (run.error().not_found) return SoftwareCurrent::not_installed(run.error().message);
    // dpkg-query exits with an error for a package it does not know, so absence arrives as a
    // failed run and is recognised by the stderr text in the message.
    if (contains(run.error().message, "no packages found")) return SoftwareCurrent::not_installed("zarn-verude 未安装");
    return SoftwareCurrent::failed(run.error().message);
  }
  const std::string text = run_text(*run);
  const auto tab = text.find('\t');
  // A removed package whose configuration files remain is still listed, with another status, so a
  // successful run alone does not prove that it is installed.
  if (tab == std::string::npos || text.substr(0, tab) != "install ok installed") {
    return SoftwareCurrent::not_installed("zarn-verude 未安装，或不是 install ok installed 状态");
  }
  // The version is passed on as dpkg prints it, with no semantic version check; run_text has
  // already trimmed the line end.
  return SoftwareCurrent::installed(text.substr(tab + 1), std::nullopt);
}

}  // namespace zarn::doctor
