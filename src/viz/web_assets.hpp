#pragma once
// The viewer page's files, embedded in zarn by the build (web/viewer/build.mjs writes the source).

#include <span>
#include <string_view>

namespace zarn::cli::viz {

struct EmbeddedFile {
  std::string_view name;  // "wrapper.html", "index.html", "velna_viewer.js", ...
  std::span<const unsigned char> bytes;
};

std::span<const EmbeddedFile> embedded_viewer_files();
// The page's version, as the wrapper page stores it: the project's version and the bundle's digest.
std::string_view embedded_viewer_version();

}  // namespace zarn::cli::viz
