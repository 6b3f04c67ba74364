// The redacted log export followed by the zip packing of its output, over a generated log directory (several
// dates, every source, a dump per date, secrets of every form planted), against a plain copy of the same files in
// 64 KiB chunks made in the same run. Prints both throughputs, their ratio and the process's peak resident memory
// (VmHWM), which should not grow with the size of the logs.
//
//   bench_log_export [--size BYTES[K|M|G]] [--keep DIR]
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zarn/doctor/archive/writer.hpp"
#include "zarn/doctor/log/discovery.hpp"
#include "zarn/doctor/log/export.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zarn::doctor;

namespace {

constexpr int kDates = 8;
constexpr std::size_t kChunk = 64 * 1024;
constexpr unsigned kWorkers = 4;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: bench_log_export [--size BYTES[K|M|G]] [--keep DIR]\n"
               "  --size BYTES  total size of the generated logs (default 1G)\n"
               "  --keep DIR    leave the archive in DIR\n");
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 'K':
    case 'k':
      unit = 1024;
      break;
    case 'M':
    case 'm':
      unit = 1024 * 1024;
      break;
    case 'G':
    case 'g':
      unit = 1024ull * 1024 * 1024;
      break;
    default:
      break;
  }
  if (unit != 1) text.remove_suffix(1);
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v * unit;
}

// A line of a log, with a planted secret or identifier in most.
std::string log_line(std::mt19937_64& gen, int n) {
  switch (gen() % 12) {
    case 0:
      return fmt::format("{{\"ts\":{},\"event\":\"login\",\"password\":\"pw{}\",\"user\":\"alice\"}}\n", n, gen());
    case 1:
      return fmt::format("request {} Authorization: Bearer abcDEF{}xyz\n", n, gen());
    case 2:
      return fmt::format("token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOi{}.c2lnbmF0dXJl seen\n", gen() % 100000);
    case 3:
      return fmt::format("aws AKIAABCDEFGHIJKLMNOP loaded from /home/carol/.aws and C:\\Users\\dave\\x\n");
    case 4:
      return fmt::format("connect 192.168.{}.{} mac 3c:22:fb:{:02x}:10:ab host=box{}\n", gen() % 256, gen() % 256,
                         gen() % 256, n % 7);
    case 5:
      return fmt::format("fetch https://bob:s3cret{}@example.com/api api_key={} ssid=\"HomeNet\"\n", n, gen());
    case 6:
      return fmt::format("Authorization: Basic dXNlcjp{} client_secret={}\n", gen() % 1000, gen());
    case 7:
      return "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7V1\nq8mXoP0+abcdef\n-----END RSA PRIVATE KEY-----\n";
    default:
      return fmt::format("2024-05-0{} 12:00:{:02} INFO  zarn_client::stream frame {} delivered in {} us, queue {} ok\n",
                         1 + n % 8, n % 60, n, gen() % 900, gen() % 16);
  }
}

void write_log(const fs::path& path, std::uint64_t bytes, bool dump, std::mt19937_64& gen) {
  std::ofstream out(path, std::ios::binary);
  std::string block;
  std::uint64_t written = 0;
  int n = 0;
  while (written < bytes) {
    block.clear();
    while (block.size() < kChunk) {
      if (dump) {
        for (int i = 0; i < 512; ++i) block.push_back(static_cast<char>(gen()));
      } else {
        block += log_line(gen, n++);
      }
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
    out.write(block.data(), static_cast<std::streamsize>(take));
    written += take;
  }
  if (!dump && !out.fail()) out.put('\n');
}

void copy_plain(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> buf(kChunk);
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) break;
  ::close(in);
  ::close(out);
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 1024ull * 1024 * 1024;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if ((arg == "--size" || arg == "--keep") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--keep") {
        keep = fs::path(value);
      } else if (auto v = parse_size(value); v && *v > 0) {
        size = *v;
      } else {
        std::fprintf(stderr, "bench_log_export: invalid --size %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    usage(stderr);
    return 2;
  }

  std::string tmpl = (fs::temp_directory_path() / "zarn-log-export-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  const fs::path logs = work / "logs";
  fs::create_directories(logs);

  // Per date: four text logs and one dump, the dump a tenth of the date's share.
  const std::vector<std::string> sources = {"cli", "sdk", "stderr", "verude"};
  const std::uint64_t per_date = size / kDates;
  std::mt19937_64 gen(42);
  for (int d = 1; d <= kDates; ++d) {
    const std::string date = fmt::format("2024-05-{:02}", d);
    write_log(logs / fmt::format("device_{}.bin", date), per_date / 10, true, gen);
    for (const auto& s : sources)
      write_log(logs / fmt::format("{}_{}.{}", s, date, s == "cli" ? "jsonl" : "log"),
                (per_date - per_date / 10) / sources.size(), false, gen);
  }
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(logs)) total += e.file_size();

  using namespace std::chrono;
  auto found = discover_log_files({logs, 2024y / May / 1, 2024y / May / 31, std::nullopt});
  if (!found) {
    std::fprintf(stderr, "discovery failed: %s\n", found.error().message.c_str());
    return 1;
  }

  // The anchor: the same files copied as they are.
  const fs::path plain = work / "plain";
  fs::create_directories(plain);
  auto start = Clock::now();
  for (const LogFile& f : *found) copy_plain(f.path, plain / f.file_name);
  const double copy_s = seconds_since(start);
  fs::remove_all(plain);

  start = Clock::now();
  auto exported = export_logs(*found, {true, kWorkers, work / "bundle" / "logs-export", true, true});
  if (!exported) {
    std::fprintf(stderr, "export failed: %s\n", exported.error().message.c_str());
    return 1;
  }
  const double export_s = seconds_since(start);
  start = Clock::now();
  auto archive = write_zip_archive(work / "bundle", work / "bundle.zip");
  if (!archive) {
    std::fprintf(stderr, "packing failed: %s\n", archive.error().message.c_str());
    return 1;
  }
  const double zip_s = seconds_since(start);

  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  std::printf("logs: %.1f MiB in %zu files over %d dates; exported %zu, failures %zu; archive %.1f MiB\n", mib,
              found->size(), kDates, exported->files.size(), exported->failures.size(),
              static_cast<double>(archive->size_bytes) / (1024.0 * 1024.0));
  std::printf("plain 64 KiB copy:      %7.2f s  %8.1f MiB/s\n", copy_s, mib / copy_s);
  std::printf("export (%u workers):     %7.2f s  %8.1f MiB/s\n", kWorkers, export_s, mib / export_s);
  std::printf("zip packing:            %7.2f s  %8.1f MiB/s\n", zip_s, mib / zip_s);
  std::printf("export + packing:       %7.2f s  %8.1f MiB/s  ratio to the copy %.1fx\n", export_s + zip_s,
              mib / (export_s + zip_s), (export_s + zip_s) / copy_s);
  std::printf("peak RSS (VmHWM):       %ld KiB\n", peak_rss_kib());

  int rc = exported->failures.empty() ? 0 : 1;
  if (keep) {
    std::error_code ec;
    fs::create_directories(*keep, ec);
    fs::copy_file(work / "bundle.zip", *keep / "bundle.zip", fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "cannot keep the archive in %s: %s\n", keep->c_str(), ec.message().c_str());
      rc = 1;
    } else {
      std::printf("archive kept: %s\n", (*keep / "bundle.zip").c_str());
    }
  }
  fs::remove_all(work);
  return rc;
}
