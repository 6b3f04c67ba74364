#include "app/report.hpp"

#include <zarn/nlohmann_json.hpp>

#include "console/lines.hpp"
#include "console/style.hpp"
#include "console/text_width.hpp"

namespace zarn::cli {

OutputMode output_mode_from_args(std::span<const std::string> args) {
  bool json = false;
  bool jsonl = false;
  for (const std::string& a : args) {
    if (a == "--") break;
    jsonl = jsonl || a == "--jsonl";
    json = json || a == "--json";
  }
  return output_mode_from(json, jsonl);
}

std::uint8_t exit_code_for(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Usage: return 2;
    case ErrorKind::SelectionCancelled:
    case ErrorKind::DoctorAborted: return 9;
    case ErrorKind::TactileCalibrationCancelled: return 130;
    case ErrorKind::DoctorParam: return error.doctor_code();
    case ErrorKind::UnsupportedOperation:
    case ErrorKind::NotInThisBuild:
    case ErrorKind::Device:
    case ErrorKind::Other: return 1;
  }
  return 1;
}

bool wants_reinstall_hint(const Error& error) {
  return error.kind() == ErrorKind::Other;
}

std::optional<std::string> write_json_error(OutputMode mode, std::string_view message,
                                            std::span<const std::string> args, const Error* error) {
  if (mode == OutputMode::Human) return std::nullopt;
  nlohmann::json body;  // std::map underneath: the keys come out sorted
  body["argv"] = std::vector<std::string>(args.begin(), args.end());
  body["message"] = std::string(message);
  if (const auto* u = error != nullptr ? error->unsupported() : nullptr) {
    body["capabilities"] = u->capabilities;
    body["device"] = u->device;
    body["kind"] = "unsupported_operation";
    body["operation"] = u->operation;
    body["path"] = u->path;
  }
  const nlohmann::json object{{"error", std::move(body)}};
  // Arguments are whatever the shell passed; bytes that are not UTF-8 are replaced rather than lost.
  const auto handler = nlohmann::json::error_handler_t::replace;
  return mode == OutputMode::Json ? object.dump(2, ' ', false, handler) : object.dump(-1, ' ', false, handler);
}

int handle_parse_error(const ParseError& error, std::span<const std::string> args) {
  if (error.kind() == ParseErrorKind::DisplayHelp) {
    console::write_stdout(error.render(console::colors_enabled(console::Stream::Stdout)));
    return 0;
  }
  const OutputMode mode = output_mode_from_args(args);
  if (mode == OutputMode::Human) {
    console::write_stderr(error.render(console::colors_enabled(console::Stream::Stderr)));
  } else {
    // The parser's whole text, colour codes removed: the after-help of `zarn` is styled even without colour.
    std::string text = console::strip_ansi(error.render(false));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    console::write_stderr(*write_json_error(mode, text, args) + "\n");
  }
  return error.exit_code();
}

std::uint8_t report_command_error(OutputMode mode, const Error& error, std::span<const std::string> args) {
  const std::uint8_t code = exit_code_for(error);
  // The operator's own stop is not a failure to explain: its text alone, in every mode.
  if (error.kind() == ErrorKind::TactileCalibrationCancelled) {
    console::write_stderr(error.message() + "\n");
    return code;
  }
  if (mode != OutputMode::Human) {
    console::write_stderr(*write_json_error(mode, error.alternate(), args, &error) + "\n");
    return code;
  }
  console::print_error(error);
  if (wants_reinstall_hint(error)) print_reinstall_hint(build_info());
  return code;
}

void print_reinstall_hint(const BuildInfo& build) {
  const std::string host(build.install_host);
  console::write_stderr("\n");
  console::print_hint("if the CLI or its skills look broken, reinstall with:");
  console::write_stderr("  curl -fsSL " + host + "/cli | bash\n  curl -fsSL " + host + "/skills | bash\n\n");
}

}  // namespace zarn::cli
