/*
 * Turns parameter values into TOML text by appending to one string, either as a whole document
 * with headers or as a single inline value. Documents recurse table by table, and both forms meet
 * in inline_value, which picks the overload for the stored type. An encoding error is only
 * recorded while writing goes on, and finish then returns either the text or that error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "params/toml_text.hpp"
#include "zarn/core/utf8.hpp"

namespace zarn::sdk {
namespace {

// Other keys are written in quotes. An empty key needs them to be visible at all, and a key such
// as a.b would otherwise read back as two nested keys.
bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (const char c : k) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class Writer {
 public:
  // strict: invalid UTF-8 is an error; otherwise its bytes are shown as \xNN (messages only).
  explicit Writer(bool strict) : strict_(strict) {}

  void document(const ParamTable& table) {
    std::vector<std::string_view> path;
    table_body(table, path);
  }

  void inline_value(const ParamValue& v) {
    std::visit([this](const auto& x) { scalar_or_container(x); }, v.storage());
  }

  // Callable only on an expiring writer, because it moves the text out.
  std::expected<std::string, std::string> finish() && {
    if (error_) return std::unexpected(*error_);
    return std::move(out_);
  }

 private:
  // Plain values need a pass of their own before the sub-tables: in TOML, a line after a [header]
  // belongs to that header's table, so a later plain value would land in the wrong one. For a = 1
  // and b.c.d = 2 this writes a = 1, then [b.c], then d = 2, with no [b]. The path holds views
  // into the table's keys, so the table must stay unchanged meanwhile.
  void table_body(const ParamTable& table, std::vector<std::string_view>& path) {
    for (const auto& [k, v] : table) {
      if (v.is_table()) continue;
      where_ = dotted(path, k);
      key(k);
      out_ += " = ";
      inline_value(v);
      out_ += '\n';
    }
    for (const auto& [k, v] : table) {
      const auto* sub = v.get_if<ParamTable>();
      if (sub == nullptr) continue;
      path.push_back(k);
      where_ = dotted(path, {});
      // A table holding only tables needs no header of its own: its sub-tables' headers define it.
      const bool has_plain = std::any_of(sub->begin(), sub->end(), [](const auto& e) { return !e.second.is_table(); });
      // An empty table has no content to imply it, so without its own header it would vanish from
      // the document.
      if (has_plain || sub->empty()) header(path);
      table_body(*sub, path);
      path.pop_back();
    }
  }

  void header(const std::vector<std::string_view>& path) {
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) out_ += '.';
      key(path[i]);
    }
    out_ += "]\n";
  }

  void key(std::string_view k) {
    if (is_bare_key(k)) {
      out_ += k;
    } else {
      string(k);
    }
  }

  void string(std::string_view s) {
    out_ += '"';
    while (!s.empty()) {
      const char c = s[0];
      const std::size_t len = core::utf8_sequence_length(s);
      // A length of 0 means that no valid sequence starts here. Only the first such place is kept
      // for the error. Dropping a single byte keeps the loop moving and lets it pick up the next
      // valid character.
      if (len == 0) {
        if (strict_ && !error_) error_ = fmt::format("text at '{}' is not valid UTF-8", where_);
        out_ += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
        s.remove_prefix(1);
        continue;
      }
      if (len > 1) {
        out_ += s.substr(0, len);
      } else {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\b': out_ += "\\b"; break;
          case '\t': out_ += "\\t"; break;
          case '\n': out_ += "\\n"; break;
          case '\f': out_ += "\\f"; break;
          case '\r': out_ += "\\r"; break;
          default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
              out_ += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
            } else {
              out_ += c;
            }
        }
      }
      s.remove_prefix(len);
    }
    out_ += '"';
  }

  void scalar_or_container(const std::string& s) { string(s); }
  void scalar_or_container(std::int64_t i) { out_ += std::to_string(i); }
  void scalar_or_container(bool b) { out_ += b ? "true" : "false"; }
  void scalar_or_container(double d) {
    // Handled before the digits, since the check for a fraction at the end would turn these words
    // into nan.0 or inf.0.
    if (std::isnan(d)) {
      out_ += "nan";
      return;
    }
    if (std::isinf(d)) {
      out_ += d < 0 ? "-inf" : "inf";
      return;
    }
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out_ += text;
    // TOML tells floats from integers by a fraction or an exponent.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }
  void scalar_or_container(const ParamDateTime& t) {
    if (t.date) out_ += fmt::format("{:04}-{:02}-{:02}", t.date->year, t.date->month, t.date->day);
    if (t.date && t.time) out_ += 'T';
    if (t.time) {
      out_ += fmt::format("{:02}:{:02}:{:02}", t.time->hour, t.time->minute, t.time->second);
      if (t.time->nanosecond != 0) {
        // Padded to nine digits before the trailing zeros go, so 50000000 ns becomes 050000000 and
        // then .05. The loop ends because the value is not zero.
        std::string frac = fmt::format("{:09}", t.time->nanosecond);
        while (frac.back() == '0') frac.pop_back();
        out_ += '.' + frac;
      }
    }
    if (t.offset_minutes) {
      const int off = *t.offset_minutes;
      if (off == 0) {
        out_ += 'Z';
      } else {
        // The sign is split off first so that the division and remainder work on a positive
        // number: -90 gives -01:30.
        const int a = off < 0 ? -off : off;
        out_ += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 60, a % 60);
      }
    }
  }
  void scalar_or_container(const ParamArray& a) {
    out_ += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_ += ", ";
      inline_value(a[i]);
    }
    out_ += ']';
  }
  void scalar_or_container(const ParamTable& t) {
    if (t.empty()) {
      out_ += "{}";
      return;
    }
    out_ += "{ ";
    bool first = true;
    for (const auto& [k, v] : t) {
      if (!first) out_ += ", ";
      first = false;
      key(k);
      out_ += " = ";
      inline_value(v);
    }
    out_ += " }";
  }

  // The dotted key being written, for the error text.
  static std::string dotted(const std::vector<std::string_view>& path, std::string_view last) {
    std::string out;
    for (const auto p : path) out.append(p).append(".");
    // With no last part, the path's trailing dot is removed, so the parts a and b give a.b.
    if (last.empty() && !out.empty()) out.pop_back();
    return out.append(last);
  }

  bool strict_;
  std::string where_;
  std::string out_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<std::string, std::string> write_toml_document(const ParamTable& table) {
  Writer w(true);
  w.document(table);
  return std::move(w).finish();
}

std::string to_inline_toml(const ParamValue& value) {
  Writer w(false);
  w.inline_value(value);
  // Without strict no error is ever recorded, so the result holds a value and can be dereferenced
  // unchecked.
  return *std::move(w).finish();
}

}  // namespace zarn::sdk
