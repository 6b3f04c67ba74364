// `zarn logs export`: the support bundle, step by step.
#include "commands/logs/export/export.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <zarn/nlohmann_json.hpp>

#include "commands/doctor/report.hpp"
#include "commands/logs/calibration.hpp"
#include "commands/logs/device.hpp"
#include "commands/logs/files.hpp"
#include "commands/logs/flash.hpp"
#include "commands/logs/interrupt.hpp"
#include "commands/logs/recording.hpp"
#include "commands/logs/sources.hpp"
#include "console/spinner.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "format/format.hpp"
#include "infra/log_dir.hpp"
#include "infra/process_exit.hpp"
#include "report/emit.hpp"
#include "report/host_snapshot.hpp"
#include "report/logs.hpp"
#include "zarn/doctor/collector/snapshot.hpp"
#include "zarn/doctor/log/discovery.hpp"
#include "zarn/doctor/log/export.hpp"
#include "zarn/doctor/log/redaction.hpp"
#include "zarn/doctor/archive/writer.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/task.hpp"

namespace zarn::cli::logs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Used when no --source is given. The report then shows these four, while the manifest's
// log_sources stays empty, as that list holds what the caller asked for.
constexpr std::string_view kDefaultSources[] = {"sdk", "verude", "stderr", "cli"};

std::string redacted(std::string_view text) { return zarn::doctor::redact_text(text, true); }

std::string local_now(const char* pattern) {
  return format::local_time_text(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), pattern);
}

// A private directory of its own (0700), removed with everything in it on every way out.
class TempDir {
 public:
  static std::expected<TempDir, std::string> create(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's in the buffer it is given, so the pattern has to be a
    // writable string, and after the call it holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    return TempDir(pattern);
  }
  // The source's path is emptied explicitly because the destructor takes an empty path to mean
  // that it owns nothing. Were it left set, destroying the moved-from object would delete the
  // directory the new owner is still using.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (path_.empty()) return;
    // The error_code overload is used so that a removal that fails does not throw out of a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The invocation's runtime, or one of the export's own outside it (tests).
struct ExportRuntime {
  rt::RuntimeHandle runtime = rt::Runtime::current();
  bool own = false;

  ExportRuntime() {
    if (runtime) return;
    // When no runtime can be made, the handle stays empty and `own` false. The members below test
    // for that: on_blocking_pool then answers with an aborted join error and does not run the
    // work.
    if (auto made = rt::Runtime::multi_thread()) {
      runtime = std::move(*made);
      own = true;
    }
  }
  ~ExportRuntime() {
    // A runtime found through current() belongs to the invocation and is left running; the one
    // made here is shut down.
    if (own) runtime->shutdown(std::chrono::seconds(5));
  }
  ExportRuntime(const ExportRuntime&) = delete;
  ExportRuntime& operator=(const ExportRuntime&) = delete;

  // Work that may block, on the blocking pool while this thread waits; the join's error when it did not end well.
  template <class F>
  auto on_blocking_pool(F f) -> std::expected<std::invoke_result_t<F>, rt::JoinError> {
    if (!runtime) return std::unexpected(rt::JoinError::aborted());
    auto handle = rt::spawn_blocking(*runtime, std::move(f));
    // The export's own runtime is waited for with a plain blocking join, while the invocation's
    // runtime has to drive the join as a coroutine through block_on.
    if (own) return handle.join_blocking();
    return runtime->block_on(handle.join());
  }

  // The same for work that only reads (it writes nothing of the export's), left to end on its own at a Ctrl+C:
  // nothing then.
  template <class F>
  auto reading_on_blocking_pool(F f, const Interrupt& interrupt)
      -> std::optional<std::expected<std::invoke_result_t<F>, rt::JoinError>> {
    using Joined = std::expected<std::invoke_result_t<F>, rt::JoinError>;
    auto ctrl_c = rt::CtrlC::listen();
    auto term = rt::TermSignal::listen();
    // Listening first, then asking: a press comes either before the question or after the listeners.
    if (own || !ctrl_c || !term) return on_blocking_pool(std::move(f));
    if (interrupt.requested() || !runtime) return std::nullopt;
    auto handle = rt::spawn_blocking(*runtime, std::move(f));
    // The lambda object lives until the end of the full expression, which is after block_on has
    // returned, so the references the coroutine captured stay valid for as long as it runs.
    return runtime->block_on([&]() -> asio::awaitable<std::optional<Joined>> {
      // Index 0 is the end of the read itself; 1 and 2 are a Ctrl+C and a termination signal,
      // which are answered alike.
      auto first = co_await rt::select_biased(handle.on_join(), ctrl_c->on_press(), term->on_press());
      if (first.index() != 0) {
        // The read goes on to its own end: the process need not wait for it when it exits.
        infra::set_exit_without_waiting();
        co_return std::nullopt;
      }
      co_return std::move(std::get<0>(first));
    }());
  }
};

// Every string value redacted, keys untouched; the value of a member whose key names a secret (a string, a
// number, or all that is under it) becomes the placeholder.
void redact_strings(Json& value) {
  if (value.is_string()) {
    value = redacted(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      const auto placeholder = zarn::doctor::secret_key_placeholder(key);
      // A structured member is replaced whole, so nothing below a secret key is looked at or kept.
      // For a secret key k, {"k": {"a": 1}} becomes {"k": placeholder}. A null or a boolean under
      // such a key goes to the recursive call instead, which leaves it as it is.
      if (placeholder && (member.is_string() || member.is_number() || member.is_structured())) {
        member = *placeholder;
      } else {
        redact_strings(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& member : value) redact_strings(member);
  }
}

std::expected<void, Error> write_text(const fs::path& path, const std::string& text) {
  // Just the cause is passed on, because the callers put the name of the file they were writing in
  // front of it.
  if (auto w = write_new_file(path, text); !w) return fail(w.error().cause);
  return {};
}

// The text logs (and with --with-dump the dumps) of the range; a scan that fails is a warning.
struct Discovered {
  std::vector<zarn::doctor::LogFile> files;
  std::size_t text_logs = 0;
  std::vector<std::string> warnings;
};
Discovered discover(const fs::path& dir, const DateRange& range, const std::vector<zarn::doctor::LogSource>& sources,
                    bool with_dump) {
  Discovered out;
  auto texts = zarn::doctor::discover_log_files({.dir = dir, .first = range.from, .last = range.to, .sources = sources});
  if (texts) {
    out.files = std::move(*texts);
  } else {
    out.warnings.push_back("failed to scan log directory: " + texts.error().message);
  }
  // Counted before the dumps are appended, so the report can tell the two apart: five text logs
  // and two dumps give 5 discovered and 7 selected.
  out.text_logs = out.files.size();
  if (with_dump) {
    auto dumps = zarn::doctor::discover_log_files(
        {.dir = dir, .first = range.from, .last = range.to,
         .sources = std::vector{zarn::doctor::LogSource::of(zarn::doctor::LogSource::Kind::Device)}});
    if (!dumps) {
      out.warnings.push_back("failed to scan dump directory: " + dumps.error().message);
    } else {
      for (auto& f : *dumps) {
        // The device source is scanned a second time for its dumps alone. Taking its other files
        // too would list a text log twice when the caller had also selected that source.
        if (f.is_dump) out.files.push_back(std::move(f));
      }
    }
  }
  return out;
}

// The redacted copies of the selected logs, moved into "logs" of the staging directory.
struct ExportedLogs {
  std::vector<zarn::doctor::ExportedLogFile> files;
  std::vector<zarn::doctor::LogExportFailure> failures;
};
// Nothing (no error) when a Ctrl+C stopped it.
std::expected<std::optional<ExportedLogs>, Error> export_text_logs(const std::vector<zarn::doctor::LogFile>& files,
                                                                   bool with_dump, const fs::path& staging,
                                                                   OutputMode mode, const Interrupt& interrupt) {
  const std::size_t n = files.size();
  const std::string exporting = "exporting " + std::to_string(n) + " log file(s)";
  auto spinner = console::new_spinner_string(is_machine(mode), exporting + " — this may take a moment");
  // On a terminal, the bytes read of those to read: each file is read twice, staged and then redacted.
  std::uint64_t to_read = 0;
  for (const auto& f : files) {
    std::error_code ec;
    // A file whose size cannot be read adds nothing to the total, which is why the progress text
    // below does not rely on the total being exact.
    if (const auto size = fs::file_size(f.path, ec); !ec && (with_dump || !f.is_dump)) to_read += 2 * size;
  }
  std::atomic<std::uint64_t> bytes_read{0};
  const auto progress = [&](std::uint64_t bytes) {
    // fetch_add returns the value before the addition, so `bytes` is added again to get the total
    // including this call. The counter is atomic because several workers may report at once.
    const std::uint64_t done = bytes_read.fetch_add(bytes) + bytes;
    spinner.set_message(exporting + ": " + format::format_size_iec(done / 2) + " of " +
                        format::format_size_iec(std::max(done, to_read) / 2));
  };
  // The logs get a temporary directory of their own and reach the bundle's staging directory only
  // once the export has succeeded, so a failed or interrupted one leaves no partial logs there.
  auto log_staging = TempDir::create("zarn-logs-export");
  if (!log_staging) return fail("failed to create log staging directory: " + log_staging.error());
  ExportedLogs out;
  if (n > 0) {
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of one.
    // The number of files is the upper bound: 8 threads and 3 files give 3 workers.
    const unsigned workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), n);
    auto exported = zarn::doctor::export_logs(files, {.parallel = n >= 2, .workers = workers,
                                                      .output_dir = log_staging->path(), .include_dumps = with_dump,
                                                      .hash_identifiers = true, .stop = interrupt.check(),
                                                      .progress = spinner.drawing() ? zarn::doctor::ByteCount(progress)
                                                                                    : zarn::doctor::ByteCount()});
    // Asked before the general error, since an interruption also arrives as an error and would
    // otherwise be reported as a failed export.
    if (!exported && exported.error().kind == zarn::doctor::IoErrorKind::Interrupted) return std::nullopt;
    if (!exported) return fail("log export failed: " + exported.error().message);
    out.files = std::move(exported->files);
    out.failures = std::move(exported->failures);
  }
  spinner.finish_and_clear();
  std::error_code ec;
  // "logs" does not exist when nothing was exported, and that is no error. The rename works as a
  // plain move because both temporary directories lie under the same system directory; it could
  // not cross file systems.
  if (fs::is_directory(log_staging->path() / "logs", ec)) {
    fs::rename(log_staging->path() / "logs", staging / "logs", ec);
    if (ec) return fail("failed to move logs into staging: " + ec.message());
  }
  return out;
}

constexpr std::string_view kNoSdkHandle = "the connected device has no SDK handle";

// The glove checks of the bundle: their results, or the error that kept them from running.
std::expected<std::vector<zarn::doctor::DiagnosisCheck>, std::string> collect_glove_checks(
    const sdk::Device* device, const doctor::DefaultItemOptions& options) {
  if (device == nullptr) return std::unexpected(std::string(kNoSdkHandle));
  try {
    return doctor::run_glove_recipe(*device, options);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("glove checks failed: ") + e.what());
  }
}

// One device: connected, its checks (a glove) or its snapshot and flash log (a ZH2), closed. A Ctrl+C stops it
// before or amid the glove checks, before the hand's snapshot, or amid the flash log's chunks: `interrupted` is then set, and
// the session closed all the same.
DeviceExportEntry export_device(device::DeviceManager& manager, OutputMode mode, const TargetArgs& target,
                                const fs::path& staging, std::string_view timestamp, const ExportSeams& seams,
                                const Interrupt& interrupt, bool& interrupted) {
  DeviceExportEntry entry;
  entry.label = device::target_label(target);
  auto connected = device::connect_with_spinner({manager, mode}, target, "cli");
  if (!connected) {
    entry.connect_error = connected.error().alternate();
    // There is no session to close yet. After this point the function has no other early return,
    // so the close at its end is reached from each branch.
    return entry;
  }
  const sdk::Device* dev = (*connected)->sdk();
  const std::string sn = (*connected)->serial_number();
  entry.sn = sn;
  // Until the device has answered, the label is the text of its target. From here on the serial
  // number takes its place, unless the device reports an empty one.
  entry.label = sn.empty() ? entry.label : sn;
  const std::uint16_t type = (*connected)->device_type_code();
  entry.device_type = type;
  if (interrupt.requested()) {
    interrupted = true;
  } else if (device::device_type_is_glove(type)) {
    auto options = seams.diagnosis;
    options.stop = interrupt.check();
    auto checks = collect_glove_checks(dev, options);
    // Asked before the result is looked at: checks that were stopped midway may be incomplete or
    // hold an error, and neither is to be recorded as the glove's state.
    if (interrupt.requested()) {
      interrupted = true;
    } else if (checks) {
      entry.checks = std::move(*checks);
    } else {
      entry.diagnosis_error = std::move(checks.error());
    }
  } else if (device::device_type_dump_supported(type) && dev == nullptr) {
    entry.snapshot_error = std::string(kNoSdkHandle);
  } else if (device::device_type_dump_supported(type)) {
    const fs::path devices = staging / "devices";
    std::error_code ec;
    fs::create_directories(devices, ec);
    if (ec) entry.snapshot_error = "failed to create devices directory " + format::path_text(devices) + ": " + ec.message();
    auto snapshot = collect_hand2_snapshot(*dev, seams.snapshot);
    // Without a snapshot the flash log is not read either, so such a device gets the snapshot
    // error and no flash entry.
    if (!snapshot) {
      entry.snapshot_error = snapshot.error().alternate();
    } else {
      if (snapshot->identity.ip) snapshot->identity.ip = redacted(*snapshot->identity.ip);
      // Set before the file is written, so a snapshot that was collected incompletely and then
      // could not be written reports both facts.
      entry.snapshot_failed_fields = snapshot->failures.size();
      entry.snapshot_device_type = snapshot->device_type;
      if (auto written = write_device_snapshot(devices, *snapshot, sn, timestamp)) {
        entry.snapshot_path = "devices/" + format::path_text(written->filename());
      } else {
        entry.snapshot_error = written.error().alternate();
      }
      auto flash = read_flash_log(*dev, devices, sn, timestamp, [](std::string_view text) { return redacted(text); },
                                  interrupt.check());
      // A flash log that was read to its end is kept even if Ctrl+C came meanwhile; the caller
      // sees the press at its next check. A read that failed with a press pending counts as
      // interrupted and not as a flash error.
      if (!flash && interrupt.requested()) {
        interrupted = true;
      } else if (flash) {
        entry.flash_path = "devices/" + format::path_text(flash->filename());
      } else {
        entry.flash_error = flash.error().alternate();
      }
    }
  }
  device::close_device_session(manager, std::move(*connected));
  return entry;
}

std::string date_text(std::chrono::year_month_day d) { return zarn::doctor::format_log_date(d); }

// The export's steps in their order, as what a Ctrl+C leaves undone from the interrupted one on.
constexpr std::string_view kExportSteps[] = {"the host snapshot",     "the text logs",
                                              "the diagnosis",         "the devices",
                                              "the calibration runs",  "the recordings",
                                              "the bundle"};

CommandResult export_interrupted(std::string_view during, std::size_t first_undone) {
  std::vector<std::string> undone;
  // The interrupted step itself counts as undone. With first_undone 4 the list is the calibration
  // runs, the recordings and the bundle.
  for (std::size_t i = first_undone; i < std::size(kExportSteps); ++i) undone.emplace_back(kExportSteps[i]);
  return Interrupt::stop("logs export", during, undone, "no bundle was written and the staging files are removed");
}

}  // namespace

CommandResult export_support_bundle(CommandEnv& env, const ExportArgs& args, const ExportSeams& seams) {
  const OutputMode mode = env.output_mode;
  ExportRuntime runtime;
  // A Ctrl+C is answered at the next step or slice; every way out removes the staging directories (TempDir) and
  // the bundle's placeholder, and closes the device being worked on.
  const Interrupt interrupt;
  const auto interrupted = [&](std::string_view during, std::size_t first_undone) {
    return export_interrupted(during, first_undone);
  };
  // 1-3: where, which days, which sources.
  auto log_dir = infra::resolve_log_dir();
  if (!log_dir) return std::unexpected(std::move(log_dir).error());
  // Worked out once and used for the text logs, the dumps, the calibration runs, the manifest and
  // the report, so they agree even when the export runs past midnight.
  const DateRange range = export_date_range(args.days, local_today());
  std::vector<zarn::doctor::LogSource> sources;
  std::vector<std::string> given_sources;
  if (!args.source.empty()) {
    auto parsed = parse_text_sources(args.source, "export");
    if (!parsed) return std::unexpected(std::move(parsed).error());
    sources = std::move(*parsed);
    for (const auto& s : sources) given_sources.emplace_back(s.text());
  } else {
    for (std::string_view s : kDefaultSources) sources.push_back(zarn::doctor::LogSource::from_text(s));
  }
  std::vector<std::string> source_texts;
  for (const auto& s : sources) source_texts.emplace_back(s.text());

  // 4: the files.
  Discovered discovered = discover(*log_dir, range, sources, args.with_dump);
  std::vector<std::string> warnings = std::move(discovered.warnings);

  // 5: the host snapshot, on the blocking pool.
  auto host_spinner = console::new_spinner(is_machine(mode), "collecting host snapshot");
  // The result has two layers: the outer one is empty when a press ended the wait, the inner one
  // holds the snapshot or the join error. The outer one must be tested first.
  auto joined_host = runtime.reading_on_blocking_pool(
      [&] { return seams.host_snapshot ? seams.host_snapshot() : zarn::doctor::collect_redacted_host_snapshot(); },
      interrupt);
  host_spinner.finish_and_clear();
  if (!joined_host || interrupt.requested()) return interrupted("collecting the host snapshot", 0);
  auto& host = *joined_host;
  if (!host) return fail("snapshot task failed: " + host.error().to_string());

  // 6-7: the staging directory and the bundle's path.
  auto staging_dir = TempDir::create("zarn-support-bundle");
  if (!staging_dir) return fail("failed to create staging directory: " + staging_dir.error());
  const fs::path& staging = staging_dir->path();
  const std::string bundle_name = "zarn-logs-" + bundle_env_id(*host) + "-" + local_now("%Y%m%d-%H%M%S") + ".zip";
  // Resolved before the long steps, so an unusable working directory ends the export early. The
  // file itself is claimed just before packing, so no placeholder lies about while the data is
  // gathered.
  auto bundle = resolve_bundle_output_path(args.output, bundle_name);
  if (!bundle) return std::unexpected(std::move(bundle).error());

  // 8: the redacted logs.
  auto exported_logs = export_text_logs(discovered.files, args.with_dump, staging, mode, interrupt);
  if (!exported_logs) return std::unexpected(std::move(exported_logs).error());
  // Three layers are taken apart here: the error was returned above, an empty optional means the
  // export was stopped, and what remains is the result. The second test catches a press that came
  // too late to stop the work.
  if (!*exported_logs || interrupt.requested()) return interrupted("exporting the text logs", 1);
  auto& logs = *exported_logs;

  // 9: the doctor's checkup over every device, which asks for a Ctrl+C amid its host checks and frame collections.
  auto diagnosis_options = seams.diagnosis;
  diagnosis_options.stop = interrupt.check();
  auto diagnosis = doctor::run_default_item(env, TargetArgs{}, diagnosis_options);
  if (interrupt.requested()) return interrupted("running the diagnosis", 2);
  if (!diagnosis) return std::unexpected(std::move(diagnosis).error());

  // 10-11: each device in turn.
  auto& manager = device_manager(env);
  std::optional<std::string> scan_error;
  std::vector<TargetArgs> targets;
  if (auto found = resolve_export_devices(manager, TargetArgs{}, std::nullopt)) {
    targets = std::move(*found);
  } else {
    // A failed scan does not end the export. The target list stays empty, the loop below does
    // nothing, and the error becomes one manifest entry with the stage "diagnosis" and one failure
    // in the report.
    scan_error = found.error().alternate();
  }
  const std::string timestamp = local_now("%Y%m%d-%H%M%S");
  std::vector<DeviceExportEntry> devices;
  for (const TargetArgs& target : targets) {
    bool stopped = interrupt.requested();
    // `stopped` goes in by reference and is set when the press came while this device was being
    // worked on. The entry added in that case is never used, as the function returns on the next
    // line.
    if (!stopped) devices.push_back(export_device(manager, mode, target, staging, timestamp, seams, interrupt, stopped));
    if (stopped) return interrupted("reading " + device::target_label(target), 3);
  }

  // 12-13: calibration runs and managed recordings.
  const fs::path calibration_dest = staging / "calibration-recordings";
  auto calibration =
      runtime.on_blocking_pool([&, stop = interrupt.check()] {
        return export_calibration_recordings(calibration_dest, range.from, range.to, stop);
      });
  // Asked before the join error, so that a press is reported as an interruption whatever state the
  // copy ended in.
  if (interrupt.requested()) return interrupted("copying the calibration recordings", 4);
  if (!calibration) return fail("calibration export task failed: " + calibration.error().to_string());
  RecordingsExportResult recordings = export_managed_recordings(args.recordings, staging, interrupt.check());
  if (interrupt.requested()) return interrupted("copying the recordings", 5);

  // 14-15: the host snapshot and the diagnosis.
  // Masked like every other text of the bundle (addresses, names, paths), beyond the snapshot's own redaction.
  auto host_text = report::host_snapshot_text(*host);
  if (!host_text) return fail("failed to write host_snapshot.json: " + host_text.error().alternate());
  // The text is parsed again because redact_strings needs the keys: a value under a secret key is
  // masked for its key, even when the value alone, such as a number, would give no sign of it.
  Json host_json = Json::parse(*host_text);
  redact_strings(host_json);
  // By default dump throws on a string that is not valid UTF-8. With `replace` the bad bytes
  // become the replacement character, so one odd value from the host does not cost the whole
  // bundle.
  if (auto w = write_text(staging / "host_snapshot.json", host_json.dump(2, ' ', false, Json::error_handler_t::replace));
      !w) {
    return fail("failed to write host_snapshot.json: " + w.error().alternate());
  }
  Json diagnosis_json = report::json_value(doctor::build_default_report(*diagnosis)).get();
  redact_strings(diagnosis_json);
  std::string diagnosis_text;
  try {
    diagnosis_text = diagnosis_json.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return fail(std::string("failed to serialize diagnosis: ") + e.what());
  }
  if (auto w = write_text(staging / "doctor_diagnosis.json", diagnosis_text); !w) {
    return fail("failed to write doctor_diagnosis.json: " + w.error().alternate());
  }

  // 16: the manifest.
  report::ExportManifest manifest;
  // The same function gave the id in the bundle's name, so the name and the manifest agree.
  manifest.env_id = bundle_env_id(*host);
  manifest.exported_at = local_now("%Y-%m-%dT%H:%M:%S%z");
  manifest.date_range = {.from = date_text(range.from), .to = date_text(range.to)};
  manifest.log_sources = given_sources;
  // `c` refers into the manifest and is read again for the report's counts, so the manifest has to
  // stay intact after it is serialized.
  auto& c = manifest.collections;
  c.host_snapshot = report::HostSnapshotExport{.redacted = true, .path = "host_snapshot.json"};
  c.doctor_diagnosis = report::DiagnosisExport{.redacted = true, .path = "doctor_diagnosis.json"};
  c.text_and_dump_bin_log = report::TextAndDumpBinLogExport{.redacted = true, .include_dump_bin = args.with_dump,
                                                            .files = {}};
  for (const auto& f : logs->files) {
    c.text_and_dump_bin_log->files.push_back({.path = f.path, .kind = f.kind, .size_bytes = f.size_bytes});
  }
  c.device_snapshots = report::DeviceSnapshotsExport{.redacted = true, .devices = {}};
  c.flash_logs = report::FlashLogsExport{.redacted = true, .devices = {}};
  for (const auto& d : devices) {
    // A snapshot or flash log is listed here once its file has been written; one that failed shows
    // up among the failures below instead.
    if (d.snapshot_path) {
      c.device_snapshots->devices.push_back(
          {.sn = d.sn.value_or(d.label), .device_type = d.snapshot_device_type.value_or(""), .path = *d.snapshot_path});
    }
    if (d.flash_path) c.flash_logs->devices.push_back({.sn = d.sn.value_or(d.label), .path = *d.flash_path});
  }
  c.calibration_recordings = calibration->section;
  c.recordings = recordings.section;

  std::size_t failed_devices = 0;
  for (const auto& f : logs->failures) manifest.failures.push_back({.stage = f.stage, .path = f.path, .error = f.error});
  if (scan_error) manifest.failures.push_back({.stage = "diagnosis", .path = std::nullopt, .error = redacted(*scan_error)});
  for (const auto& d : devices) {
    auto failures = device_failures(d);
    // Devices are counted here, not entries. A device with three failures adds three entries to
    // the manifest and one to the number of failures in the report.
    failed_devices += failures.empty() ? 0 : 1;
    for (auto& f : failures) {
      f.error = redacted(f.error);
      manifest.failures.push_back(std::move(f));
    }
  }
  for (const auto& f : calibration->failures) manifest.failures.push_back(f);
  for (const auto& f : recordings.failures) manifest.failures.push_back(f);

  auto manifest_text = report::json_text(manifest, OutputMode::Json);
  if (!manifest_text) return fail("failed to serialize manifest: " + manifest_text.error().alternate());
  // Written after the other staged files because it describes what they turned out to be, and
  // before packing, which takes the directory as it then stands.
  if (auto w = write_text(staging / "manifest.json", *manifest_text); !w) {
    return fail("failed to write manifest.json: " + w.error().alternate());
  }

  // 17-18: the zip, and its size.
  auto pack_spinner = console::new_spinner(is_machine(mode), "Packing the support package");
  std::error_code ec;
  if (bundle->path.has_parent_path()) fs::create_directories(bundle->path.parent_path(), ec);
  // `ec` is still clear when the path has no parent, as with a bare "out.zip", and a directory
  // that already exists is no error either.
  if (ec) return fail("failed to create output directory: " + ec.message());
  auto claimed = claim_bundle_path(*bundle);
  if (!claimed) return fail("failed to create zip bundle: " + claimed.error().alternate());
  auto zip = zarn::doctor::write_zip_archive(staging, *claimed, zarn::doctor::kZipCompressionLevel, interrupt.check());
  if (!zip) {
    // Removed before the press is asked about, so the interrupted and the failed way out both
    // leave no empty file behind. A path the caller named was not created by the claim and is left
    // alone here.
    if (bundle->default_name) fs::remove(*claimed, ec);  // the placeholder claimed for it
    if (interrupt.requested()) return interrupted("packing the bundle", 6);
    return fail("failed to create zip bundle: " + zip.error().message);
  }
  pack_spinner.finish_and_clear();
  const std::uint64_t size = seams.checked_size ? seams.checked_size(zip->size_bytes) : zip->size_bytes;
  // The limit is 300 × 1024 × 1024 bytes, and a bundle of exactly that size draws no warning. A
  // replaced size affects this test alone; the report shows the size that was written.
  if (size > kBundleSizeWarning) warnings.emplace_back("bundle exceeds 300 MB — consider using --days to narrow the range");

  // 19: the report.
  auto dir_text = infra::log_dir_text();
  if (!dir_text) return std::unexpected(std::move(dir_text).error());
  const std::size_t recording_failures = recordings.failures.size();
  report::ExportRenderReport r;
  r.log_directory = *dir_text;
  r.date_range = date_text(range.from) + " .. " + date_text(range.to);
  r.text_sources = source_texts;
  r.include_dump = args.with_dump;
  r.discovered = discovered.text_logs;
  r.selected = discovered.files.size();
  r.exported = logs->files.size();
  r.snapshot_status = host->metadata.failures.empty() ? "ok" : "completed (with failures)";
  // The order matters: a failed scan also leaves the device list empty, and tested second it would
  // read as "no device found".
  r.diagnosis_summary = scan_error            ? "failed: " + *scan_error
                        : devices.empty()     ? "skipped (no device found)"
                        : failed_devices > 0  ? "completed (with failures)"
                                              : "ok";
  r.device_snapshots = c.device_snapshots->devices.size();
  r.flash_logs = c.flash_logs->devices.size();
  // The counts are unsigned, and one recording may account for several failures. Three asked for
  // and one failure give 2; one asked for and two failures give 0, where a plain subtraction would
  // wrap around to a huge number.
  r.recordings = args.recordings.size() > recording_failures ? args.recordings.size() - recording_failures : 0;
  r.output_path = format::path_text(*claimed);
  r.output_size = format::format_size_iec(zip->size_bytes);
  // Two log failures and one device with three entries make 3 here, while the manifest lists 5.
  r.failures = logs->failures.size() + failed_devices + calibration->failures.size() + recording_failures +
               (scan_error ? 1 : 0);
  r.logs_summary = logs->files.empty() ? "skipped (no log files exported)" : "ok";
  r.warnings = std::move(warnings);
  r.exported_at = manifest.exported_at;
  if (auto emitted = report::emit(mode, r); !emitted) return std::unexpected(std::move(emitted).error());
  // Exit code 1 does not mean that the bundle is missing: at this point it has been written, and
  // its manifest names what could not be gathered.
  return ExitCode{r.failures > 0 ? std::uint8_t{1} : std::uint8_t{0}};
}

}  // namespace zarn::cli::logs
