// Every record's keys and kinds in declaration order, against a table written from the records' field tables
// (test/golden/record_fields.txt): the schema types through the type list, and the front end's own records. A
// swapped, misspelt or retyped field reads back through its own declaration unharmed, so only this catches it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "report/upgrade.hpp"
#include "viz/tactile/raw_format.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::cli {
namespace record_fields_test {  // its own names in the unity unit it shares
namespace {

namespace schemas = core::schemas;
using schemas::Kind;
using schemas::TypeDescriptor;

// The table's notation: u8 ... f64, bool, string, json, list<K>, [K;N], opt<K>, or a record's name.
std::string kind_text(const TypeDescriptor& d) {
  switch (d.kind) {
    case Kind::String: return "string";
    case Kind::Json: return "json";
    case Kind::List: return "list<" + kind_text(*d.element) + ">";
    case Kind::Array: return "[" + kind_text(*d.element) + ";" + std::to_string(d.length) + "]";
    case Kind::Optional: return "opt<" + kind_text(*d.element) + ">";
    case Kind::Record:
    case Kind::Enum: return d.schema_name;  // Quaternion_for_float and _for_double are the two quaternions
    default: return std::string(d.name);
  }
}

std::string fields_text(const TypeDescriptor& d) {
  std::string out;
  for (const auto& f : d.fields) out += (out.empty() ? "" : " ") + std::string(f.key) + ":" + kind_text(*f.type);
  return out;
}

std::map<std::string, std::string> read_table() {
  std::map<std::string, std::string> table;
  std::ifstream in(std::string(ZARN_CLI_GOLDEN_DIR) + "/record_fields.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) continue;
    EXPECT_TRUE(table.emplace(line.substr(0, colon), line.substr(colon + 2)).second) << "listed twice: " << line;
  }
  return table;
}

TEST(RecordFields, EveryDeclarationMatchesTheTable) {
  const auto table = read_table();
  ASSERT_FALSE(table.empty());
  std::set<std::string> checked;
  const auto check = [&](const TypeDescriptor& d) {
    if (d.kind != Kind::Record) return;
    const std::string name = kind_text(d);
    checked.insert(name);
    const auto it = table.find(name);
    if (it == table.end()) {
      ADD_FAILURE() << "not in the table: " << name << ": " << fields_text(d);
      return;
    }
    EXPECT_EQ(fields_text(d), it->second) << name;
  };
  schemas::for_each_schema_type([&]<class T>(std::type_identity<T>) { check(schemas::Codec<T>::descriptor()); });
  check(schemas::Codec<viz::RawFormat>::descriptor());
  check(schemas::Codec<viz::RawField>::descriptor());
  check(schemas::Codec<report::FirmwareInfo>::descriptor());
  check(schemas::Codec<report::Manifest>::descriptor());
  check(schemas::Codec<report::ManifestDigest>::descriptor());
  check(schemas::Codec<report::Latest>::descriptor());
  for (const auto& [name, fields] : table) EXPECT_TRUE(checked.contains(name)) << "no declaration: " << name;
}

}  // namespace
}  // namespace record_fields_test
}  // namespace zarn::cli
