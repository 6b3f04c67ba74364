// JSON-Schema documents: generator shapes, the inlining pass, the registry and the reviewed
// documents of every schema id.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zarn/core/schemas/codec_impl.hpp"
#include "test_schemas.hpp"
#include "zarn/core/schemas/json_schema.hpp"
#include "zarn/core/schemas/registry.hpp"
#include "zarn/core/schemas/schema_registry.hpp"

namespace zarn::core::schemas::testing {

// The shape of the frame of schema id 260, declared here so that its document is checked whatever
// families the build holds.
struct EmfRawDataShape {
  FrameHeader header;
  std::vector<float> data;
};

// A nested record used twice, and an enumeration and a record reached through documented fields.
struct Tagged {
  FrameHeader first;
  FrameHeader second;
  Mode mode = Mode::Idle;
  Quaternion_for_float rotation;
};

}  // namespace zarn::core::schemas::testing

namespace zarn::core::schemas {

// A specialization must be declared before anything would instantiate the primary template for the
// type, so these come ahead of the instantiations and the tests. The name is "EmfRawData", not the
// struct's own, because it becomes the document's title and must match the frame of id 260.
template <>
struct Schema<testing::EmfRawDataShape> {
  static constexpr TypeInfo info{.name = "EmfRawData", .module = "emf_raw_data"};
  static constexpr auto fields = FieldList{
      field("header", &testing::EmfRawDataShape::header),
      field("data", &testing::EmfRawDataShape::data),
  };
};

// Only `mode` has a description on the field; `first`, `second` and `rotation` have none. That
// difference decides whether a field's reference is wrapped in "allOf".
template <>
struct Schema<testing::Tagged> {
  static constexpr TypeInfo info{.name = "Tagged", .module = "tagged", .description = "Two headers."};
  static constexpr auto fields = FieldList{
      field("first", &testing::Tagged::first),
      field("second", &testing::Tagged::second),
      field("mode", &testing::Tagged::mode, {.description = "The mode."}),
      field("rotation", &testing::Tagged::rotation),
  };
};

}  // namespace zarn::core::schemas

// These stand outside the namespaces, with full names, and after the specializations they depend
// on.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::EmfRawDataShape)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::testing::Tagged)

namespace zarn::core::schemas {
namespace json_schema_test {  // its own names in the unity unit it shares
namespace {

// Members and the "required" list are in alphabetical order, so "data" comes before "header"
// although the struct declares them the other way round. The text is compared byte for byte, so
// even the "0.0" of a minimum counts.
constexpr std::string_view kEmfRawData =
    R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"data":{"items":{"format":"float","type":"number"},"type":"array"},"header":{"properties":{"frame_id":{"type":"string"},"seq":{"format":"uint32","minimum":0.0,"type":"integer"},"timestamp_us":{"format":"uint64","minimum":0.0,"type":"integer"}},"required":["frame_id","seq","timestamp_us"],"type":"object"}},"required":["data","header"],"title":"zarn.EmfRawData","type":"object"})";

// ASSERT macros need a function returning void, so this uses EXPECT and returns a default value on
// bad input; the failure is recorded and the caller goes on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

std::vector<std::string> member_names(const json::Value& v) {
  std::vector<std::string> names;
  for (const auto& [k, m] : v.as_object()) names.push_back(k);
  return names;
}

// Fails when any object at any depth holds `key`.
bool contains_key(const json::Value& v, std::string_view key) {
  // Array elements have to be searched too, since a reference can sit inside "allOf" or "oneOf". A
  // string, number or other plain value falls through to false.
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (contains_key(e, key)) return true;
    }
  }
  if (!v.is_object()) return false;
  for (const auto& [k, m] : v.as_object()) {
    if (k == key || contains_key(m, key)) return true;
  }
  return false;
}

TEST(JsonSchema, FrameDocumentIsByteExact) {
  EXPECT_EQ(json::dump(json_schema_value<testing::EmfRawDataShape>()), kEmfRawData);
  // The real frame once its family is in the type list.
  if (auto document = json_schema_for_id(260)) {
    EXPECT_EQ(json::dump(*document), kEmfRawData);
  }
}

TEST(JsonSchema, PrimitiveDocumentsKeepMemberOrder) {
  EXPECT_EQ(json::dump(*json_schema_for_id(11)),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"zarn.Boolean","type":"boolean"})");
  EXPECT_EQ(json::dump(*json_schema_for_id(1)),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","format":"uint8","minimum":0.0,)"
            R"("title":"zarn.uint8","type":"integer"})");
  EXPECT_EQ(json::dump(*json_schema_for_id(17)),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","items":{"format":"uint8","minimum":0.0,)"
            R"("type":"integer"},"title":"zarn.Array_of_uint8","type":"array"})");
  const std::pair<SchemaId, std::string_view> titles[] = {
      {2, "zarn.uint16"}, {5, "zarn.int8"},   {8, "zarn.int64"},  {9, "zarn.float"},
      {10, "zarn.double"}, {12, "zarn.String"}, {19, "zarn.Array_of_int16"}, {21, "zarn.Array_of_double"},
  };
  for (const auto& [id, title] : titles) {
    EXPECT_EQ(json_schema_for_id(id)->as_object().at("title"), json::Value(std::string(title))) << id;
  }
  // The unsigned types carry a minimum of 0.0; a signed one must not, or negative values would be
  // refused.
  EXPECT_FALSE(json_schema_for_id(5)->as_object().contains("minimum"));
}

TEST(JsonSchema, FieldShapes) {
  const json::Value doc = json_schema_value<testing::Options>();
  const json::Object& p = doc.as_object().at("properties").as_object();
  // Optional values join "null"; defaulted and optional fields are not required.
  EXPECT_EQ(p.at("code"), parse(R"({"format":"uint16","minimum":0.0,"type":["integer","null"]})"));
  EXPECT_EQ(p.at("unit"), parse(R"({"type":["string","null"]})"));
  EXPECT_EQ(p.at("scale"), parse(R"({"default":1.0,"description":"Scale factor.","format":"float","type":"number"})"));
  // A fixed array states its length as equal "minItems" and "maxItems". The plain list in
  // kEmfRawData has neither.
  EXPECT_EQ(json::dump(p.at("offsets")),
            R"({"items":{"format":"int16","type":"integer"},"maxItems":3,"minItems":3,"type":"array"})");
  EXPECT_EQ(doc.as_object().at("required"), parse(R"(["mode","name","offsets"])"));
  // An undocumented enumeration field is the enumeration's schema itself.
  EXPECT_EQ(p.at("mode"), parse(R"({"description":"What the unit does.","oneOf":[
      {"description":"Nothing.","enum":["Idle"],"type":"string"},
      {"description":"Running.","enum":["Run"],"type":"string"},
      {"description":"Stopping.","enum":["Stop"],"type":"string"}]})"));
}

TEST(JsonSchema, NestedRecordsAreCopiedAtEachUseAndDocumentedOnesSitInAllOf) {
  // This is the generator's result before the inlining pass; json_schema_value below gives the
  // finished document for the same type.
  const json::Value generated = generate_root_schema(Codec<testing::Tagged>::descriptor());
  const json::Object& g = generated.as_object();
  // Before inlining: each nested type once under "definitions", a documented reference in "allOf".
  EXPECT_EQ(member_names(g.at("definitions")),
            (std::vector<std::string>{"FrameHeader", "Mode", "Quaternion_for_float"}));
  EXPECT_EQ(g.at("properties").as_object().at("first"), parse(R"({"$ref":"#/definitions/FrameHeader"})"));
  EXPECT_EQ(g.at("properties").as_object().at("mode"),
            parse(R"({"allOf":[{"$ref":"#/definitions/Mode"}],"description":"The mode."})"));
  // No "zarn." yet: the prefix belongs to the later pass, not to the generator.
  EXPECT_EQ(g.at("title"), json::Value("Tagged"));

  const json::Value doc = json_schema_value<testing::Tagged>();
  const json::Object& p = doc.as_object().at("properties").as_object();
  const json::Value header = json_schema_value<FrameHeader>();
  // The expected body is made from FrameHeader's own document without "$schema" and "title", which
  // belong to the root of a document. Deriving it keeps this test valid if FrameHeader gains a
  // field.
  json::Value header_body = header;
  header_body.as_object().erase("$schema");
  header_body.as_object().erase("title");
  EXPECT_EQ(p.at("first"), header_body);
  EXPECT_EQ(p.at("second"), header_body);
  const json::Value& mode = p.at("mode");
  // Both texts survive: the field's own beside "allOf", and the enumeration's inside it. Merged
  // into one object, one "description" would replace the other.
  EXPECT_EQ(mode.as_object().at("description"), json::Value("The mode."));
  EXPECT_EQ(mode.as_object().at("allOf").as_array().at(0).as_object().at("description"),
            json::Value("What the unit does."));
  // The quaternion's own text travels with each inlined copy.
  EXPECT_TRUE(p.at("rotation").as_object().contains("description"));
  EXPECT_EQ(doc.as_object().at("description"), json::Value("Two headers."));
  EXPECT_FALSE(contains_key(doc, "$ref"));
  EXPECT_FALSE(contains_key(doc, "definitions"));
}

// Built by hand: descriptors of the declared types do not nest themselves.
TEST(JsonSchema, RecursiveRecordEndsInAnEmptySchema) {
  // The two descriptors point at each other: nest has a field of type children, whose element is
  // nest. The pointers refer to these locals, so both must live until the document is built.
  TypeDescriptor nest, children;
  nest.kind = Kind::Record;
  nest.schema_name = "Nest";
  children.kind = Kind::List;
  children.element = &nest;
  FieldDescriptor field;
  field.key = "children";
  field.type = &children;
  // push_back stores a copy, so key and type have to be set before this line.
  nest.fields.push_back(field);
  // The root describes Nest once, and its reference to Nest is inlined once more. The reference
  // inside that copy is met while Nest is still being inlined, so it becomes {}; without that stop
  // the expansion would never end.
  const json::Value doc = json_schema_document(nest);
  EXPECT_EQ(json::dump(doc),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"children":{"items":{"properties":)"
            R"({"children":{"items":{},"type":"array"}},"required":["children"],"type":"object"},"type":"array"}},)"
            R"("required":["children"],"title":"zarn.Nest","type":"object"})");
}

TEST(JsonSchema, InlineRefsOnHandMadeInput) {
  struct Case {
    std::string_view value, definitions, expected;
  };
  // In the first case A supplies "type" and "x":2, and the referring object's "x":1 loses. In the
  // second A has no "x", so the 1 is kept. A reference to an unknown name, to another path or of a
  // type other than string is left as it stands.
  const Case cases[] = {
      // Members of the definition win; the referring object's others are added.
      {R"({"$ref":"#/definitions/A","x":1})", R"({"A":{"type":"object","x":2}})", R"({"type":"object","x":2})"},
      {R"({"$ref":"#/definitions/A","x":1})", R"({"A":{"type":"object"}})", R"({"type":"object","x":1})"},
      {R"({"$ref":"#/definitions/B"})", R"({"A":{}})", R"({"$ref":"#/definitions/B"})"},
      {R"({"$ref":"#/$defs/A"})", R"({"A":{"type":"object"}})", R"({"$ref":"#/$defs/A"})"},
      {R"({"$ref":5,"y":{"$ref":"#/definitions/A"}})", R"({"A":{"type":"object"}})", R"({"$ref":5,"y":{"type":"object"}})"},
      {R"({"$ref":"#/definitions/A"})", R"({"A":{"properties":{"next":{"$ref":"#/definitions/A"}}}})",
       R"({"properties":{"next":{}}})"},
      // A reference back into the definition keeps its other members, unvisited.
      {R"({"$ref":"#/definitions/A"})", R"({"A":{"p":{"$ref":"#/definitions/A","q":{"$ref":"#/definitions/B"}}},"B":{}})",
       R"({"p":{"q":{"$ref":"#/definitions/B"}}})"},
      // A definition that is no object replaces the referring object without the merge.
      {R"([{"$ref":"#/definitions/A","x":1},{"$ref":"#/definitions/A"}])", R"({"A":true})", R"([true,true])"},
      // Nested definitions inline transitively; the same key may be inlined again elsewhere.
      {R"({"a":{"$ref":"#/definitions/A"},"b":{"$ref":"#/definitions/B"}})", R"({"A":{"b":{"$ref":"#/definitions/B"}},"B":{"t":1}})",
       R"({"a":{"b":{"t":1}},"b":{"t":1}})"},
  };
  for (const Case& c : cases) {
    json::Value v = parse(c.value);
    const json::Value defs = parse(c.definitions);
    // Holds the names of the definitions being expanded at the moment; meeting one of them again
    // means a cycle.
    std::set<std::string> inlining;
    inline_refs(v, defs.as_object(), inlining);
    EXPECT_EQ(json::dump(v), c.expected) << c.value;
    // A name has to be taken out again once its definition is done. If it stayed, a later
    // reference to the same definition elsewhere in the document would be mistaken for a cycle and
    // emptied.
    EXPECT_TRUE(inlining.empty());
  }
}

TEST(JsonSchema, DefinitionsAreRemovedAndTheTitlePrefixedOnce) {
  EXPECT_EQ(json::dump(inline_schema_definitions(parse(R"({"definitions":{"A":{"t":1}},"p":{"$ref":"#/definitions/A"}})"))),
            R"({"p":{"t":1}})");
  // With no "definitions" member there is nothing to inline, and the reference stays as it was.
  EXPECT_EQ(json::dump(inline_schema_definitions(parse(R"({"p":{"$ref":"#/definitions/A"}})"))),
            R"({"p":{"$ref":"#/definitions/A"}})");
  // The prefix includes the dot: "zarn.X" is left alone, while "zarnX" only begins with the same
  // letters and becomes "zarn.zarnX". A title that is not a string, or none at all, is no error.
  const std::pair<std::string_view, std::string_view> titles[] = {
      {R"({"title":"X"})", R"({"title":"zarn.X"})"},
      {R"({"title":"zarn.X"})", R"({"title":"zarn.X"})"},
      {R"({"title":"zarnX"})", R"({"title":"zarn.zarnX"})"},
      {R"({"title":3})", R"({"title":3})"},
      {R"({})", R"({})"},
  };
  for (const auto& [in, out] : titles) {
    json::Value v = parse(in);
    prefix_schema_title(v);
    EXPECT_EQ(json::dump(v), out);
  }
}

TEST(SchemaRegistry, OneDocumentPerIdAndNoneElsewhere) {
  const SchemaRegistry registry = build_schema_registry();
  // Equal sizes, together with the contains check on each id below, mean the registry holds no id
  // outside the list.
  EXPECT_EQ(registry.size(), ALL_SCHEMA_IDS.size());
  std::set<std::string> titles;
  for (const SchemaId id : ALL_SCHEMA_IDS) {
    ASSERT_TRUE(registry.contains(id)) << id;
    const json::Value& doc = registry.at(id);
    EXPECT_EQ(doc, *json_schema_for_id(id)) << id;
    EXPECT_EQ(doc.as_object().at("$schema"), json::Value("http://json-schema.org/draft-07/schema#"));
    const std::string& title = doc.as_object().at("title").as_string();
    EXPECT_TRUE(title.starts_with("zarn.") && !title.starts_with("zarn.zarn.")) << title;
    // Titles have to be unique, and an id listed twice would fail here as well, because its title
    // would already be in the set.
    EXPECT_TRUE(titles.insert(title).second) << "two documents are titled " << title;
    EXPECT_FALSE(contains_key(doc, "$ref")) << id;
    EXPECT_FALSE(contains_key(doc, "definitions")) << id;
  }
  // The list's element type is int, hence the cast. Such ids must give nullopt rather than a
  // document for some neighbouring id.
  for (const SchemaId id : {0, 13, 16, 22, 255, 268, 347, 557, 0x8009, 0xFFFF}) {
    EXPECT_FALSE(json_schema_for_id(static_cast<SchemaId>(id)).has_value()) << id;
  }
}

// Every document against its reviewed file: a declaration change that changes a document fails
// here until the files are rewritten (ZARN_UPDATE_GOLDEN=1) and the difference reviewed.
TEST(SchemaRegistry, DocumentsMatchTheReviewedFiles) {
  const std::filesystem::path dir = ZARN_CORE_GOLDEN_DIR;
  // Only the presence of the variable is tested, so setting it to 0 also rewrites the files.
  const bool update = std::getenv("ZARN_UPDATE_GOLDEN") != nullptr;
  std::set<std::string> expected_files;
  for (const SchemaId id : ALL_SCHEMA_IDS) {
    const json::Value doc = *json_schema_for_id(id);
    // substr(5) drops the "zarn." prefix, so id 260 with the title "zarn.EmfRawData" gives
    // "260-EmfRawData.json".
    const std::string name = std::to_string(id) + "-" + doc.as_object().at("title").as_string().substr(5) + ".json";
    expected_files.insert(name);
    // The files hold the document in dump's second form, plus a final newline. Writing and reading
    // are both binary, so line ends are not translated and the comparison is exact.
    const std::string text = json::dump(doc, true) + "\n";
    if (update) {
      const std::filesystem::path tmp = dir / (name + ".tmp");
      // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
      // and the file closed before the rename. The rename then replaces the old file in one step
      // within the same directory, and a run broken off earlier leaves the old one whole.
      std::ofstream(tmp, std::ios::binary) << text;
      std::filesystem::rename(tmp, dir / name);
      // An updating run compares no contents, so it has to be followed by a normal run to check
      // them.
      continue;
    }
    std::ifstream in(dir / name, std::ios::binary);
    // Without this stop a missing file would be read as an empty one and reported as a changed
    // document.
    ASSERT_TRUE(in) << "no reviewed document " << (dir / name) << "; run with ZARN_UPDATE_GOLDEN=1 and review it";
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << name << " changed";
  }
  // Catches files left behind when an id is removed or its title changes. It runs after an update
  // too, which writes files but deletes none, so stale ones, including a leftover .tmp, have to be
  // removed by hand.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_TRUE(expected_files.contains(entry.path().filename().string()))
        << entry.path() << " belongs to no schema id";
  }
}

}  // namespace
}  // namespace json_schema_test
}  // namespace zarn::core::schemas
