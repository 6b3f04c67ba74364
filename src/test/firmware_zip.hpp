#pragma once
// Firmware packages for the tests, built with libzip, and a private directory that goes away with the test.

#include <stdlib.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "infra/sha256.hpp"

namespace zarn::cli::test {

class TempDir {
 public:
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "zarn-fw-test-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A zip of the entries in this order; false when libzip refuses.
inline bool write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      return false;
    }
  }
  return zip_close(archive) == 0;
}

inline std::string manifest_json(std::string_view version, std::string_view digest,
                                 std::string_view algorithm = "sha256") {
  return R"({"version":")" + std::string(version) + R"(","device_type":"ZH2-R","digest":{"value":")" +
         std::string(digest) + R"(","algorithm":")" + std::string(algorithm) + R"("}})";
}

// An official package: firmware.bin and a manifest with the image's digest.
inline ZipEntries package_entries(const std::string& image, std::string_view version = "1.2.0") {
  return {{"firmware.bin", image}, {"manifest.json", manifest_json(version, infra::sha256_hex(image))}};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `unzip -l` lists the archive (an outside reader agrees it is a zip).
inline bool unzip_lists(const std::filesystem::path& path) {
  const std::string command = "unzip -l '" + path.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace zarn::cli::test
