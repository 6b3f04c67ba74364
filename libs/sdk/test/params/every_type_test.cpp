// Every type of the list as a parameter value: its u64 fields at any depth against the TOML integer bound, and a
// sample of each through the store's TOML text and back, as an outside TOML reader (tomllib) sees the file too.
// The per-type code is kept to two small functions (every_type_cases.cpp, compiled in parts of the list): the
// sweeps themselves run over descriptors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

#include "params/every_type_cases.hpp"
#include "params/support.hpp"

namespace zarn::sdk {
namespace every_type_test {  // its own names in the unity unit it shares
namespace {

namespace json = core::json;
namespace schemas = core::schemas;
using schemas::Kind;
using schemas::TypeDescriptor;

// A value of the described type in JSON form with something in every field: one element per list, small
// integers that fit every width, an f32 that is not exact in binary.
json::Value sample(const TypeDescriptor& t, int& n) {
  switch (t.kind) {
    case Kind::F32:
    case Kind::F64: return json::Value::number(std::to_string(++n) + ".1");
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64: return json::Value::number("-" + std::to_string(++n % 100));
    case Kind::Bool: return json::Value(true);
    case Kind::String: return json::Value("text " + std::to_string(++n));
    case Kind::List: return json::Value(json::Array{sample(*t.element, n)});
    case Kind::Array: {
      json::Array a;
      for (std::size_t i = 0; i < t.length; ++i) a.push_back(sample(*t.element, n));
      return json::Value(std::move(a));
    }
    case Kind::Optional: return sample(*t.element, n);
    case Kind::Record: {
      json::Object o;
      for (const auto& f : t.fields) o.emplace(std::string(f.key), sample(*f.type, n));
      return json::Value(std::move(o));
    }
    case Kind::Enum: return json::Value(std::string(t.variants.back().name));
    default: return json::Value::number(std::to_string(++n % 100 + 1));
  }
}

// The u64 places of a sample (inside lists, their one element).
void u64_places(const TypeDescriptor& t, json::Value& v, std::vector<json::Value*>& out) {
  switch (t.kind) {
    case Kind::U64: out.push_back(&v); break;
    case Kind::List:
    case Kind::Array:
      for (auto& e : v.as_array()) u64_places(*t.element, e, out);
      break;
    case Kind::Optional: u64_places(*t.element, v, out); break;
    case Kind::Record:
      for (const auto& f : t.fields) u64_places(*f.type, v.as_object().at(std::string(f.key)), out);
      break;
    default: break;
  }
}

}  // namespace
}  // namespace every_type_test

namespace test {
namespace every_type_test {  // its own names in the unity unit it shares
namespace {
std::vector<TypeCase>& gathered() {
  static std::vector<TypeCase> cases;
  return cases;
}
std::size_t list_size = 0;
}  // namespace
}  // namespace every_type_test

void add_type_cases(std::vector<TypeCase> cases, std::size_t size) {
  auto& all = every_type_test::gathered();
  all.insert(all.end(), cases.begin(), cases.end());
  every_type_test::list_size = size;
}

const std::vector<TypeCase>& every_type() {
  static const std::vector<TypeCase> cases = [] {
    std::vector<TypeCase> out = every_type_test::gathered();
    std::sort(out.begin(), out.end(), [](const TypeCase& a, const TypeCase& b) { return a.index < b.index; });
    // The parts together gave every type of the list once.
    EXPECT_EQ(out.size(), every_type_test::list_size);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].index, i);
    return out;
  }();
  return cases;
}
}  // namespace test

namespace every_type_test {  // its own names in the unity unit it shares
namespace {

using test::every_type;
using test::TypeCase;

TEST(ParamValueWrite, EveryU64AtAnyDepthIsBoundedByTheLargestTomlInteger) {
  std::vector<std::string> with_u64;
  for (const TypeCase& c : every_type()) {
    const TypeDescriptor& t = *c.type;
    int n = 0;
    json::Value v = sample(t, n);
    std::vector<json::Value*> places;
    u64_places(t, v, places);
    if (places.empty()) continue;
    with_u64.push_back(std::string(t.name));
    for (json::Value* place : places) {
      *place = json::Value::number("9223372036854775807");
      const auto largest = c.store(v);
      ASSERT_TRUE(largest) << t.qualified_name << ": " << largest.error();
      *place = json::Value::number("9223372036854775808");
      const auto beyond = c.store(v);
      ASSERT_FALSE(beyond) << t.qualified_name;
      EXPECT_EQ(beyond.error(), "u64 value was too large") << t.qualified_name;
      *place = json::Value::number("1");
    }
  }
  for (const std::string_view name : {"u64", "DeviceLog", "FrameTransforms", "TactileFrame", "HmsErrorHistory",
                                      "TactileGloveDiagnostics", "FrameHeader"}) {
    EXPECT_NE(std::find(with_u64.begin(), with_u64.end(), name), with_u64.end()) << name;
  }
  for (const std::string_view name : {"VofaEntry10", "MitParams", "u32"}) {
    EXPECT_EQ(std::find(with_u64.begin(), with_u64.end(), name), with_u64.end()) << name;
  }
}

// Every leaf of a parameter table in the line form of toml_leaves.py.
void leaves(const std::string& path, const ParamValue& v, std::string& out) {
  const auto hex = [](const auto& bytes) {
    std::string s;
    for (const auto b : bytes) s += fmt::format("{:02x}", static_cast<unsigned char>(b));
    return s;
  };
  if (const auto* t = v.get_if<ParamTable>()) {
    if (t->empty()) out += path + "\ttable\t0\n";
    for (const auto& [k, e] : *t) leaves(path + "/" + k, e, out);
  } else if (const auto* a = v.get_if<ParamArray>()) {
    out += path + "\tarray\t" + std::to_string(a->size()) + "\n";
    for (std::size_t i = 0; i < a->size(); ++i) leaves(path + "[" + std::to_string(i) + "]", (*a)[i], out);
  } else if (const auto* b = v.get_if<bool>()) {
    out += path + "\tbool\t" + (*b ? "true" : "false") + "\n";
  } else if (const auto* i = v.get_if<std::int64_t>()) {
    out += path + "\tint\t" + std::to_string(*i) + "\n";
  } else if (const auto* d = v.get_if<double>()) {
    const auto bits = std::bit_cast<std::array<unsigned char, 8>>(*d);
    out += path + "\tfloat\t" + hex(bits) + "\n";
  } else if (const auto* s = v.get_if<std::string>()) {
    out += path + "\tstr\t" + hex(*s) + "\n";
  }
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class EveryType : public test::HomeTest {};

TEST_F(EveryType, RoundTripsThroughTheParamFileAndAnOutsideReaderAgrees) {
  ParamTable file;
  struct Entry {
    std::string key;
    const TypeCase* c;
    std::vector<std::uint8_t> postcard;
  };
  std::vector<Entry> entries;
  for (const TypeCase& c : every_type()) {
    int n = 0;
    auto stored = c.store(sample(*c.type, n));
    ASSERT_TRUE(stored) << c.type->qualified_name << ": " << stored.error();
    // Types of one name (the two quaternions) each get a key of their own.
    entries.push_back({fmt::format("{:03} {}", entries.size(), c.type->qualified_name), &c, stored->postcard});
    file.emplace(entries.back().key, std::move(stored->value));
  }
  const auto text = write_toml_document(file);
  ASSERT_TRUE(text) << text.error();
  const ParamTable back = test::parse_or_fail(*text);
  for (const auto& e : entries) {
    const auto read = e.c->read_back(back.at(e.key));
    ASSERT_TRUE(read) << e.key << ": " << read.error();
    EXPECT_EQ(*read, e.postcard) << e.key;
  }

  const auto path = home_.path() / "typed_values.toml";
  test::write_text(path, *text);
  std::string ours;
  leaves("", ParamValue(file), ours);
  const std::string theirs =
      run(std::string(ZARN_PYTHON3) + " " + ZARN_TOML_LEAVES + " '" + path.string() + "'");
  EXPECT_EQ(theirs, ours);
}

}  // namespace
}  // namespace every_type_test
}  // namespace zarn::sdk
