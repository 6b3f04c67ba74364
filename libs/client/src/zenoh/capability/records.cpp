/*
 * Converts the capability records to JSON text and back. The write_json overloads stream a record
 * through one TextWriter, while the read functions parse the text and pull members out by key
 * through Fields. All Fields objects of one document share a single error slot: once it is filled,
 * later reads do nothing, so the readers run straight through and read_document looks at the slot
 * once at the end. Error texts name the place in the document, such as "nodes[3].path".
 */
#include "zarn/client/zenoh/capability/records.hpp"

#include <limits>
#include <utility>

#include "zarn/client/discovery/discover_reply.hpp"
#include "zarn/core/json/text.hpp"
#include "zarn/core/utf8.hpp"

namespace zarn::client::zenoh {
namespace {

using core::json::JsonError;
using core::json::TextWriter;
using core::json::Value;

// ---- writing ----

void text(TextWriter& w, std::string_view s) {
  // Valid UTF-8 is written as it is; anything else goes through a lossy copy, so such a string
  // does not read back byte for byte.
  if (core::is_utf8(s)) {
    w.string(s);
    return;
  }
  w.string(utf8_lossy({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
}

void number(TextWriter& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.unsigned_integer(v);
}

// An array of objects under `key`; `members` writes the members of one.
template <class T, class Members>
void objects(TextWriter& w, std::string_view key, const std::vector<T>& items, Members members) {
  // The key and the brackets are written even for an empty vector; a caller that wants the key
  // left out tests for that itself. `members` may call objects again on the same writer, as the
  // node type page does for its resources.
  w.key(key);
  w.begin_array();
  for (const T& item : items) {
    w.element();
    w.begin_object();
    members(item);
    w.end_object();
  }
  w.end_array();
}

// The members of one entry (the caller opens and closes its object).
void write_entry(TextWriter& w, const ZenohCapabilityEntry& e) {
  w.key("path");
  text(w, e.path);
  number(w, "schema_id", e.schema_id);
  const std::pair<std::string_view, bool> flags[] = {{"can_get", e.can_get},   {"can_set", e.can_set},
                                                     {"can_sub", e.can_sub},   {"can_pub", e.can_pub},
                                                     {"can_exec", e.can_exec}, {"internal", e.internal}};
  for (const auto& [key, on] : flags) {
    w.key(key);
    w.boolean(on);
  }
  w.key("serde_format");
  text(w, e.serde_format);
  w.key("json_schema");
  // The key is there in either case: a missing schema is written as null, which Fields::any reads
  // back as none.
  if (e.json_schema) {
    core::json::write_value(w, *e.json_schema);
  } else {
    w.null();
  }
}

// The keys of a page's head, in the JSON order (the postcard form has the count first).
void write_page_head(TextWriter& w, std::uint8_t current_index, std::uint8_t total_count) {
  number(w, "current_index", current_index);
  number(w, "total_count", total_count);
}

// ---- reading ----

std::string_view kind_of(const Value& v) {
  // An object is what remains once the other kinds are ruled out.
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

// The members of one JSON object, read by key; the first failure is kept and names where it happened.
class Fields {
 public:
  Fields(const Value& v, std::string where, std::optional<JsonError>& error)
      : where_(std::move(where)), error_(error) {
    // A value that is not an object leaves object_ null and fills the error slot, so the reads
    // that follow find nothing and need no check of their own.
    if (v.is_object()) {
      object_ = &v.as_object();
    } else {
      fail("invalid type: " + std::string(kind_of(v)) + ", expected a map");
    }
  }

  template <class T>
  void unsigned_number(std::string_view key, T& out, bool required = false) {
    // An absent member that is not required leaves `out` as the caller had it, so the record's
    // default stands.
    const Value* v = member(key, required);
    if (!v) return;
    const std::string_view type = width_name<T>();
    if (!v->is_number()) return fail_key(key, "invalid type: " + std::string(kind_of(*v)) + ", expected " + std::string(type));
    const std::string& digits = v->as_number().text;
    // The number is judged by its text, so "1.0" and "1e3" are refused although their values are
    // whole.
    if (digits.find_first_of(".eE") != std::string::npos) {
      return fail_key(key, "invalid type: floating point `" + digits + "`, expected " + std::string(type));
    }
    std::uint64_t value = 0;
    // A leading minus is refused whatever follows, "-0" included.
    bool fits = !digits.empty() && digits[0] != '-';
    for (char c : digits) {
      if (!fits) break;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests the room before the digit is added, so the result cannot pass the maximum of T. For
      // u8 and "255", 25 <= (255 - 5) / 10 = 25 holds; for "256", 25 <= (255 - 6) / 10 = 24 does
      // not, and the number is refused.
      fits = value <= (std::numeric_limits<T>::max() - d) / 10;
      value = value * 10 + d;
    }
    if (!fits) return fail_key(key, "invalid value: integer `" + digits + "`, expected " + std::string(type));
    out = static_cast<T>(value);
  }

  // A null is an error here, as it is for numbers, strings and lists; only `any` takes it as none.
  void boolean(std::string_view key, bool& out) {
    const Value* v = member(key, false);
    if (!v) return;
    if (!v->is_bool()) return fail_key(key, "invalid type: " + std::string(kind_of(*v)) + ", expected a boolean");
    out = v->as_bool();
  }

  void string(std::string_view key, std::string& out, bool required = false) {
    const Value* v = member(key, required);
    if (!v) return;
    if (!v->is_string()) return fail_key(key, "invalid type: " + std::string(kind_of(*v)) + ", expected a string");
    out = v->as_string();
  }

  // Any value; null reads as none.
  void any(std::string_view key, std::optional<Value>& out) {
    const Value* v = member(key, false);
    if (v && !v->is_null()) out = *v;
  }

  // Each element of an array, with where it stands ("nodes[3]").
  template <class E, class Read>
  void list(std::string_view key, std::vector<E>& out, Read read) {
    const Value* v = member(key, false);
    if (!v) return;
    if (!v->is_array()) return fail_key(key, "invalid type: " + std::string(kind_of(*v)) + ", expected a sequence");
    const auto& items = v->as_array();
    // The elements are made first and then filled in place. After an error the rest stay at their
    // defaults, which nobody sees because read_document then drops the record.
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size() && !error_; ++i) {
      read(items[i], path_of(key) + "[" + std::to_string(i) + "]", out[i]);
    }
  }

  // Looks only at whether the key is there, whatever its value; false as well when the value was
  // not an object.
  bool has(std::string_view key) const { return object_ && object_->contains(key); }

 private:
  template <class T>
  static constexpr std::string_view width_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else return "u64";
  }

  const Value* member(std::string_view key, bool required) {
    // The gate behind the shared slot: after the first error, or without an object, no member is
    // found and nothing more is reported, not even a missing required field.
    if (error_ || !object_) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end()) {
      if (required) fail("missing field `" + std::string(key) + "`");
      return nullptr;
    }
    // Points into the parsed document, which read_document keeps until its reads are over.
    return &it->second;
  }
  std::string path_of(std::string_view key) const {
    // At "resources[2]" the key "path" gives "resources[2].path"; at the top, where where_ is
    // empty, it gives just "path".
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }
  void fail(std::string message) {
    if (error_) return;
    // A missing field is reported at the object that lacks it, whereas fail_key names the member
    // itself.
    if (!where_.empty()) message += " at `" + where_ + "`";
    error_ = JsonError{std::move(message)};
  }
  void fail_key(std::string_view key, std::string message) {
    if (!error_) error_ = JsonError{message + " at `" + path_of(key) + "`"};
  }

  // Null when the value was not an object.
  const core::json::Object* object_ = nullptr;
  std::string where_;
  // A reference, so an error found deep in a nested list also stops the readers of the objects
  // around it. The slot must outlive this object.
  std::optional<JsonError>& error_;
};

// Only the path is required; every other member may be absent.
void read_entry(const Value& v, std::string where, ZenohCapabilityEntry& e, std::optional<JsonError>& error) {
  Fields f(v, std::move(where), error);
  f.string("path", e.path, true);
  f.unsigned_number("schema_id", e.schema_id);
  f.boolean("can_get", e.can_get);
  f.boolean("can_set", e.can_set);
  f.boolean("can_sub", e.can_sub);
  f.boolean("can_pub", e.can_pub);
  f.boolean("can_exec", e.can_exec);
  f.boolean("internal", e.internal);
  // "encoding" is read only when "serde_format" is absent. With both present it is ignored, and an
  // error names the key that was chosen.
  f.string(f.has("serde_format") ? "serde_format" : "encoding", e.serde_format);
  f.any("json_schema", e.json_schema);
}

void read_resource_info(const Value& v, std::string where, ZenohResourceInfo& r, std::optional<JsonError>& error) {
  Fields f(v, std::move(where), error);
  f.unsigned_number("resource_id", r.resource_id, true);
  f.string("path", r.path, true);
  f.unsigned_number("access", r.access);
  f.unsigned_number("schema_id", r.schema_id);
  // Takes any value that fits the field; the limit on the levels is applied later, in
  // descriptor_of.
  f.unsigned_number("default_priority", r.default_priority);
  f.boolean("internal", r.internal);
}

// Parses the text and reads the document's top object with `read`.
template <class Record, class Read>
std::expected<Record, JsonError> read_document(std::string_view json, Read read) {
  // A text that does not parse returns here with the parser's own error, before any member is
  // read.
  auto value = core::json::parse(json, {.unique_keys = true});
  if (!value) return std::unexpected(std::move(value.error()));
  std::optional<JsonError> error;
  Record out;
  // The empty place marks the top object, so its members are named without a prefix.
  Fields f(*value, {}, error);
  read(f, out, error);
  // A record with an error is never handed out half filled.
  if (error) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace

std::string write_json(const ZenohCapabilityResponse& r) {
  std::string out;
  out.reserve(128);
  TextWriter w(out);
  w.begin_object();
  number(w, "device_id", r.device_id);
  w.key("firmware_version");
  text(w, r.firmware_version);
  w.key("serial_number");
  text(w, r.serial_number);
  if (r.uptime_s) number(w, "uptime_s", *r.uptime_s);
  // Left out when unset, not written as 0: the reader takes the mere presence of a flag as a sign
  // that there are pages to fetch.
  if (r.flag) number(w, "flag", *r.flag);
  if (!r.resources.empty()) objects(w, "resources", r.resources, [&](const ZenohCapabilityEntry& e) { write_entry(w, e); });
  // Empty lists are left out here and read back as empty, unlike in the page forms, which write
  // theirs in any case.
  if (!r.nodes.empty()) {
    objects(w, "nodes", r.nodes, [&](const ZenohNodeEntry& n) {
      w.key("path");
      text(w, n.path);
    });
  }
  w.end_object();
  return out;
}

std::string write_json(const ZenohNodeTypePage& p) {
  std::string out;
  TextWriter w(out);
  w.begin_object();
  write_page_head(w, p.current_index, p.total_count);
  objects(w, "node_types", p.node_types, [&](const ZenohNodeTypeEntry& t) {
    number(w, "type_id", t.type_id);
    // Runs inside the open object of the node type, so its resources are nested there.
    objects(w, "resources", t.resources, [&](const ZenohResourceInfo& r) {
      number(w, "resource_id", r.resource_id);
      w.key("path");
      text(w, r.path);
      number(w, "access", r.access);
      number(w, "schema_id", r.schema_id);
      number(w, "default_priority", r.default_priority);
      w.key("internal");
      w.boolean(r.internal);
    });
  });
  w.end_object();
  return out;
}

std::string write_json(const ZenohNodeListPage& p) {
  std::string out;
  TextWriter w(out);
  w.begin_object();
  write_page_head(w, p.current_index, p.total_count);
  objects(w, "nodes", p.nodes, [&](const ZenohNodeInfo& n) {
    number(w, "node_id", n.node_id);
    number(w, "type_id", n.type_id);
    w.key("path");
    text(w, n.path);
  });
  w.end_object();
  return out;
}

std::expected<ZenohCapabilityResponse, JsonError> read_capability_response(std::string_view json) {
  return read_document<ZenohCapabilityResponse>(json, [](Fields& f, ZenohCapabilityResponse& r, auto& error) {
    f.unsigned_number("device_id", r.device_id);
    f.string("firmware_version", r.firmware_version);
    f.string("serial_number", r.serial_number);
    // emplace makes the optional set, so it may run only when the key exists; otherwise an absent
    // uptime would read as a present one. The same holds for the flag.
    if (f.has("uptime_s")) f.unsigned_number("uptime_s", r.uptime_s.emplace());
    if (f.has("flag")) f.unsigned_number("flag", r.flag.emplace());
    f.list("resources", r.resources,
           [&](const Value& v, std::string where, ZenohCapabilityEntry& e) { read_entry(v, std::move(where), e, error); });
    f.list("nodes", r.nodes, [&](const Value& v, std::string where, ZenohNodeEntry& n) {
      Fields(v, std::move(where), error).string("path", n.path, true);
    });
  });
}

std::expected<ZenohNodeTypePage, JsonError> read_node_type_page(std::string_view json) {
  return read_document<ZenohNodeTypePage>(json, [](Fields& f, ZenohNodeTypePage& p, auto& error) {
    f.unsigned_number("current_index", p.current_index);
    f.unsigned_number("total_count", p.total_count);
    f.list("node_types", p.node_types, [&](const Value& v, std::string where, ZenohNodeTypeEntry& t) {
      Fields entry(v, where, error);
      entry.unsigned_number("type_id", t.type_id, true);
      // The nested places build on the outer one, so a bad member is reported as, say,
      // "node_types[1].resources[0].path".
      entry.list("resources", t.resources, [&](const Value& rv, std::string rwhere, ZenohResourceInfo& r) {
        read_resource_info(rv, std::move(rwhere), r, error);
      });
    });
  });
}

// The head's members may be absent, but a node that lacks any of its three members fails the whole
// page.
std::expected<ZenohNodeListPage, JsonError> read_node_list_page(std::string_view json) {
  return read_document<ZenohNodeListPage>(json, [](Fields& f, ZenohNodeListPage& p, auto& error) {
    f.unsigned_number("current_index", p.current_index);
    f.unsigned_number("total_count", p.total_count);
    f.list("nodes", p.nodes, [&](const Value& v, std::string where, ZenohNodeInfo& n) {
      Fields node(v, std::move(where), error);
      node.unsigned_number("node_id", n.node_id, true);
      node.unsigned_number("type_id", n.type_id, true);
      node.string("path", n.path, true);
    });
  });
}

}  // namespace zarn::client::zenoh
