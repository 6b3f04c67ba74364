// Writes baked_models.hpp, the stand-in for the two baked hand descriptions of the thumb-opposition check, and
// prints the joint-limit table. Only some rows and per-finger blocks of the real description are known; the rest
// (body orientations, the first bodies of the middle, ring and little fingers, inertias) is chosen here as a
// plausible hand whose finger pads face the thumb pad, a couple of millimetres apart, at each preparation posture
// of preset 4. Run by hand (target bake_opposition_models); its output is checked in.
//
//   bake_opposition_models > libs/doctor/src/diagnosis/device/zarn_hand2/opposition/baked_models.hpp
#include <nlopt.hpp>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/presets.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/pure_model.hpp"

namespace {

using namespace zarn::doctor::opposition;

Triple inertia_of(double mass, double length) {
  const double r = 0.008;
  const double across = mass * (length * length / 12 + r * r / 4);
  return {across, across, mass * r * r / 2};
}

ModelBody body(int parent, Triple pos, Triple axis, double armature, double mass, double length) {
  return ModelBody{{1, 0, 0, 0}, {1, 0, 0, 0}, pos, axis, armature, mass, {0, -0.001, -length / 2},
                   inertia_of(mass, length), static_cast<std::int8_t>(parent)};
}

OppositionHandModel nominal_left() {
  OppositionHandModel m{};
  m.name = "left";
  m.base_position = {0, 0, 0};
  m.base_orientation = {0, 1, 0, 0};
  m.gravity = {0, 0, -9.81};
  const Triple nx{-1, 0, 0}, y{0, 1, 0};
  m.bodies[0] = body(-1, {0.017208, -0.008138, -0.01646}, nx, 0.0005, 0.011, 0.014);
  m.bodies[1] = body(0, {0.00025789, 0.00063167, -0.014161}, y, 0.0005, 0.0336, 0.040);
  m.bodies[2] = body(1, {0, 0, -0.040}, nx, 0.0002, 0.0205, 0.035);
  m.bodies[3] = body(2, {0, 0, -0.035}, nx, 0.0002, 0.0172, 0.028);
  const std::array<Triple, 4> first_pos{{{0.0226524, 0.00332516, -0.069978},
                                         {0.0230, 0.0222, -0.0720},
                                         {0.0226, 0.0410, -0.0690},
                                         {0.0200, 0.0580, -0.0630}}};
  for (std::size_t f = 1; f < 5; ++f) {
    const int b = static_cast<int>(4 * f);
    const bool little = f == 4;
    m.bodies[4 * f] = body(-1, first_pos[f - 1], nx, 0.0005, little ? 0.0098 : 0.0116, 0.0145);
    m.bodies[4 * f + 1] = body(b, {0, 0.00120098, little ? -0.0125 : -0.0145}, y, 0.0002, little ? 0.0262 : 0.0339,
                               little ? 0.036 : 0.045);
    m.bodies[4 * f + 2] = body(b + 1, {0, 0, little ? -0.036 : -0.045}, nx, 0.0002, little ? 0.0112 : 0.0151,
                               little ? 0.024 : 0.0295);
    m.bodies[4 * f + 3] = body(b + 2, {0, 0, little ? -0.024 : -0.0295}, nx, 0.0002, little ? 0.0066 : 0.008, 0.02);
  }
  m.tip_points = {{{0.00014426, 0.00329035, -0.00852343},
                   {-0.000767406, 0.00278779, -0.00722744},
                   {-0.000767406, 0.00278779, -0.00722744},
                   {-0.000767406, 0.00278779, -0.00722744},
                   {-0.000767406, 0.00278779, -0.00722744}}};
  m.pad_points = {{{0, -0.00490949, -0.025287},
                   {0.0015, -0.00733124, -0.01475},
                   {0.0015, -0.00733124, -0.01475},
                   {0.0015, -0.00733124, -0.01475},
                   {0.001, -0.007434, -0.01475}}};
  m.inner_pad_points = {{{-0.0000270805, -0.0046021, -0.0250325},
                         {0.0014242, -0.00696246, -0.0146149},
                         {0.0014242, -0.00696246, -0.0146149},
                         {0.0014242, -0.00696246, -0.0146149},
                         {0.000924243, -0.00706523, -0.0146148}}};
  m.pad_normals = {{{0.0677013, -0.768475, -0.636289},
                    {0.189488, -0.921932, -0.337841},
                    {0.189488, -0.921932, -0.337841},
                    {0.189488, -0.921932, -0.337841},
                    {0.189393, -0.921933, -0.337889}}};
  m.finger_signs = {1, -1, -1, -1, -1};
  m.baked_lateral_offsets = {0.0045, 0.01, 0.01, 0.01, 0.01};
  m.baked_longitudinal_offsets = {0, 0.0015, 0.0015, 0.0015, 0.001};
  m.baked_depth_offsets = {0.0004, 0.0004, 0.0004, 0.0004, 0.0004};
  return m;
}

Quat quat_of(double rx, double ry, double rz) {
  const double t = std::sqrt(rx * rx + ry * ry + rz * rz);
  if (t < 1e-15) return {1, 0, 0, 0};
  const double s = std::sin(t / 2) / t;
  return {std::cos(t / 2), rx * s, ry * s, rz * s};
}

// Parameters: thumb bodies 0 and 1 orientations (3 + 3), index first orientation (3), middle, ring and little
// first position offsets and orientations (6 each).
constexpr std::size_t kParams = 27;

OppositionHandModel apply(const std::vector<double>& x) {
  OppositionHandModel m = nominal_left();
  m.bodies[0].quat = quat_of(x[0], x[1], x[2]);
  m.bodies[1].quat = quat_of(x[3], x[4], x[5]);
  m.bodies[4].quat = quat_of(x[6], x[7], x[8]);
  for (std::size_t f = 2; f < 5; ++f) {
    const std::size_t o = 9 + 6 * (f - 2);
    for (std::size_t k = 0; k < 3; ++k) m.bodies[4 * f].pos[k] += x[o + k];
    m.bodies[4 * f].quat = quat_of(x[o + 3], x[o + 4], x[o + 5]);
  }
  return m;
}

struct Geometry {
  double distance, normal_dot, alignment;
};

Geometry geometry_at(const OppositionHandModel& m, const TaskFrames& frames, std::size_t f, bool reference) {
  const ThumbPreset& p = presets::kPreset4;
  OppositionModelState st = model_state_for(m, false);
  for (std::size_t k = 0; k < 4; ++k) {
    st.q[static_cast<Eigen::Index>(k)] = (reference ? p.thumb_opposition_reference : p.thumb_preparation)[f - 1][k];
    st.q[static_cast<Eigen::Index>(4 * f + k)] =
        (reference ? p.finger_opposition_reference : p.finger_preparation)[f - 1][k];
  }
  update_kinematics(st);
  const std::size_t bt = 3, bf = distal_body(f);
  const Vec3 pt = st.body_positions[bt] + st.body_rotations[bt] * frames[0].task_point;
  const Vec3 pf = st.body_positions[bf] + st.body_rotations[bf] * frames[f].task_point;
  const Vec3 nt = st.body_rotations[bt] * frames[0].pad_normal;
  const Vec3 nf = st.body_rotations[bf] * frames[f].pad_normal;
  const Vec3 u = (nt - nf).normalized();
  const Vec3 s = (st.body_positions[bf] - st.body_positions[bt]).normalized();
  return {(pt - pf).norm(), nt.dot(nf), u.dot(s)};
}

TaskPointOffsets baked_offsets(const OppositionHandModel& m) {
  return {m.baked_lateral_offsets, m.baked_longitudinal_offsets, m.baked_depth_offsets};
}

double cost(const std::vector<double>& x) {
  const OppositionHandModel m = apply(x);
  const auto frames = project_task_frames(m, baked_offsets(m));
  double c = 0;
  for (std::size_t f = 1; f < 5; ++f) {
    for (bool reference : {false, true}) {
      const Geometry g = geometry_at(m, *frames, f, reference);
      c += std::pow((g.distance - 0.002) / 0.001, 2);
      c += std::pow((g.normal_dot + 0.9) / 0.1, 2);
      c += std::pow(std::max(0.0, 0.5 - g.alignment) / 0.1, 2);
    }
  }
  for (std::size_t f = 2; f < 5; ++f) {
    const std::size_t o = 9 + 6 * (f - 2);
    for (std::size_t k = 0; k < 3; ++k) c += 0.1 * std::pow(x[o + k] / 0.01, 2);
  }
  return c;
}

double nlopt_cost(const std::vector<double>& x, std::vector<double>&, void*) { return cost(x); }

void print_triple(const char* name, const Triple& t) { std::printf(".%s = {%.9g, %.9g, %.9g}, ", name, t[0], t[1], t[2]); }
void print_quat(const char* name, const Quat& q) {
  std::printf(".%s = {%.12g, %.12g, %.12g, %.12g}, ", name, q[0], q[1], q[2], q[3]);
}

void print_points(const char* name, const std::array<Triple, 5>& pts) {
  std::printf("    .%s = {{", name);
  for (const Triple& t : pts) std::printf("{%.9g, %.9g, %.9g}, ", t[0], t[1], t[2]);
  std::printf("}},\n");
}
void print_row(const char* name, const std::array<double, 5>& v) {
  std::printf("    .%s = {%.9g, %.9g, %.9g, %.9g, %.9g},\n", name, v[0], v[1], v[2], v[3], v[4]);
}

void print_model(const char* var, const OppositionHandModel& m) {
  std::printf("inline constexpr OppositionHandModel %s{\n    .name = \"%.*s\",\n", var, static_cast<int>(m.name.size()),
              m.name.data());
  std::printf("    .base_position = {%.9g, %.9g, %.9g},\n", m.base_position[0], m.base_position[1],
              m.base_position[2]);
  std::printf("    .base_orientation = {%.9g, %.9g, %.9g, %.9g},\n", m.base_orientation[0], m.base_orientation[1],
              m.base_orientation[2], m.base_orientation[3]);
  std::printf("    .gravity = {%.9g, %.9g, %.9g},\n    .bodies = {{\n", m.gravity[0], m.gravity[1], m.gravity[2]);
  for (const ModelBody& b : m.bodies) {
    std::printf("        {");
    print_quat("quat", b.quat);
    print_quat("inertial_quat", b.inertial_quat);
    print_triple("pos", b.pos);
    print_triple("axis", b.axis);
    std::printf(".armature = %.9g, .mass = %.9g, ", b.armature, b.mass);
    print_triple("com", b.com);
    print_triple("diag_inertia", b.diag_inertia);
    std::printf(".parent = %d},\n", b.parent);
  }
  std::printf("    }},\n");
  print_points("tip_points", m.tip_points);
  print_points("pad_points", m.pad_points);
  print_points("inner_pad_points", m.inner_pad_points);
  print_points("pad_normals", m.pad_normals);
  print_row("finger_signs", m.finger_signs);
  print_row("baked_lateral_offsets", m.baked_lateral_offsets);
  print_row("baked_longitudinal_offsets", m.baked_longitudinal_offsets);
  print_row("baked_depth_offsets", m.baked_depth_offsets);
  std::printf("};\n\n");
}

// The left model mirrored in y: positions' y negated, orientations conjugated by the mirror (w, -x, y, -z), joint
// axes along x reversed; the right points and normals are the right hand's own.
OppositionHandModel mirrored(const OppositionHandModel& left) {
  OppositionHandModel r = left;
  r.name = "right";
  for (ModelBody& b : r.bodies) {
    b.pos[1] = -b.pos[1];
    b.com[1] = -b.com[1];
    b.quat = {b.quat[0], -b.quat[1], b.quat[2], -b.quat[3]};
    b.inertial_quat = {b.inertial_quat[0], -b.inertial_quat[1], b.inertial_quat[2], -b.inertial_quat[3]};
    b.axis[0] = -b.axis[0];
  }
  r.tip_points = {{{-0.000170796, -0.00316013, -0.0082453},
                   {0.000767406, -0.00278779, -0.00722744},
                   {0.000767406, -0.00278779, -0.00722744},
                   {0.000767406, -0.00278779, -0.00722744},
                   {0.000767406, -0.00278779, -0.00722744}}};
  r.pad_points = {{{0, 0.00501705, -0.02528},
                   {0.0015, 0.00733141, -0.01475},
                   {0.0015, 0.00733141, -0.01475},
                   {0.0015, 0.00733141, -0.01475},
                   {0.001, 0.00743418, -0.01475}}};
  r.inner_pad_points = {{{0.0000270809, 0.00470844, -0.025027},
                         {0.00142424, 0.00696263, -0.0146149},
                         {0.00142424, 0.00696263, -0.0146149},
                         {0.00142424, 0.00696263, -0.0146149},
                         {0.000924206, 0.00706541, -0.0146148}}};
  r.pad_normals = {{{-0.0677021, 0.771521, -0.632591},
                    {0.189395, 0.92195, -0.337844},
                    {0.189395, 0.92195, -0.337844},
                    {0.189395, 0.92195, -0.337844},
                    {0.189485, 0.921916, -0.337885}}};
  return r;
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-1.6, 1.6);
  std::vector<double> best(kParams, 0.0);
  double best_cost = cost(best);
  for (int start = 0; start < 40; ++start) {
    std::vector<double> x(kParams, 0.0);
    for (std::size_t i = 0; i < kParams; ++i) {
      const bool offset = i >= 9 && (i - 9) % 6 < 3;
      x[i] = offset ? 0.0 : angle(rng);
    }
    nlopt::opt opt(nlopt::LN_SBPLX, kParams);
    opt.set_min_objective(nlopt_cost, nullptr);
    opt.set_maxeval(30000);
    opt.set_xtol_rel(1e-10);
    double c = 0;
    try {
      opt.optimize(x, c);
    } catch (const std::exception&) {
      c = cost(x);
    }
    if (c < best_cost) {
      best_cost = c;
      best = x;
    }
    std::fprintf(stderr, "start %d cost %.6g best %.6g\n", start, c, best_cost);
  }
  const OppositionHandModel left = apply(best);
  const auto frames = project_task_frames(left, baked_offsets(left));
  for (std::size_t f = 1; f < 5; ++f) {
    const Geometry g = geometry_at(left, *frames, f, false);
    std::fprintf(stderr, "finger %zu: distance %.5f dot %.4f alignment %.4f\n", f, g.distance, g.normal_dot,
                 g.alignment);
  }
  std::printf(
      "#pragma once\n"
      "// Generated by libs/doctor/tools/bake_opposition_models.cpp; do not edit.\n"
      "// A stand-in for the baked hand descriptions \"hand2-verude-mjcf-baked/v1\": the rows, points, normals and\n"
      "// offsets the check's contract fixes are exact; the other body values are chosen as a plausible hand whose\n"
      "// finger pads face the thumb pad at each preparation posture of preset 4. The right model is stored, mirrored\n"
      "// in y from the left.\n\n"
      "#include \"zarn/doctor/diagnosis/device/zarn_hand2/opposition/hand_model.hpp\"\n\n"
      "namespace zarn::doctor::opposition::baked {\n\n");
  print_model("kLeft", left);
  print_model("kRight", mirrored(left));
  std::printf("}  // namespace zarn::doctor::opposition::baked\n");
}
