// The filter's unscented measurement step, apart from the rest of the filter: it is the heaviest code to compile.
#include <Eigen/LU>  // the 3×3 determinant

#include <array>
#include <cmath>
#include <optional>

#include "algorithms/online_kf.hpp"

namespace zarn::sdk::algorithms {
namespace {

// The planar fingertip chain of the measurement model (link lengths in m).
constexpr double kL1 = 0.049, kL2 = 0.025, kL3 = 0.019;

using Jacobian = Eigen::Matrix<double, 3, 4>;
using Vec4 = Eigen::Vector4d;

// Sines and cosines of q0, q1, q1+q2 and q1+q2+q3: everything the tip Jacobian and the segment rotation need.
struct ChainTrig {
  std::array<double, 4> c, s;
};

ChainTrig chain_trig(const Vec4& q) {
  const std::array<double, 4> a = {q[0], q[1], q[1] + q[2], q[1] + q[2] + q[3]};
  ChainTrig t;
  for (std::size_t i = 0; i < 4; ++i) {
    const double x = a[i];
    if (std::abs(x) < 1e-3) {
      // The difference step's angles are tiny: these series are exact to double precision there.
      const double x2 = x * x;
      t.c[i] = 1 - x2 / 2 + x2 * x2 / 24;
      t.s[i] = x * (1 - x2 / 6 + x2 * x2 / 120);
    } else {
      ::sincos(x, &t.s[i], &t.c[i]);  // one call for both: the compiler does not merge the two here
    }
  }
  return t;
}

// The angles of t shifted by sign·those of d, by the addition formulas: the Jacobian's central difference then
// costs no further sines.
ChainTrig shifted(const ChainTrig& t, const ChainTrig& d, double sign) {
  ChainTrig out;
  for (std::size_t i = 0; i < 4; ++i) {
    out.c[i] = t.c[i] * d.c[i] - sign * t.s[i] * d.s[i];
    out.s[i] = t.s[i] * d.c[i] + sign * t.c[i] * d.s[i];
  }
  return out;
}

Jacobian tip_jacobian(const ChainTrig& t) {
  const double c0 = t.c[0], s0 = t.s[0];
  const double h = kL1 * t.c[1] + kL2 * t.c[2] + kL3 * t.c[3];
  const double v = kL1 * t.s[1] + kL2 * t.s[2] + kL3 * t.s[3];
  const double l = kL2 * t.s[2] + kL3 * t.s[3];
  const double m = kL3 * t.s[3];
  Jacobian j;
  j.col(0) << -h * s0, h * c0, 0;
  j.col(1) << -v * c0, -v * s0, h;
  j.col(2) << -l * c0, -l * s0, kL2 * t.c[2] + kL3 * t.c[3];
  j.col(3) << -m * c0, -m * s0, kL3 * t.c[3];
  return j;
}

// The chain's angles are linear in the state: those of x ± d are those of x ± those of d.
ChainTrig state_trig(const KfVec9& s) { return chain_trig(Vec4(s[0], s[1], s[2], s[2] / 2)); }

// h(χ): abduction, total flexion, the relative angular velocity and the linear acceleration in the segment frame;
// t holds the sines and cosines of χ's chain angles (state_trig).
KfVec8 measurement_model(const KfVec9& s, const ChainTrig& t) {
  const Vec4 qd(s[3], s[4], s[5], s[5] / 2);
  const Vec4 qdd(s[6], s[7], s[8], s[8] / 2);
  const double phi_dot = s[4] + 1.5 * s[5];
  const ChainTrig d = chain_trig(1e-5 * qd);
  const Jacobian jd = (tip_jacobian(shifted(t, d, 1)) - tip_jacobian(shifted(t, d, -1))) / 2e-5;
  // Rz(q0)·Rx(90°)·Rz(q1 + q2 + q3), and Φ = q1 + 1.5·q2 is that last angle.
  const double ca = t.c[0], sa = t.s[0], cb = t.c[3], sb = t.s[3];
  KfMat3 seg;
  seg << ca * cb, -ca * sb, sa, sa * cb, -sa * sb, -ca, sb, cb, 0;
  const KfVec3 acc = seg.transpose() * (tip_jacobian(t) * qdd + jd * qd);
  KfVec8 h;
  h << s[0], s[1] + 1.5 * s[2], s[3] * sb, s[3] * cb, phi_dot, acc;
  return h;
}

// The 3×3 inverse by cofactors; none when the determinant is exactly zero.
std::optional<KfMat3> inverse3(const KfMat3& m) {
  const double det = m.determinant();
  if (det == 0.0) return std::nullopt;
  KfMat3 adj;
  adj << m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1), m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2),
      m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1), m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2),
      m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0), m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2),
      m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0), m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1),
      m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  return adj / det;
}

}  // namespace

void online_kf_unscented_update(OnlineFingerKf& kf, const KfVec8& z) {
  kf.accel_rejected = false;
  const KfMat9 s0 = kf.spread * ((kf.p + kf.p.transpose()) / 2 + 1e-9 * KfMat9::Identity());
  KfMat9 v;
  KfVec9 lambda;
  kf_symmetric_eigen(s0, v, lambda);

  std::array<KfVec9, 19> chi;
  std::array<ChainTrig, 19> trig;
  chi[0] = kf.x;
  trig[0] = state_trig(kf.x);
  for (int i = 0; i < 9; ++i) {
    const KfVec9 d = v.col(i) * std::sqrt(std::max(lambda[i], 1e-12));
    const auto plus = static_cast<std::size_t>(1 + i), minus = static_cast<std::size_t>(10 + i);
    chi[plus] = kf.x + d;
    chi[minus] = kf.x - d;
    // Half the sines and cosines of evaluating each point: the sum formulas from x's and d's.
    const ChainTrig td = state_trig(d);
    trig[plus] = shifted(trig[0], td, 1);
    trig[minus] = shifted(trig[0], td, -1);
  }
  std::array<KfVec8, 19> h;
  KfVec8 z_hat = KfVec8::Zero();
  for (std::size_t i = 0; i < 19; ++i) {
    h[i] = measurement_model(chi[i], trig[i]);
    z_hat += kf.wm[static_cast<Eigen::Index>(i)] * h[i];
  }
  // The deviations side by side, so that S and Pxz are one coefficient-based product each: nineteen weighted outer
  // products, one at a time, take Eigen's outer-product path (a call and a pass over the matrix each).
  Eigen::Matrix<double, 8, 19> dz;
  Eigen::Matrix<double, 9, 19> dx;
  for (std::size_t i = 0; i < 19; ++i) {
    const auto c = static_cast<Eigen::Index>(i);
    dz.col(c) = h[i] - z_hat;
    dz(0, c) = kf_wrap(dz(0, c));
    dz(1, c) = kf_wrap(dz(1, c));
    dx.col(c) = chi[i] - kf.x;
  }
  const Eigen::Matrix<double, 8, 19> dz_w = dz * kf.wc.asDiagonal();
  KfMat8 s = kf.r + dz_w.lazyProduct(dz.transpose());
  const KfMat98 pxz = dx.lazyProduct(dz_w.transpose());
  KfVec8 y = z - z_hat;
  y[0] = kf_wrap(y[0]);
  y[1] = kf_wrap(y[1]);

  // An impact makes the acceleration residual implausible: weight it away for this step only.
  if (const auto inv = inverse3(s.block<3, 3>(5, 5))) {
    const KfVec3 ya = y.tail<3>();
    kf.accel_nis = ya.dot(*inv * ya);
    if (kf.accel_nis > 1000.0) {
      for (int i = 5; i < 8; ++i) s(i, i) += 1e6 - kf.r(i, i);
      kf.accel_rejected = true;
    }
  } else {
    kf.accel_nis = 0;
  }

  const auto k = kf_gain(s, pxz);
  if (!k || !k->allFinite()) return;
  kf.x += *k * y;
  // K·S·Kᵀ is K·Pxzᵀ, as K·S = Pxz. Small fixed products go coefficient by coefficient: Eigen's blocked product
  // packs its operands first, which costs more than the product at these sizes.
  kf.p -= k->lazyProduct(pxz.transpose());
  kf.p = (kf.p + kf.p.transpose()) / 2;
}

}  // namespace zarn::sdk::algorithms
