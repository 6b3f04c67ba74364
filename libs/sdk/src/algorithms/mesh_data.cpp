/*
 * Decodes the embedded left-hand mesh, derives the right hand by mirroring it and hands out both
 * as shared constants. The first request parses the bytes through a forward-only cursor, checks
 * the array lengths, mirrors the result and checks that too. Later requests only pick one of the
 * two pointers. Any mismatch ends the process, so callers never see a partly built mesh.
 */
#include "algorithms/mesh_data.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace zarn::sdk::algorithms {
namespace embedded {
extern const std::string_view kHandMeshLeft;
}  // namespace embedded

namespace {

// Reads the generator's little-endian records in order.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Copies the bytes as they lie in the data, so T must be trivially copyable and the host
  // little-endian. Going through memcpy also allows values at unaligned offsets.
  template <class T>
  T one() {
    T v;
    take(&v, sizeof v);
    return v;
  }
  template <class T>
  std::vector<T> many(std::size_t n) {
    std::vector<T> v(n);
    take(v.data(), n * sizeof(T));
    return v;
  }
  // Returns a view into the source bytes, valid only as long as they are.
  std::string_view text(std::size_t n) {
    need(n);
    auto s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  void need(std::size_t n) const {
    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could.
    if (bytes_.size() - at_ < n) fatal_internal_error("hand mesh data truncated");
  }
  void take(void* out, std::size_t n) {
    need(n);
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines. Blank lines in
// between are kept.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

void expect_count(std::size_t got, std::size_t want, std::string_view message) {
  if (got != want) fatal_internal_error(message);
}

}  // namespace

void fatal_internal_error(std::string_view message) {
  // A string_view need not end in a null character, hence the explicit length.
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// Each read advances the cursor, so the order of these statements is the data layout and cannot be
// changed on its own.
HandMesh parse_hand_mesh(std::string_view bytes) {
  Reader r(bytes);
  if (r.text(4) != "ZHMD" || r.one<std::uint32_t>() != 1) fatal_internal_error("hand mesh data of unknown format");
  const auto vertices = r.one<std::uint32_t>();
  const auto indices = r.one<std::uint32_t>();
  const auto bones = r.one<std::uint32_t>();
  HandMesh m;
  m.positions = r.many<Vec3f>(vertices);
  m.joints = r.many<std::array<std::uint16_t, 4>>(vertices);
  m.weights = r.many<std::array<float, 4>>(vertices);
  m.indices = r.many<std::uint16_t>(indices);
  // The names are one block of text preceded by its byte length; their number is compared with the
  // bone count only in check_hand_mesh.
  m.bone_names = split_lines(r.text(r.one<std::uint32_t>()));
  m.parents = r.many<std::int16_t>(bones);
  m.bind_translations = r.many<Vec3f>(bones);
  m.bind_rotations = r.many<Quatf>(bones);
  m.inverse_bind_matrices = r.many<Mat4f>(bones);
  m.mesh_bind_matrix = r.one<Mat4f>();
  if (!r.done()) fatal_internal_error("hand mesh data has trailing bytes");
  return m;
}

HandMesh mirror_hand_mesh(const HandMesh& mesh) {
  HandMesh m = mesh;
  for (auto& p : m.positions) p[0] = -p[0];
  for (auto& t : m.bind_translations) t[0] = -t[0];
  // Same rotation as (x, -y, -z, w), since a quaternion and its negative are equal as rotations.
  for (auto& q : m.bind_rotations) q = {-q[0], q[1], q[2], -q[3]};
  // S·M·S negates the first row and the first column (their shared corner twice, so it stays).
  for (auto& ibm : m.inverse_bind_matrices) {
    for (std::size_t i = 0; i < 4; ++i) {
      ibm[i] = -ibm[i];          // column 0
      ibm[4 * i] = -ibm[4 * i];  // row 0
    }
  }
  // Mirroring turns triangles inside out; swapping two corners, (0, 1, 2) to (0, 2, 1), makes them
  // face outwards again.
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) std::swap(m.indices[t + 1], m.indices[t + 2]);
  return m;
}

void check_hand_mesh(const HandMesh& m) {
  expect_count(m.positions.size(), kMeshVertices, "positions count mismatch");
  expect_count(m.joints.size(), kMeshVertices, "joints count mismatch");
  expect_count(m.weights.size(), kMeshVertices, "weights count mismatch");
  expect_count(m.inverse_bind_matrices.size(), kMeshBones, "IBM count mismatch");
  expect_count(m.indices.size(), kMeshIndices, "indices count mismatch");
  expect_count(m.parents.size(), kMeshBones, "parents count mismatch");
  expect_count(m.bind_translations.size(), kMeshBones, "bind_translations count mismatch");
  expect_count(m.bind_rotations.size(), kMeshBones, "bind_rotations count mismatch");
  if (m.bone_names.size() != kMeshBones) {
    fatal_internal_error(fmt::format("bone_names count mismatch: expected {}, got {}", kMeshBones,
                                     m.bone_names.size()));
  }
}

const HandMesh& hand_mesh(Handedness side) {
  // Threads arriving during the first call wait until both meshes are ready. The meshes are never
  // deleted, so returned references stay valid until the process ends, even during static
  // destruction.
  static std::once_flag once;
  static const HandMesh* meshes[2];
  std::call_once(once, [] {
    auto* left = new HandMesh(parse_hand_mesh(embedded::kHandMeshLeft));
    check_hand_mesh(*left);
    auto* right = new HandMesh(mirror_hand_mesh(*left));
    check_hand_mesh(*right);
    meshes[0] = left;
    meshes[1] = right;
  });
  return *meshes[side == Handedness::Right ? 1 : 0];
}

}  // namespace zarn::sdk::algorithms
