/*
 * Finds the installed and the latest version of each known program within one time budget.
 * collect_software starts a task per program; each task runs the local probe on its own thread
 * while a second thread asks a release or package service. Both sides share one absolute deadline.
 * A failed or late look-up only leaves the latest version empty, while a failed local probe is
 * kept as a state with a reason. software_version then flattens a probe into the record the
 * snapshot stores.
 */
#include "zarn/doctor/collector/software.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>

#include <zarn/nlohmann_json.hpp>

#include "collector/lookup_settings.hpp"
#include "diagnosis/text.hpp"
#include "zarn/doctor/collector/facts.hpp"
#include "zarn/sdk/net/http_client.hpp"

namespace zarn::doctor {
namespace {

constexpr auto kLookupTimeout = std::chrono::milliseconds(10'000);
// 1 << 20 bytes is 1 MiB.
constexpr std::uint64_t kLookupBodyCap = 1 << 20;

// A variable that is set but empty counts as unset and gives the built-in value.
std::string setting(const char* name, std::string_view built) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built);
}

// latest_version_url appends paths that begin with "/", so a slash left here would be doubled.
std::string without_trailing_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "v2.0.0" gives 2.0.0; a tag without the "v", or "v" alone, gives none.
std::optional<std::string> version_of_tag(const nlohmann::json& body) {
  // The checks run in this order because a const lookup needs an existing key and get<std::string>
  // throws on another type.
  if (!body.is_object() || !body.contains("tag_name") || !body["tag_name"].is_string()) return std::nullopt;
  const auto tag = body["tag_name"].get<std::string>();
  if (tag.size() < 2 || tag.front() != 'v') return std::nullopt;
  return tag.substr(1);
}

std::optional<std::string> version_at_info(const nlohmann::json& body) {
  // The pointer walks from "info" to "version" in one step, so a body that lacks either level
  // gives none.
  const auto pointer = nlohmann::json::json_pointer("/info/version");
  if (!body.is_object() || !body.contains(pointer) || !body[pointer].is_string()) return std::nullopt;
  return body[pointer].get<std::string>();
}

SoftwareCurrent local_probe(SoftwareKind kind, ProbeClock::time_point deadline) {
  switch (kind) {
    case SoftwareKind::cli: return probe_cli(deadline);
    case SoftwareKind::sdk: return probe_sdk(deadline);
    case SoftwareKind::verude: return probe_verude(deadline);
  }
  return SoftwareCurrent::failed("unknown software");
}

SoftwareProbe panicked(SoftwareKind kind) {
  return SoftwareProbe{SoftwareCurrent::failed("software version probe panicked"), std::nullopt, kind};
}

// get() rethrows whatever the task threw. Turning that into a failed probe keeps one broken probe
// from losing the results of the others.
SoftwareProbe collected(SoftwareKind kind, std::future<SoftwareProbe>& f) {
  try {
    return f.get();
  } catch (...) {
    return panicked(kind);
  }
}

}  // namespace

// software_version stores this text in lower case ("CLI" becomes "cli"), so a changed label
// changes the stored name too.
std::string_view to_string(SoftwareKind kind) {
  switch (kind) {
    case SoftwareKind::cli: return "CLI";
    case SoftwareKind::sdk: return "SDK";
    case SoftwareKind::verude: return "Verude";
  }
  return "CLI";
}

LookupSettings LookupSettings::from_environment() {
  return LookupSettings{
      .release_api = without_trailing_slash(setting("ZARN_RELEASE_API_URL", lookup_settings::kReleaseApi)),
      .package_index = without_trailing_slash(setting("ZARN_PACKAGE_INDEX_URL", lookup_settings::kPackageIndex)),
      .organisation = setting("ZARN_RELEASE_ORG", lookup_settings::kOrganisation),
  };
}

std::string latest_version_url(SoftwareKind kind, const LookupSettings& s) {
  // The organisation can come from the environment, so it is encoded to stay a single path
  // segment. The SDK address does not use it.
  const std::string org = sdk::net::url_encode(s.organisation);
  switch (kind) {
    case SoftwareKind::cli: return s.release_api + "/repos/" + org + "/zarn-cli/releases/latest";
    case SoftwareKind::sdk: return s.package_index + "/pypi/zarn-sdk/json";
    case SoftwareKind::verude: return s.release_api + "/repos/" + org + "/zarn-verude/releases/latest";
  }
  return {};
}

std::optional<std::string> lookup_latest(SoftwareKind kind) { return lookup_latest(kind, LookupSettings::from_environment()); }

// Gives none for a failed transfer, a body that is not JSON, or a body without a usable version,
// so the caller cannot tell these apart. A stop request reaches the transfer through the token.
std::optional<std::string> lookup_latest(SoftwareKind kind, const LookupSettings& settings, std::stop_token stop) {
  const auto response = sdk::net::fetch({.url = latest_version_url(kind, settings),
                                         .user_agent = "zarn-doctor",
                                         .limits = {.connect_timeout = kLookupTimeout,
                                                    .idle_timeout = kLookupTimeout,
                                                    .total_timeout = kLookupTimeout,
                                                    .max_body = kLookupBodyCap},
                                         .stop = std::move(stop)});
  if (!response) return std::nullopt;
  // The body is read whatever the status: an error page without the value gives none.
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  // With exceptions turned off, a parse error comes back as a discarded value instead of a throw.
  if (body.is_discarded()) return std::nullopt;
  return kind == SoftwareKind::sdk ? version_at_info(body) : version_of_tag(body);
}

SoftwareProbe probe_software(SoftwareKind kind, ProbeClock::time_point deadline) {
  // The promise moves into the thread and the future stays here. Waiting on the future can end at
  // the deadline, which joining the thread could not.
  std::promise<std::optional<std::string>> answer;
  auto latest = answer.get_future();
  // Joined, never detached: a look-up left running would still be inside libcurl and libcrypto when the process
  // exits and their exit clean-up runs. At the deadline it is stopped, which ends its transfer at once.
  std::jthread lookup([answer = std::move(answer), kind, settings = LookupSettings::from_environment()](
                          std::stop_token stop) mutable {
    std::optional<std::string> found;
    // An exception that left the thread function would end the whole process. Swallowing it leaves
    // `found` empty, and the promise is still answered below.
    try {
      found = lookup_latest(kind, settings, std::move(stop));
    } catch (...) {
    }
    answer.set_value(std::move(found));
  });

  // Runs on the calling thread while the look-up is in flight, so the two waits overlap instead of
  // adding up.
  SoftwareProbe probe{local_probe(kind, deadline), std::nullopt, kind};
  // When the answer is not there by the deadline, the latest version stays empty and the local
  // result is still returned.
  if (latest.wait_until(deadline) == std::future_status::ready) probe.latest = latest.get();
  return probe;  // a look-up still running is stopped and joined here
}

std::vector<SoftwareProbe> collect_software(std::chrono::milliseconds budget) {
  // Fixed once for all probes: they run side by side against the same point in time, so the budget
  // is not multiplied by the number of programs.
  const auto deadline = ProbeClock::now() + budget;
  std::vector<std::future<SoftwareProbe>> running;
  for (const auto kind : kSoftwareKinds) {
    try {
      // launch::async demands a thread and throws when none can be started; the default policy
      // could put the work off until get().
      running.push_back(std::async(std::launch::async, [kind, deadline] { return probe_software(kind, deadline); }));
    } catch (...) {  // no thread to be had
      // A future that is already answered takes the place of the missing task, so running[i] still
      // belongs to kSoftwareKinds[i] when the results are collected below.
      std::promise<SoftwareProbe> failed;
      failed.set_value(panicked(kind));
      running.push_back(failed.get_future());
    }
  }
  // Each probe bounds its own waiting by the deadline, so every future is ready soon after it.
  std::vector<SoftwareProbe> out;
  for (std::size_t i = 0; i < running.size(); ++i) out.push_back(collected(kSoftwareKinds[i], running[i]));
  return out;
}

// Accepts a two-part version by adding a zero: "2.1" is read as "2.1.0". For "2.1.3" the text
// after the first dot is "1.3", which is not all digits, so it goes to the parser unchanged, as
// does "2" without a dot.
std::optional<core::SemVer> parse_version(std::string_view text) {
  text = trim(text);
  const auto dot = text.find('.');
  const auto digits = [](std::string_view s) {
    // The empty check matters because all_of is true for no characters; without it "2." would
    // become "2..0".
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot != std::string_view::npos && digits(text.substr(0, dot)) && digits(text.substr(dot + 1))) {
    return core::parse_semver(std::string(text) + ".0");
  }
  return core::parse_semver(text);
}

// Version and commit are filled only for installed software, and the reason only for the other
// states. The latest version is copied in either case, so it can be present for software that is
// not installed.
SoftwareVersion software_version(const SoftwareProbe& probe) {
  SoftwareVersion v{.software = ascii_lower(to_string(probe.kind)), .state = probe.current.state, .latest = probe.latest};
  if (probe.current.state == SoftwareState::installed) {
    v.version = probe.current.version;
    v.commit = probe.current.commit;
  } else {
    v.reason = probe.current.message;
  }
  return v;
}

}  // namespace zarn::doctor
