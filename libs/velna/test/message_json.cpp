/*
 * Writes decoded messages as JSON text that can be compared character for character.
 * messages_json() gives each message its kind's own fields followed by its components, and
 * values() turns a component's bytes into numbers or strings by element type. Keys keep the order
 * in which they are inserted, so reordering the assignments changes the output.
 */
#include "message_json.hpp"

#include <cmath>
#include <zarn/nlohmann_json.hpp>

namespace zarn::velna::test {

namespace {

using Json = nlohmann::ordered_json;

// JSON has no NaN, so it becomes null.
Json number(double v) { return std::isnan(v) ? Json(nullptr) : Json(v); }

Json values(const Component& c) {
  Json out = Json::array();
  switch (c.type) {
    case ElementType::U8:
      for (auto v : c.values<std::uint8_t>()) out.push_back(v);
      break;
    case ElementType::Bool:
      for (auto v : c.bytes) out.push_back(v);  // one byte 0 or 1 each
      break;
    case ElementType::U16:
      for (auto v : c.values<std::uint16_t>()) out.push_back(v);
      break;
    case ElementType::U32:
      for (auto v : c.values<std::uint32_t>()) out.push_back(v);
      break;
    case ElementType::U64:
      // 64-bit integers go out as strings because a JavaScript number is exact only up to 2^53.
      for (auto v : c.values<std::uint64_t>()) out.push_back(std::to_string(v));
      break;
    case ElementType::I64:
      for (auto v : c.values<std::int64_t>()) out.push_back(std::to_string(v));
      break;
    case ElementType::F32:
      // Widening to double is exact but shows the float's real value: 0.1f prints as
      // 0.10000000149011612.
      for (auto v : c.values<float>()) out.push_back(number(static_cast<double>(v)));
      break;
    case ElementType::F64:
      for (auto v : c.values<double>()) out.push_back(number(v));
      break;
    // Texts have no numeric values; messages_json() writes them under "texts" and does not call
    // this for them.
    case ElementType::Text:
      break;
  }
  return out;
}

}  // namespace

std::string messages_json(const std::vector<Message>& messages) {
  Json all = Json::array();
  for (const auto& m : messages) {
    Json j;
    j["kind"] = std::string(to_string(m.kind));
    j["sent_us"] = m.sent_us;
    switch (m.kind) {
      case MessageKind::Recording:
        j["application_id"] = m.application_id;
        j["recording_id"] = m.recording_id;
        break;
      case MessageKind::Data:
        j["entity"] = m.entity_path;
        j["static"] = m.is_static;
        j["times"] = Json::array();
        for (const auto& t : m.times) j["times"].push_back({{"timeline", t.timeline}, {"type", std::string(to_string(t.kind))}, {"ns", std::to_string(t.value)}});
        break;
      case MessageKind::Chunk:
        j["entity"] = m.entity_path;
        j["rows"] = m.rows;
        // A chunk without a time column gets no "time_column" key at all, rather than a null.
        if (m.time_column) {
          Json v = Json::array();
          for (auto t : m.time_column->values) v.push_back(std::to_string(t));
          j["time_column"] = {{"timeline", m.time_column->timeline}, {"type", std::string(to_string(m.time_column->kind))}, {"values", v}};
        }
        break;
      case MessageKind::Layout:
        j["entity"] = m.entity_path;
        j["layout"] = m.layout_id;
        break;
      case MessageKind::Activate:
        j["layout"] = m.layout_id;
        j["active"] = m.make_active;
        j["default"] = m.make_default;
        break;
    }
    j["components"] = Json::array();
    for (const auto& c : m.components) {
      Json cj = {{"name", c.name}, {"type", std::string(to_string(c.type))}, {"shape", c.shape}};
      if (c.type == ElementType::Text) cj["texts"] = c.texts;
      else cj["values"] = values(c);
      j["components"].push_back(cj);
    }
    all.push_back(j);
  }
  // One space of indent puts each value on its own line, so a changed value shows up as a small
  // difference.
  return all.dump(1) + "\n";
}

}  // namespace zarn::velna::test
