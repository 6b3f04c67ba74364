// Eigen's fixed-size decompositions the filter needs, each instantiated once here: they are costly to compile.
#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "algorithms/online_kf.hpp"

namespace zarn::sdk::algorithms {

void kf_symmetric_eigen(const KfMat9& m, KfMat9& vectors, KfVec9& values) {
  const Eigen::SelfAdjointEigenSolver<KfMat9> eig(m);
  vectors = eig.eigenvectors();
  values = eig.eigenvalues();
}

std::optional<KfMat8> kf_inverse(const KfMat8& m) {
  const Eigen::FullPivLU<KfMat8> lu(m);
  if (!lu.isInvertible()) return std::nullopt;
  return KfMat8(lu.inverse());
}

std::optional<KfMat98> kf_gain(const KfMat8& s, const KfMat98& pxz) {
  const Eigen::LLT<KfMat8> llt(s);
  if (llt.info() == Eigen::Success) {
    // K = Pxz·L⁻ᵀ·L⁻¹, by substitution written out: Eigen's triangular solve takes its blocked path even at 8×8.
    const KfMat8 l = llt.matrixL();
    KfMat98 k = pxz;
    for (int c = 0; c < 8; ++c) {  // K ← K·L⁻ᵀ: each column against the ones before it
      for (int j = 0; j < c; ++j) k.col(c) -= l(c, j) * k.col(j);
      k.col(c) /= l(c, c);
    }
    for (int c = 7; c >= 0; --c) {  // K ← K·L⁻¹
      for (int j = c + 1; j < 8; ++j) k.col(c) -= l(j, c) * k.col(j);
      k.col(c) /= l(c, c);
    }
    return k;
  }
  const auto inv = kf_inverse(s);
  if (!inv) return std::nullopt;
  return KfMat98(pxz.lazyProduct(*inv));
}

}  // namespace zarn::sdk::algorithms
