// Eigen's fixed-size decompositions the filter needs, each instantiated once here: they are costly to compile.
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

}  // namespace zarn::sdk::algorithms
