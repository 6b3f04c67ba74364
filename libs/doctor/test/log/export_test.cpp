#include "zarn/doctor/log/export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>

#include "support/file_io.hpp"
#include "temp_dir.hpp"

namespace zarn::doctor {
void PrintTo(const ExportedLogFile& f, std::ostream* os) { *os << f.path << " " << f.kind << " " << f.size_bytes; }
void PrintTo(const LogExportFailure& f, std::ostream* os) {
  *os << f.stage << " " << f.path.value_or("(none)") << " " << f.error;
}

namespace export_test {  // its own names in the unity unit it shares
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test::TempDir;
using test::write_file;

LogFile log_file(const fs::path& dir, std::string name, year_month_day date, bool dump = false) {
  LogFile f;
  f.path = dir / name;
  f.file_name = std::move(name);
  f.extension = f.file_name.substr(f.file_name.rfind('.') + 1);
  f.source = LogSource::from_text(f.file_name.substr(0, f.file_name.find('_')));
  f.date = date;
  f.is_dump = dump;
  return f;
}

const std::string kNotUtf8 = std::string("frame \x01\xff\xfe\x80 end", 12);

// Everything below dir as "relative-path=content" lines, sorted.
std::string tree(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      lines.push_back(e.path().lexically_relative(dir).string() + "=" + test::read_file(e.path()));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct ExportFixture {
  TempDir tmp;
  fs::path logs = tmp / "logs";
  fs::path out = tmp / "bundle" / "out";
  std::vector<LogFile> files;
  ExportFixture() {
    write_file(logs / "cli_2024-05-01.jsonl", "{\"password\":\"hunter2\"}\n");
    write_file(logs / "sdk_2024-05-02.log", "Bearer abcdefghijkl\n");
    write_file(logs / "device_2024-05-01.bin", kNotUtf8);
    write_file(logs / "stderr_2024-05-01.log", kNotUtf8);
    files = {log_file(logs, "stderr_2024-05-01.log", 2024y / May / 1),
             log_file(logs, "device_2024-05-01.bin", 2024y / May / 1, true),
             log_file(logs, "sdk_2024-05-02.log", 2024y / May / 2),
             log_file(logs, "cli_2024-05-01.jsonl", 2024y / May / 1),
             log_file(logs / "home" / "carol", "cli_2024-05-03.jsonl", 2024y / May / 3),  // vanished
             log_file(logs, "a/b", 2024y / May / 3)};
  }
  LogExportOptions options(bool parallel = false, unsigned workers = 0) const {
    return {parallel, workers, out, true, false};
  }
};

TEST(LogExport, ExportsRedactedLogsAndDumpsAndRecordsEachFailure) {
  ExportFixture fx;
  write_file(fx.out / "old.txt", "from the previous export");
  auto r = export_logs(fx.files, fx.options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output_dir, fx.out);
  EXPECT_EQ(r->selected, 6u);
  EXPECT_EQ(r->files, (std::vector<ExportedLogFile>{{"logs/2024-05-01/cli_2024-05-01.jsonl", "log", 26},
                                                    {"logs/2024-05-01/device_2024-05-01.bin", "dump", 12},
                                                    {"logs/2024-05-02/sdk_2024-05-02.log", "log", 22}}));
  EXPECT_EQ(tree(fx.out),
            "logs/2024-05-01/cli_2024-05-01.jsonl={\"password\":\"<password>\"}\n\n"
            "logs/2024-05-01/device_2024-05-01.bin=" +
                kNotUtf8 +
                "\n"
                "logs/2024-05-02/sdk_2024-05-02.log=Bearer <bearer-token>\n\n");
  ASSERT_EQ(r->failures.size(), 3u);
  EXPECT_EQ(r->failures[0].stage, "redaction");
  EXPECT_EQ(r->failures[0].path, "stderr_2024-05-01.log");
  EXPECT_THAT(r->failures[0].error, testing::HasSubstr("valid UTF-8"));
  EXPECT_EQ(r->failures[1].stage, "staging");
  EXPECT_EQ(r->failures[1].path, "cli_2024-05-03.jsonl");
  EXPECT_THAT(r->failures[1].error, testing::HasSubstr("No such file or directory"));
  EXPECT_THAT(r->failures[1].error, testing::HasSubstr("/home/<user:"));  // the path's user name is hashed
  EXPECT_THAT(r->failures[1].error, testing::Not(testing::HasSubstr("carol")));
  EXPECT_EQ(r->failures[2],
            (LogExportFailure{"staging", std::nullopt, "log filename must be a single normal path component"}));
  // The old output is gone as a whole, and no assembly or backup directory is left.
  EXPECT_EQ(test::list_names(fx.tmp / "bundle"), "out");

  // A trailing separator names the same directory.
  auto again = export_logs({fx.files[2]}, {false, 0, fx.out.string() + "/", false, false});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(tree(fx.out), "logs/2024-05-02/sdk_2024-05-02.log=Bearer <bearer-token>\n\n");
  EXPECT_EQ(test::list_names(fx.tmp / "bundle"), "out");
}

TEST(LogExport, WithNothingSelectedTheOutputIsNotTouched) {
  ExportFixture fx;
  auto options = fx.options();
  options.include_dumps = false;
  auto r = export_logs({fx.files[1]}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->selected, 0u);
  EXPECT_TRUE(r->files.empty());
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(test::list_names(fx.tmp / "bundle"), "");
}

// A stop asked for amid a file's slices (a Ctrl+C), in turn or on the pool: the export is Interrupted and the
// previous output stays as it was, with nothing of the export beside it.
TEST(LogExport, AStopMidwayLeavesThePreviousOutputAlone) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    ExportFixture fx;
    write_file(fx.logs / "sdk_2024-05-02.log", std::string(300 * 1024, 'x') + " password=hunter2\n");
    write_file(fx.out / "logs" / "old.log", "the previous export");
    auto options = fx.options(parallel, 3);
    std::atomic<int> asked = 0;
    options.stop = [&] { return ++asked > 4; };
    auto r = export_logs(fx.files, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::Interrupted);
    EXPECT_EQ(tree(fx.tmp / "bundle"), "out/logs/old.log=the previous export\n");
    EXPECT_EQ(test::list_names(fx.tmp / "bundle"), "out");
  }
}

TEST(LogExport, ParallelEqualsSequential) {
  ExportFixture fx;
  for (int i = 0; i < 20; ++i)
    write_file(fx.logs / fmt::format("verude_2024-05-{:02}.log", i + 1), fmt::format("token={} line {}\n", i, i));
  for (int i = 0; i < 20; ++i)
    fx.files.push_back(log_file(fx.logs, fmt::format("verude_2024-05-{:02}.log", i + 1),
                                2024y / May / day(static_cast<unsigned>(i + 1))));
  auto sequential = export_logs(fx.files, fx.options());
  ASSERT_TRUE(sequential);
  const std::string sequential_tree = tree(fx.out);
  auto parallel = export_logs(fx.files, fx.options(true, 4));
  ASSERT_TRUE(parallel);
  EXPECT_EQ(parallel->files, sequential->files);
  // Their texts name the staged copies, whose directory differs from run to run.
  const auto stages_and_paths = [](const LogExportResult& r) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& f : r.failures) out.emplace_back(f.stage, f.path);
    return out;
  };
  EXPECT_EQ(stages_and_paths(*parallel), stages_and_paths(*sequential));
  EXPECT_EQ(tree(fx.out), sequential_tree);
  EXPECT_EQ(parallel->files.size(), 23u);
}

// Progress counts every byte read: the staged copy and the redaction (or the dump's copy) of each file, from every
// worker.
TEST(LogExport, ProgressCountsEachFileTwice) {
  TempDir tmp;
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  write_file(tmp / "logs" / "sdk_2024-05-01.log", big);
  write_file(tmp / "logs" / "device_2024-05-01.bin", kNotUtf8);
  write_file(tmp / "logs" / "cli_2024-05-02.jsonl", "{}\n");
  const std::vector<LogFile> files = {log_file(tmp / "logs", "sdk_2024-05-01.log", 2024y / May / 1),
                                      log_file(tmp / "logs", "device_2024-05-01.bin", 2024y / May / 1, true),
                                      log_file(tmp / "logs", "cli_2024-05-02.jsonl", 2024y / May / 2)};
  std::atomic<std::uint64_t> read{0};
  LogExportOptions options{true, 3, tmp / "out", true, false};
  options.progress = [&](std::uint64_t bytes) { read += bytes; };
  auto r = export_logs(files, options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->failures.size(), 0u);
  EXPECT_EQ(read.load(), 2 * (big.size() + kNotUtf8.size() + 3));
}

// The swap's renames with these numbers (from 1) fail with EXDEV.
std::set<int> g_failing_renames;
int g_renames = 0;
int rename_failing(const char* from, const char* to) {
  if (g_failing_renames.contains(++g_renames)) {
    errno = EXDEV;
    return -1;
  }
  return std::rename(from, to);
}

TEST(LogExport, AFailedSwapPutsThePreviousOutputBackOrSaysWhereItIs) {
  for (bool restore_fails : {false, true}) {
    ExportFixture fx;
    write_file(fx.out / "old.txt", "from the previous export");
    // The output moves aside (1), the assembly's move into place fails (2), the backup's move back (3) too if asked.
    g_renames = 0;
    g_failing_renames = restore_fails ? std::set<int>{2, 3} : std::set<int>{2};
    detail::swap_rename = rename_failing;
    auto r = export_logs({fx.files[2]}, fx.options());
    detail::swap_rename = std::rename;
    ASSERT_FALSE(r);
    if (!restore_fails) {
      EXPECT_THAT(r.error().message, testing::HasSubstr("Invalid cross-device link"));
      EXPECT_EQ(tree(fx.out), "old.txt=from the previous export\n");
      EXPECT_EQ(test::list_names(fx.tmp / "bundle"), "out");
    } else {
      EXPECT_THAT(r.error().message, testing::MatchesRegex("rename failed: Invalid cross-device link; additionally "
                                                           "failed to restore backup at .*/bundle/"
                                                           "\\.zarn-output-backup-[A-Za-z0-9]{6}: Invalid "
                                                           "cross-device link"));
      const std::string names = test::list_names(fx.tmp / "bundle");
      EXPECT_THAT(names, testing::MatchesRegex("\\.zarn-output-backup-[A-Za-z0-9]{6}"));
      EXPECT_EQ(tree(fx.tmp / "bundle" / names), "old.txt=from the previous export\n");
    }
  }
}

TEST(LogExport, WorkerCounts) {
  EXPECT_EQ(log_export_worker_count(3, {true, 8, {}, false, false}), 3u);
  EXPECT_EQ(log_export_worker_count(3, {true, 0, {}, false, false}), 1u);
  EXPECT_EQ(log_export_worker_count(10, {true, 4, {}, false, false}), 4u);
  EXPECT_EQ(log_export_worker_count(10, {false, 4, {}, false, false}), 1u);
}

TEST(LogStaging, ATakenNameGetsTheNextNumberedName) {
  TempDir tmp;
  write_file(tmp / "one" / "cli_2024-05-01.log", "one");
  write_file(tmp / "two" / "cli_2024-05-01.log", "two");
  write_file(tmp / "two" / "noext", "three");
  fs::create_directory(tmp / "staging");
  const auto stage = [&](const fs::path& dir, const char* name) {
    return stage_log_file(log_file(dir, name, 2024y / May / 1), tmp / "staging").value().filename().string();
  };
  EXPECT_EQ(stage(tmp / "one", "cli_2024-05-01.log"), "cli_2024-05-01.log");
  EXPECT_EQ(stage(tmp / "two", "cli_2024-05-01.log"), "cli_2024-05-01_1.log");
  EXPECT_EQ(stage(tmp / "one", "cli_2024-05-01.log"), "cli_2024-05-01_2.log");
  EXPECT_EQ(stage(tmp / "two", "noext"), "noext");
  EXPECT_EQ(stage(tmp / "two", "noext"), "noext_1");
  EXPECT_EQ(test::read_file(tmp / "staging" / "cli_2024-05-01_1.log"), "two");

  // In the export both keep their name under logs/{date}/.
  auto r = export_logs({log_file(tmp / "one", "cli_2024-05-01.log", 2024y / May / 1),
                        log_file(tmp / "two", "cli_2024-05-01.log", 2024y / May / 1)},
                       {false, 0, tmp / "out", false, false});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[0].path, "logs/2024-05-01/cli_2024-05-01.log");
  EXPECT_EQ(r->files[1].path, "logs/2024-05-01/cli_2024-05-01.log");
}

}  // namespace
}  // namespace export_test
}  // namespace zarn::doctor
