/*
 * Reads a skeleton from JSON into plain document structs and converts those into a HandModel.
 * read_skeleton_json parses the text, then walks the value tree through one Reader, whose null
 * results pass harmlessly down the chain of calls. The walk therefore runs to its end even after a
 * failure, and the Reader's error must be checked before the document is used. parse_skeleton_json
 * adds the conversion, which inverts the stored base pose to place the transmitter.
 */
#include "zarn/gauge/algo/skeleton.hpp"

#include <optional>
#include <string>

#include "embedded.hpp"
#include "json_reader.hpp"

namespace zarn::gauge {
namespace {

using json::Value;

// Typed reading over the parsed value. The first failure is kept and everything after it reads as
// defaults, so the walk below stays a plain list of fields.
class Reader {
 public:
  // The text is kept as a view for locating errors, so it must outlive the Reader.
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  const Value* object(const Value* v, std::string_view what) {
    // Null passes through without a new error, because whoever produced it has either reported a
    // failure or found an optional member absent.
    if (v == nullptr) return nullptr;
    if (v->kind != Value::Kind::Object) return type_error(*v, what);
    return v;
  }

  // A required member; absent (or an earlier failure) gives null.
  const Value* required(const Value* obj, std::string_view key) {
    if (obj == nullptr) return nullptr;
    const Value* v = obj->find(key);
    if (v == nullptr) fail("missing field `" + std::string(key) + "`", obj->offset);
    return v;
  }

  // An optional member: absent and null read the same.
  const Value* optional(const Value* obj, std::string_view key) {
    if (obj == nullptr) return nullptr;
    const Value* v = obj->find(key);
    return v == nullptr || v->kind == Value::Kind::Null ? nullptr : v;
  }

  // One optional field under two names; giving both is a repeated key.
  const Value* optional_alias(const Value* obj, std::string_view key, std::string_view alias) {
    if (obj == nullptr) return nullptr;
    const json::Member* first = nullptr;
    for (const json::Member& m : obj->members) {
      if (m.key != key && m.key != alias) continue;
      // A second match fails even when the first one was null, because the null test comes only
      // after the loop. So "coilRPY": null beside a "coilRpy" array is still an error.
      if (first != nullptr) {
        fail("duplicate field `" + m.key + "`", m.offset);
        return nullptr;
      }
      first = &m;
    }
    return first == nullptr || first->value.kind == Value::Kind::Null ? nullptr : &first->value;
  }

  // A wrong type records an error and reads as 0.0. That zero never reaches a caller of
  // read_skeleton_json, which returns the error in place of the document.
  double number(const Value* v) {
    if (v == nullptr) return 0.0;
    if (v->kind != Value::Kind::Number) {
      type_error(*v, "f64");
      return 0.0;
    }
    return v->number;
  }

  Triple triple(const Value* v) {
    Triple out{};
    if (v == nullptr) return out;
    if (v->kind != Value::Kind::Array) {
      type_error(*v, "an array of three numbers");
      return out;
    }
    // The length is checked before any item is read, so [1, 2] reports "invalid length 2" at the
    // array's own position.
    if (v->items.size() != 3) {
      fail("invalid length " + std::to_string(v->items.size()) + ", expected an array of three numbers",
           v->offset);
      return out;
    }
    for (std::size_t i = 0; i < 3; ++i) out[i] = number(&v->items[i]);
    return out;
  }

  std::string string(const Value* v) {
    if (v == nullptr) return {};
    if (v->kind != Value::Kind::String) {
      type_error(*v, "a string");
      return {};
    }
    return v->string;
  }

  void fail(std::string what, std::size_t offset) {
    // Later failures are often only consequences of the first, so they are dropped. The position
    // is worked out from the text just for the one that is kept.
    if (!error_) error_ = std::move(what) + json::location(text_, offset);
  }

 private:
  // The result is always null, which lets object() report and return in one statement.
  const Value* type_error(const Value& v, std::string_view expected) {
    fail("invalid type: " + std::string(json::kind_name(v.kind)) + ", expected " + std::string(expected),
         v.offset);
    return nullptr;
  }

  std::string_view text_;
  std::optional<std::string> error_;
};

// The order of the reads decides which of several faults in a finger is reported: metacarpal, then
// bones, then the coil fields.
JsonFinger read_finger(Reader& r, const Value* v) {
  JsonFinger f;
  const Value* obj = r.object(v, "a finger object");
  const Value* meta = r.object(r.required(obj, "metacarpal"), "a metacarpal object");
  f.metacarpal.pos = r.triple(r.required(meta, "pos"));
  f.metacarpal.rpy = r.triple(r.required(meta, "rpy"));
  const Value* bones = r.object(r.required(obj, "bones"), "a bones object");
  f.bones.proximal = r.number(r.required(bones, "proximal"));
  f.bones.middle = r.number(r.required(bones, "middle"));
  f.bones.distal = r.number(r.required(bones, "distal"));
  f.coil_offset = r.triple(r.required(obj, "coilOffset"));
  // When the rotation is absent or null the field is left as constructed; finger_model reads an
  // empty one as no rotation.
  if (const Value* rpy = r.optional_alias(obj, "coilRPY", "coilRpy")) f.coil_rpy = r.triple(rpy);
  return f;
}

JsonThumbFinger read_thumb(Reader& r, const Value* v) {
  JsonThumbFinger t;
  // Assigning through the base reference fills the shared finger fields and leaves the thumb's own
  // ones for the reads below.
  static_cast<JsonFinger&>(t) = read_finger(r, v);
  // Looks the object up again for the thumb's own members. If v is not an object, read_finger has
  // already recorded that, and the repeated error is ignored.
  const Value* obj = r.object(v, "a finger object");
  if (const Value* off = r.optional(obj, "cmcRotOffset")) t.cmc_rot_offset = r.number(off);
  if (const Value* k = r.object(r.optional(obj, "couplingK"), "a couplingK object")) {
    // The block is optional, but once present it needs all three constants. Braced initialisers
    // are evaluated left to right, so a missing K_FLEX is reported before a missing K_ABD.
    t.coupling_k = JsonCouplingK{r.number(r.required(k, "K_FLEX")), r.number(r.required(k, "K_ABD")),
                                 r.number(r.required(k, "K_CROSS"))};
  }
  return t;
}

Vec3 vec(const Triple& t) { return {t[0], t[1], t[2]}; }

FingerModel finger_model(const JsonFinger& f) {
  FingerModel m;
  m.meta_pos = vec(f.metacarpal.pos);
  m.bones = {f.bones.proximal, f.bones.middle, f.bones.distal};
  m.emf_rx_pos = vec(f.coil_offset);
  // HandModel has no notion of a missing coil rotation, so an absent one becomes the zero vector.
  m.emf_rx_rpy = f.coil_rpy ? vec(*f.coil_rpy) : Vec3::Zero();
  return m;
}

}  // namespace

std::expected<JsonSkeleton, Error> read_skeleton_json(std::string_view text) {
  const std::string outer = "failed to parse skeleton JSON string";
  auto parsed = json::parse(text);
  // The parser's message becomes the inner error under the same outer text as a field failure, so
  // callers see one form for both.
  if (!parsed) return std::unexpected(Error(outer, Error(parsed.error())));

  Reader r(text);
  JsonSkeleton doc;
  // The pointers used from here on lead into parsed, which therefore has to stay alive and
  // unchanged until the walk ends.
  const Value* root = r.object(&*parsed, "a skeleton object");
  const Value* overrides = r.object(r.required(root, "overrides"), "an overrides object");
  const Value* base = r.object(r.required(overrides, "emfBase"), "an emfBase object");
  doc.overrides.emf_base.pos = r.triple(r.required(base, "pos"));
  doc.overrides.emf_base.rpy = r.triple(r.required(base, "rpy"));
  const Value* fingers = r.object(r.required(overrides, "fingers"), "a fingers object");
  JsonFingerSet& set = doc.overrides.fingers;
  set.thumb = read_thumb(r, r.required(fingers, "thumb"));
  set.index = read_finger(r, r.required(fingers, "index"));
  set.middle = read_finger(r, r.required(fingers, "middle"));
  set.ring = read_finger(r, r.required(fingers, "ring"));
  set.pinky = read_finger(r, r.required(fingers, "pinky"));
  // A document without meta is valid and leaves doc.meta as it was. With meta present, hand is
  // required and data_dir is not.
  if (const Value* meta = r.object(r.optional(root, "meta"), "a meta object")) {
    JsonMeta m;
    m.hand = r.string(r.required(meta, "hand"));
    if (const Value* dir = r.optional(meta, "data_dir")) m.data_dir = r.string(dir);
    doc.meta = std::move(m);
  }
  // This is the only check of the walk. Until it passes, doc may hold defaults standing for fields
  // that failed.
  if (r.error()) return std::unexpected(Error(outer, Error(*r.error())));
  return doc;
}

std::expected<HandModel, Error> parse_skeleton_json(std::string_view text) {
  auto doc = read_skeleton_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return HandModel::from_skeleton(*doc);
}

HandModel HandModel::from_skeleton(const JsonSkeleton& document) {
  HandModel m;
  const JsonEmfBase& base = document.overrides.emf_base;
  // The document gives the base pose one way round and the model needs the other, so position and
  // rotation are inverted together; negating the position alone would be wrong whenever the base
  // is rotated.
  const PoseRpy root = pose_inverse(vec(base.pos), vec(base.rpy));
  m.emf_tx_pos = root.pos;
  m.emf_tx_rpy = root.rpy;
  const JsonFingerSet& f = document.overrides.fingers;
  m.thumb = finger_model(f.thumb);
  // The array order, index to pinky, fixes which entry belongs to which finger.
  m.fingers = {finger_model(f.index), finger_model(f.middle), finger_model(f.ring), finger_model(f.pinky)};
  return m;
}

std::string_view builtin_skeleton(bool variant) {
  return variant ? embedded::skeleton_variant : embedded::skeleton;
}

}  // namespace zarn::gauge
