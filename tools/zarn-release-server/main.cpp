// zarn-release-server: a test program that plays, on loopback, the hosts `zarn upgrade` and `zarn update` ask: the
// firmware catalog with its packages, and the release API with its raw-file host. Every package is built here from
// a simulator image of the type and version asked for, so that `zarn-sim` accepts it.
//
//   zarn-release-server --firmware zg1:0.13.0 --firmware zh2:0.13.0 --release 2099.1.0
//   # ZARN_API_URL=http://127.0.0.1:PORT ... (the variables to export), then "ready"
#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>
#undef _res

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zarn/nlohmann_json.hpp>

#include "zarn/sdk/support/zip_writer.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/testkit/sha256.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Version = std::array<std::uint8_t, 3>;

// Goes into the route patterns and into the printed ZARN_UPDATE_REPO, so the client asks for the
// paths that are served. The routes are regular expressions, so a character with a special meaning
// there would need escaping.
constexpr const char* kRepo = "local/zarn";
constexpr std::size_t kImageSize = 4096;

// One catalog package, held in memory whole. `sha256` is the digest of the zip, while the digest
// inside `manifest` is that of the bare image.
struct Package {
  std::string id, code, version, zip, sha256;
  // Kept beside the text for sorting: as numbers 0.13.0 is above 0.9.0, as text it would be below.
  Version parsed{};
  Json manifest;
};

std::optional<Version> parse_version(const std::string& text) {
  Version v{};
  unsigned a = 0, b = 0, c = 0;
  char end = 0;
  // The trailing %c catches leftovers: "0.13.0" converts 3 fields, "0.13.0x" converts 4 and "0.13"
  // only 2, so just the first passes. The range check has to come before the casts, which would
  // turn 256 into 0.
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &end) != 3 || a > 255 || b > 255 || c > 255) return {};
  v = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
  return v;
}

// A file that cannot be opened gives an empty string, not an error; release_json lists no asset
// for empty contents.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A zip of the image and its manifest, written through a temporary file.
std::optional<std::string> zip_of(const std::string& image, const std::string& manifest) {
  // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
  char name[] = "/tmp/zarn-release-server-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return {};
  bool ok = true;
  {
    // The inner block ends the writer's life before the descriptor it writes to is closed.
    zarn::sdk::ZipWriter zip(fd);
    for (const auto& [entry, bytes] : {std::pair{"firmware.bin", &image}, std::pair{"manifest.json", &manifest}}) {
      // Once one step fails, `ok` short-circuits every later call on the writer.
      ok = ok && zip.begin_entry(entry, 6) && zip.write(*bytes) && zip.finish_entry();
    }
    ok = ok && zip.finish();
  }
  ::close(fd);
  std::string out = read_file(name);
  ::unlink(name);
  // Tested only after the close and unlink, so a failed zip leaves no temporary file behind
  // either.
  if (!ok) return {};
  return out;
}

// "zh2:0.13.0" splits at the first colon and becomes the package "ZH2-0.13.0". A missing colon, an
// unknown type, a bad version, or a failure to build the image or the zip all give nothing, on
// which main exits with 2.
std::optional<Package> make_package(const std::string& arg) {
  const auto colon = arg.find(':');
  if (colon == std::string::npos) return {};
  const std::string type = arg.substr(0, colon), version = arg.substr(colon + 1);
  // The keys match in lower case only. The upper-case code serves as the manifest's device type,
  // the start of the package id and the serial number prefix that `compatible` looks for.
  const std::map<std::string, std::pair<zarn::sim::DeviceType, std::string>> types{
      {"zg1", {zarn::sim::DeviceType::Glove, "ZG1"}},
      {"zh1", {zarn::sim::DeviceType::Zh1, "ZH1"}},
      {"zh2", {zarn::sim::DeviceType::Zh2, "ZH2"}}};
  const auto found = types.find(type);
  const auto parsed = parse_version(version);
  if (found == types.end() || !parsed) return {};
  const auto bytes = zarn::sim::make_firmware_image(found->second.first, *parsed, kImageSize);
  if (!bytes) return {};
  const std::string image(bytes->begin(), bytes->end());
  // Describes the bare image, since the manifest is packed into the zip and so cannot carry the
  // zip's own digest.
  const Json manifest{{"version", version},
                      {"device_type", found->second.second},
                      {"digest", {{"value", zarn::testkit::sha256_hex(image)}, {"algorithm", "sha256"}}},
                      {"size", image.size()},
                      {"release_date", "2026-01-01"},
                      {"release_notes", {{"en-US", {{"update_description", "- firmware " + version + " for trying"}}}}}};
  auto zip = zip_of(image, manifest.dump());
  if (!zip) return {};
  Package p{.id = found->second.second + "-" + version, .code = found->second.second, .version = version,
            .zip = *zip, .sha256 = zarn::testkit::sha256_hex(*zip), .parsed = *parsed, .manifest = manifest};
  return p;
}

// Size and digest here are those of the zip as downloaded. The URL is a path without a host,
// answered by the /files/ route, which finds the package by the same id.
Json catalog_entry(const Package& p) {
  return {{"id", p.id},
          {"device_type_code", p.code},
          {"version", p.version},
          {"file_size", p.zip.size()},
          {"sha256", p.sha256},
          {"manifest", p.manifest},
          {"download_url", "/files/" + p.id + ".zip"}};
}

// Returns the exit code for a bad command line, so that main can return the call itself. The text
// goes to stderr, leaving stdout to the variables.
int usage() {
  std::cerr << "usage: zarn-release-server [--port N] [--firmware TYPE:VERSION]... [--release VERSION]\n"
               "                           [--release-archive FILE] [--skills-script FILE]\n"
               "  --firmware zg1|zh1|zh2:X.Y.Z  a catalog package of a simulator image (repeatable)\n"
               "  --release VERSION             the latest release of the release API\n"
               "  --release-archive FILE        its asset (zarn_VERSION_x86_64-unknown-linux-gnu.tar.gz)\n"
               "  --skills-script FILE          install-skills.sh of every version, with its digest\n"
               "Listens on 127.0.0.1 only; prints the variables that point zarn at it, then \"ready\".\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Zero or less lets the system pick a free port.
  int port = 0;
  std::vector<Package> packages;
  std::optional<std::string> release, archive_path, skills_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    // The comma prints the usage but returns 0; it stands before the value check because these are
    // the only options without a value.
    if (arg == "--help" || arg == "-h") return usage(), 0;
    if (!has_value) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--firmware") {
      auto p = make_package(value);
      if (!p) {
        std::cerr << "zarn-release-server: not a firmware to build: " << value << "\n";
        return 2;
      }
      packages.push_back(std::move(*p));
    } else if (arg == "--release") {
      release = value;
    } else if (arg == "--release-archive") {
      archive_path = value;
    } else if (arg == "--skills-script") {
      skills_path = value;
    } else {
      return usage();
    }
  }

  // The handlers below capture main's locals by reference. Those outlive the blocking listen call
  // and no longer change once it starts, so the handlers read them without a lock.
  httplib::Server server;
  // The compatible list: every package whose model code begins the serial number, newest first.
  const auto compatible = [&packages](const std::string& sn) {
    std::vector<const Package*> out;
    for (const auto& p : packages) {
      // "ZH2K0011" begins with "ZH2" and matches. A request without `sn` yields an empty string,
      // which matches no package.
      if (sn.starts_with(p.code)) out.push_back(&p);
    }
    std::ranges::sort(out, [](const Package* a, const Package* b) { return a->parsed > b->parsed; });
    return out;
  };
  server.Get("/v2/firmwares", [&](const httplib::Request& req, httplib::Response& res) {
    Json data = Json::array();
    for (const Package* p : compatible(req.get_param_value("sn"))) data.push_back(catalog_entry(*p));
    res.set_content(Json{{"code", 0}, {"msg", "ok"}, {"data", data}}.dump(), "application/json");
  });
  server.Get("/v2/firmwares/latest", [&](const httplib::Request& req, httplib::Response& res) {
    const auto list = compatible(req.get_param_value("sn"));
    // Must come before front(), which an empty list does not allow. Here no match is a null, where
    // the list route sends an empty array.
    if (list.empty()) {
      res.set_content(R"({"code":0,"msg":"ok","data":null})", "application/json");
      return;
    }
    res.set_content(Json{{"code", 0}, {"msg", "ok"}, {"data", {{"uuid", list.front()->id}}}}.dump(),
                    "application/json");
  });
  server.Get(R"(/files/(.+)\.zip)", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& p : packages) {
      // Returning from inside the loop skips the 404 below; of two packages with one id, the first
      // is served.
      if (p.id == req.matches[1]) return res.set_content(p.zip, "application/zip");
    }
    res.status = 404;
  });

  // Both files are read once, at the start; later changes on disk are not served.
  const std::string archive = archive_path ? read_file(*archive_path) : std::string();
  const std::string skills = skills_path ? read_file(*skills_path) : std::string();
  // Empty until the port is known. The lambdas hold a reference, so they see the final address
  // when requests arrive.
  std::string base;
  const auto release_json = [&](const std::string& version) {
    Json assets = Json::array();
    // Only the version given by --release carries the archive; with 2099.1.0, a request for tag
    // v2098.1.0 lists the script at most.
    if (!archive.empty() && release && version == *release) {
      assets.push_back({{"name", "zarn_" + version + "_x86_64-unknown-linux-gnu.tar.gz"},
                        {"size", archive.size()},
                        {"digest", "sha256:" + zarn::testkit::sha256_hex(archive)},
                        {"browser_download_url", base + "/assets/zarn.tar.gz"}});
    }
    if (!skills.empty()) {
      assets.push_back({{"name", "install-skills.sh"},
                        {"size", skills.size()},
                        {"digest", "sha256:" + zarn::testkit::sha256_hex(skills)},
                        {"browser_download_url", base + "/raw/" + kRepo + "/v" + version + "/scripts/install-skills.sh"}});
    }
    return Json{{"tag_name", "v" + version},
                {"html_url", base + "/releases/v" + version},
                {"body", "## Changes\n- release " + version + " for trying"},
                {"assets", assets}}
        .dump();
  };
  server.Get(std::string("/repos/") + kRepo + "/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
    if (!release) {
      res.status = 404;
      return;
    }
    res.set_content(release_json(*release), "application/json");
  });
  // The group captures the version without its "v", which release_json puts back. Any version gets
  // an answer, even without --release.
  server.Get(std::string("/repos/") + kRepo + R"(/releases/tags/v(.+))",
             [&](const httplib::Request& req, httplib::Response& res) {
               res.set_content(release_json(req.matches[1]), "application/json");
             });
  server.Get(std::string("/repos/") + kRepo + "/contents/skills", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  server.Get("/assets/zarn.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  // The version in the path is matched but not used: each one gets the same script.
  server.Get(std::string("/raw/") + kRepo + R"(/v(.+)/scripts/install-skills.sh)",
             [&](const httplib::Request&, httplib::Response& res) {
               if (skills.empty()) {
                 res.status = 404;
                 return;
               }
               res.set_content(skills, "text/plain");
             });

  // bind_to_port returns a bool and bind_to_any_port a port or -1; this brings both to a port, or
  // -1 on failure.
  const int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::cerr << "zarn-release-server: cannot listen on 127.0.0.1" << (port > 0 ? ":" + std::to_string(port) : "") << "\n";
    return 1;
  }
  base = "http://127.0.0.1:" + std::to_string(bound);
  // Printed after binding, when the port is settled. endl flushes, without which a reader on a
  // pipe could wait for "ready" while the next call blocks.
  std::cout << "ZARN_API_URL=" << base << "\nZARN_RELEASE_API_URL=" << base << "\nZARN_UPDATE_REPO=" << kRepo
            << "\nZARN_RAW_URL=" << base << "/raw\nready" << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
