#include "infra/bundle_entries.hpp"

#include <algorithm>
#include <iterator>
#include <thread>

namespace zarn::cli::infra {

std::string relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return {};
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  std::string text = rest.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void push_device_failure(std::vector<std::string>& failures, std::string_view label, std::string_view error) {
  failures.push_back("device " + std::string(label) + ": " + std::string(error));
}

void append_failures(std::vector<std::string>& from, std::vector<std::string>& to) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace zarn::cli::infra
