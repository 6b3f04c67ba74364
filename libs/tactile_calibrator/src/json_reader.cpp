/*
 * Parses JSON through a callback that keeps one frame per open object or array with the keys seen
 * so far, because the resulting value alone no longer shows that a key was repeated.
 */
#include "json_reader.hpp"

#include <set>

namespace zarn::tactile_calibrator::detail {

std::string json_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::expected<JsonDocument, std::string> parse_json(std::string_view text) {
  struct Frame {
    bool is_object = false;
    std::set<std::string> keys;
    std::string current_key;
  };
  std::vector<Frame> stack;
  std::vector<DuplicateKey> duplicates;

  auto path_of_top = [&] {
    std::vector<std::string> path;
    // Leaves out the top frame: for {"a":[{"b":1,"b":2}]} the path is "a", "[]" and the repeated
    // key is "b".
    for (std::size_t i = 0; i + 1 < stack.size(); ++i) path.push_back(stack[i].is_object ? stack[i].current_key : "[]");
    return path;
  };
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: stack.push_back(Frame{true, {}, {}}); break;
      case E::array_start: stack.push_back(Frame{false, {}, {}}); break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        Frame& top = stack.back();
        top.current_key = parsed.get<std::string>();
        // insert reports false for a key already seen, so a key given three times is recorded
        // twice.
        if (!top.keys.insert(top.current_key).second) duplicates.push_back({path_of_top(), top.current_key});
        break;
      }
      case E::value: break;
    }
    // Returning false would drop the element from the parsed value.
    return true;
  };

  try {
    JsonDocument doc;
    doc.value = nlohmann::json::parse(text.begin(), text.end(), callback);
    doc.duplicates = std::move(duplicates);
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_error_text(e));
  }
}

}  // namespace zarn::tactile_calibrator::detail
