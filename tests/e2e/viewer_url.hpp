#pragma once
// The viewer's live stream address in a `zarn viz` start-up report: the page's "url" parameter,
// "velna+http://..." percent-encoded, as plain http (empty when the page names none).

#include <string>
#include <zarn/nlohmann_json.hpp>

namespace zarn::e2e {

inline std::string viewer_data_url(const nlohmann::ordered_json& report) {
  const std::string page = report["viewer"]["url"];
  const auto at = page.find("url=");
  if (at == std::string::npos) return {};
  const std::string encoded = page.substr(at + 4);
  std::string data;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      data += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      data += encoded[i];
    }
  }
  const std::string scheme = "velna+http://";
  if (!data.starts_with(scheme)) return {};
  return "http://" + data.substr(scheme.size());
}

}  // namespace zarn::e2e
